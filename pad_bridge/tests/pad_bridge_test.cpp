// pad_bridge run as a program, in its own mount namespace: a fresh /dev that holds a
// pseudo-terminal's slave as /dev/ttyS0 (or nothing) and no /dev/uinput.
#include "pad_bridge_program_test_paths.h"
#include "pty_test.h"
#include "test_support.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <regex>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

struct Line {
    double at; // seconds since the start, when the test saw it
    std::string text;
};

// Starts pad_bridge (through the emulator in a cross build) with the pty slave at
// slavePath bound over /dev/ttyS0, or no /dev/ttyS0 when slavePath is empty.
testsupport::Child Launch(const std::string &slavePath) {
    auto placePort = [slavePath]() -> std::string {
        // Opened while /dev/pts is still in view, bound over /dev/ttyS0 of an empty /dev.
        int slave = -1;
        if (!slavePath.empty()) {
            slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (slave < 0)
                return "cannot open " + slavePath + ": " + strerror(errno);
        }
        std::string why = testsupport::MountTmpfs("/dev");
        if (why.empty() && slave >= 0)
            why = testsupport::BindFdOver(slave, "/dev/ttyS0");
        if (slave >= 0)
            close(slave);
        return why;
    };
    return testsupport::StartProgram(
        kPadBridgePath, {.namespaces = testsupport::kPrivateMounts, .setup = placePort});
}

// Reads the daemon's standard output for the given time, calling tick about every 10 ms;
// each line is stamped with the time it was first seen.
std::vector<Line> Collect(
    const testsupport::Child &daemon, double seconds,
    const std::function<void(double)> &tick = [](double) {}) {
    std::vector<Line> lines;
    size_t consumed = 0;
    auto start = Clock::now();
    for (;;) {
        double now = std::chrono::duration<double>(Clock::now() - start).count();
        if (now >= seconds || testsupport::ChildHasEnded(daemon))
            break;
        tick(now);
        usleep(10000);
        std::string out = testsupport::ChildOutputSoFar(daemon);
        for (size_t end; (end = out.find('\n', consumed)) != std::string::npos;) {
            lines.push_back({now, out.substr(consumed, end - consumed)});
            consumed = end + 1;
        }
    }
    return lines;
}

int Count(const std::vector<Line> &lines, const std::regex &pattern) {
    int count = 0;
    for (const Line &line : lines)
        count += std::regex_match(line.text, pattern);
    return count;
}

// Lines of the daemon's output so far that match pattern.
int CountSoFar(const testsupport::Child &daemon, const std::regex &pattern) {
    int count = 0;
    for (const std::string &line : testsupport::SplitLines(testsupport::ChildOutputSoFar(daemon)))
        count += std::regex_match(line, pattern);
    return count;
}

const std::regex kHexDump("( [0-9A-F]{2})+");
const std::regex kNoData("cannot receive data");
const std::regex kReportFailed("pk_report_abs:138");

using PadBridgeTest = OnPty<>;

TEST_F(PadBridgeTest, FramesGiveHexDumpsAtMostOnceASecondAndReportFailures) {
    testsupport::Child daemon = Launch(pty.slave_path);
    ASSERT_GT(daemon.pid, 0) << daemon.failure;
    // A controller sending a frame every 50 ms, its stick bytes moving all the time.
    int sent = 0;
    double nextFrameAt = 0.3;
    const double seconds = 3.5;
    std::vector<Line> lines = Collect(daemon, seconds, [&](double now) {
        if (now < nextFrameAt || pty.master < 0)
            return;
        auto stick = static_cast<unsigned char>(sent * 37);
        unsigned char frame[6] = {0xFF, 0x00,  0x00,
                                  0xFE, stick, static_cast<unsigned char>(255 - stick)};
        if (write(pty.master, frame, sizeof frame) == sizeof frame)
            ++sent;
        nextFrameAt = now + 0.05;
    });
    testsupport::ChildResult result = testsupport::StopChild(&daemon, SIGKILL);
    SKIP_IF_CHILD_SKIPPED(result);

    ASSERT_GE(lines.size(), 3u) << result.err;
    EXPECT_EQ(lines[0].text, "pk_create_ukey:40");
    EXPECT_EQ(lines[1].text, "fcntl=0");
    EXPECT_EQ(lines[2].text, "fd->open=3");
    EXPECT_EQ(result.err, "");
    int dumps = Count(lines, kHexDump);
    EXPECT_GE(dumps, 1);
    EXPECT_LE(dumps, static_cast<int>(seconds) + 1) << "more than one dump a second";
    EXPECT_GE(Count(lines, kReportFailed), 1);
    EXPECT_EQ(static_cast<size_t>(3 + dumps + Count(lines, kReportFailed)), lines.size())
        << "unexpected lines";
    EXPECT_GT(sent, 10);
}

TEST_F(PadBridgeTest, FrameWrittenOneByteAtATimeIsReported) {
    // The bytes are paced by this host's clock: under user-mode emulation on a busy host
    // the daemon may read them further apart than the join limit. The line timing suite
    // proves the same on the line's clock, and the device checks on a real PL011.
    if (testsupport::kEmulatorCommand[0] != nullptr)
        GTEST_SKIP() << "paced by the host's clock, which an emulated daemon does not keep up with";
    testsupport::Child daemon = Launch(pty.slave_path);
    ASSERT_GT(daemon.pid, 0) << daemon.failure;
    // After the start-up lines, frames one byte at a time, paced as the wire paces them:
    // with no device every report fails, so each decoded frame shows as two 138 lines
    // (both axes change from frame to frame). The stick bytes include 0x11 and 0x13. The
    // next frame goes once the last one is reported: a daemon that a busy host schedules
    // late would otherwise read two frames at once and rightly report only the newer.
    const unsigned char frames[][6] = {
        {0xFF, 0x00, 0x00, 0xFE, 0x11, 0x13},
        {0xFF, 0x00, 0x00, 0xFE, 0xEE, 0xEE},
        {0xFF, 0x13, 0x11, 0xFE, 0x13, 0x11},
    };
    size_t written = 0;
    size_t sent_frames = 0;
    std::vector<Line> lines = Collect(daemon, 4.0, [&](double now) {
        if (now < 1.0 || sent_frames == std::size(frames) ||
            CountSoFar(daemon, kReportFailed) < static_cast<int>(2 * sent_frames))
            return;
        for (unsigned char byte : frames[sent_frames]) {
            written += static_cast<size_t>(write(pty.master, &byte, 1) == 1);
            usleep(1042);
        }
        ++sent_frames;
    });
    testsupport::ChildResult result = testsupport::StopChild(&daemon, SIGKILL);
    SKIP_IF_CHILD_SKIPPED(result);

    EXPECT_EQ(written, sizeof frames);
    EXPECT_EQ(Count(lines, kReportFailed), 6) << result.out;
    EXPECT_EQ(result.err, "");
}

TEST_F(PadBridgeTest, FrameWhoseRestWaitedWhileTheBridgeWasStoppedIsReported) {
    testsupport::Child daemon = Launch(pty.slave_path);
    ASSERT_GT(daemon.pid, 0) << daemon.failure;
    // A reader scheduled late: the bridge reads the start of a frame, is stopped while
    // the rest arrives and waits in the tty buffer, and reads it long after. The next
    // frame's header proves it. Both frames change both axes: four 138 lines.
    const unsigned char first[] = {0xFF, 0x00, 0x00}, rest[] = {0xFE, 0x40, 0xE0};
    const unsigned char next[] = {0xFF, 0x00, 0x00, 0xFE, 0xC0, 0x40};
    int step = 0;
    std::vector<Line> lines = Collect(daemon, 3.0, [&](double now) {
        if (step == 0 && now >= 1.0)
            step += write(pty.master, first, sizeof first) == sizeof first;
        if (step == 1 && now >= 1.3) {
            kill(daemon.pid, SIGSTOP);
            step += write(pty.master, rest, sizeof rest) == sizeof rest;
        }
        if (step == 2 && now >= 1.6)
            step += kill(daemon.pid, SIGCONT) == 0;
        if (step == 3 && now >= 1.9)
            step += write(pty.master, next, sizeof next) == sizeof next;
    });
    testsupport::ChildResult result = testsupport::StopChild(&daemon, SIGKILL);
    SKIP_IF_CHILD_SKIPPED(result);

    EXPECT_EQ(step, 4);
    EXPECT_EQ(Count(lines, kReportFailed), 4) << result.out;
}

// A frame with a full deflection, the last before the controller falls quiet, written
// whole or cut before its last byte (byte for byte what a frame that lost a byte and the
// next frame's header give when the controller stops there). The next frame is written
// only once the silence has reported it, or after two seconds: two 138 lines must come
// before it and two after it (both axes change every time).
struct SilenceCase {
    const char *name;
    std::vector<std::vector<unsigned char>> parts; // written a tick (10 ms) apart
};

void PrintTo(const SilenceCase &c, std::ostream *out) {
    *out << c.name;
}

class PadBridgeSilence : public OnPty<testing::TestWithParam<SilenceCase>> {};

TEST_P(PadBridgeSilence, FullDeflectionBeforeSilenceIsReportedBeforeTheNextFrame) {
    testsupport::Child daemon = Launch(pty.slave_path);
    ASSERT_GT(daemon.pid, 0) << daemon.failure;
    const std::vector<std::vector<unsigned char>> &parts = GetParam().parts;
    const unsigned char next[] = {0xFF, 0x00, 0x00, 0xFE, 0xC0, 0x40};
    size_t written = 0;
    int reportsBeforeNext = -1;
    double lastPartAt = 0;
    std::vector<Line> lines = Collect(daemon, 4.0, [&](double now) {
        if (written < parts.size() && now >= 1.0) {
            const std::vector<unsigned char> &part = parts[written];
            written += write(pty.master, part.data(), part.size()) == ssize_t(part.size());
            lastPartAt = now;
            return;
        }
        if (written < parts.size() || reportsBeforeNext >= 0)
            return;
        int reports = CountSoFar(daemon, kReportFailed);
        if ((reports >= 2 || now >= lastPartAt + 2.0) &&
            write(pty.master, next, sizeof next) == sizeof next)
            reportsBeforeNext = reports;
    });
    testsupport::ChildResult result = testsupport::StopChild(&daemon, SIGKILL);
    SKIP_IF_CHILD_SKIPPED(result);

    EXPECT_EQ(written, parts.size());
    EXPECT_EQ(reportsBeforeNext, 2) << result.out;
    EXPECT_EQ(Count(lines, kReportFailed), 4) << result.out;
    EXPECT_EQ(Count(lines, kNoData), 0) << result.out;
}

const SilenceCase kSilenceCases[] = {
    {"WholeFrame", {{0xFF, 0x00, 0x00, 0xFE, 0x40, 0xFF}}},
    {"CutBeforeItsLastByte", {{0xFF, 0x00, 0x00, 0xFE, 0x40}, {0xFF}}},
};
INSTANTIATE_TEST_SUITE_P(Frames, PadBridgeSilence, testing::ValuesIn(kSilenceCases),
                         testsupport::kCaseName);

TEST(PadBridge, NoPortPrintsCannotReceiveDataAboutEveryTenSeconds) {
    testsupport::Child daemon = Launch("");
    ASSERT_GT(daemon.pid, 0) << daemon.failure;
    std::vector<Line> lines = Collect(daemon, 14.0);
    testsupport::ChildResult result = testsupport::StopChild(&daemon, SIGKILL);
    SKIP_IF_CHILD_SKIPPED(result);

    EXPECT_EQ(result.err, "Can't Open Serial Port: No such file or directory\n"
                          "SetupSerial 1: Bad file descriptor\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "pk_create_ukey:40");
    EXPECT_EQ(lines[1].text, "cannot receive data");
    EXPECT_GE(lines[1].at, 9.0) << "the receive did not wait out its time-out";
}

TEST_F(PadBridgeTest, HungUpLineDoesNotSpin) {
    testsupport::Child daemon = Launch(pty.slave_path);
    ASSERT_GT(daemon.pid, 0) << daemon.failure;
    const double hangUpAt = 1.0, seconds = 5.0;
    std::vector<Line> lines = Collect(daemon, seconds, [&](double now) {
        if (now >= hangUpAt && pty.master >= 0) {
            close(pty.master);
            pty.master = -1;
        }
    });
    testsupport::ChildResult result = testsupport::StopChild(&daemon, SIGKILL);
    SKIP_IF_CHILD_SKIPPED(result);

    // About one line a second after the hang-up; a spin would print thousands.
    int failures = Count(lines, kNoData);
    EXPECT_GE(failures, 1);
    EXPECT_LE(failures, static_cast<int>(seconds - hangUpAt) + 2);
    for (const Line &line : lines)
        if (std::regex_match(line.text, kNoData)) {
            EXPECT_GE(line.at, hangUpAt);
        }
}

} // namespace
