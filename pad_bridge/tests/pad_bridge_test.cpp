// pad_bridge run as a program, in its own mount namespace: a fresh /dev that holds a
// pseudo-terminal's slave as /dev/ttyS0 (or nothing) and no /dev/uinput.
#include "test_support.h"

#include <chrono>
#include <csignal>
#include <gtest/gtest.h>
#include <poll.h>
#include <regex>
#include <sstream>

namespace {

using Clock = std::chrono::steady_clock;

struct Line {
    double at; // seconds since the start, when the test read it
    std::string text;
};

struct Daemon {
    pid_t pid = -1;
    int out = -1;
    int err = -1;
};

std::vector<std::string> Words(const std::string &text) {
    std::istringstream stream(text);
    std::vector<std::string> words;
    for (std::string word; stream >> word;)
        words.push_back(word);
    return words;
}

// Starts pad_bridge (through the emulator in a cross build) with the pty slave at
// slavePath bound over /dev/ttyS0, or no /dev/ttyS0 when slavePath is empty.
bool Launch(const std::string &slavePath, Daemon &daemon) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return false;
    std::vector<std::string> command = Words(PAD_BRIDGE_EMULATOR);
    command.push_back(PAD_BRIDGE_BINARY);
    daemon.pid = ForkChild();
    if (daemon.pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        if (!EnterPrivateMounts())
            _exit(kChildSkip);
        int slave = -1;
        if (!slavePath.empty())
            slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if ((!slavePath.empty() && slave < 0) || !CoverDev() ||
            (slave >= 0 && !BindFdOver(slave, "/dev/ttyS0")))
            _exit(kChildSkip);
        for (int fd = 3; fd < 1024; ++fd)
            close(fd);
        std::vector<char *> argv;
        for (std::string &word : command)
            argv.push_back(word.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        fprintf(stderr, "exec %s: %s\n", argv[0], strerror(errno));
        _exit(kChildSkip);
    }
    close(out[1]);
    close(err[1]);
    daemon.out = out[0];
    daemon.err = err[0];
    return daemon.pid > 0;
}

// Reads the daemon's standard output for the given time, calling tick about every 10 ms.
std::vector<Line> Collect(
    Daemon &daemon, double seconds, const std::function<void(double)> &tick = [](double) {}) {
    std::vector<Line> lines;
    std::string partial;
    auto start = Clock::now();
    for (;;) {
        double now = std::chrono::duration<double>(Clock::now() - start).count();
        if (now >= seconds)
            break;
        tick(now);
        pollfd watch{daemon.out, POLLIN, 0};
        if (poll(&watch, 1, 10) <= 0)
            continue;
        char chunk[4096];
        ssize_t got = read(daemon.out, chunk, sizeof chunk);
        if (got <= 0)
            break; // the daemon is gone
        partial.append(chunk, static_cast<size_t>(got));
        for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
            lines.push_back({now, partial.substr(0, end)});
            partial.erase(0, end + 1);
        }
    }
    return lines;
}

// Kills the daemon (its only way to end); returns its standard error, or sets skipped
// with the reason when the child could not set itself up.
std::string Stop(Daemon &daemon, bool &skipped) {
    kill(daemon.pid, SIGKILL);
    int status = 0;
    waitpid(daemon.pid, &status, 0);
    skipped = WIFEXITED(status) && WEXITSTATUS(status) == kChildSkip;
    fcntl(daemon.err, F_SETFL, O_NONBLOCK);
    std::string err = DrainPipe(daemon.err);
    close(daemon.out);
    close(daemon.err);
    return err;
}

int Count(const std::vector<Line> &lines, const std::regex &pattern) {
    int count = 0;
    for (const Line &line : lines)
        count += std::regex_match(line.text, pattern);
    return count;
}

const std::regex kHexDump("( [0-9A-F]{2})+");
const std::regex kNoData("cannot receive data");
const std::regex kReportFailed("pk_report_abs:138");

class PadBridgeTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!OpenPty(pty))
            GTEST_SKIP() << "no pseudo-terminal: " << strerror(errno);
    }
    void TearDown() override { ClosePty(pty); }
    Pty pty;
};

TEST_F(PadBridgeTest, FramesGiveHexDumpsAtMostOnceASecondAndReportFailures) {
    Daemon daemon;
    ASSERT_TRUE(Launch(pty.slavePath, daemon));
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
    bool skipped = false;
    std::string err = Stop(daemon, skipped);
    if (skipped)
        GTEST_SKIP() << err;

    ASSERT_GE(lines.size(), 3u) << err;
    EXPECT_EQ(lines[0].text, "pk_create_ukey:40");
    EXPECT_EQ(lines[1].text, "fcntl=0");
    EXPECT_EQ(lines[2].text, "fd->open=3");
    EXPECT_EQ(err, "");
    int dumps = Count(lines, kHexDump);
    EXPECT_GE(dumps, 1);
    EXPECT_LE(dumps, static_cast<int>(seconds) + 1) << "more than one dump a second";
    EXPECT_GE(Count(lines, kReportFailed), 1);
    EXPECT_EQ(static_cast<size_t>(3 + dumps + Count(lines, kReportFailed)), lines.size())
        << "unexpected lines";
    EXPECT_GT(sent, 10);
}

TEST(PadBridge, NoPortPrintsCannotReceiveDataAboutEveryTenSeconds) {
    Daemon daemon;
    ASSERT_TRUE(Launch("", daemon));
    std::vector<Line> lines = Collect(daemon, 14.0);
    bool skipped = false;
    std::string err = Stop(daemon, skipped);
    if (skipped)
        GTEST_SKIP() << err;

    EXPECT_EQ(err, "Can't Open Serial Port: No such file or directory\n"
                   "SetupSerial 1: Bad file descriptor\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].text, "pk_create_ukey:40");
    EXPECT_EQ(lines[1].text, "cannot receive data");
    EXPECT_GE(lines[1].at, 9.0) << "the receive did not wait out its time-out";
}

TEST_F(PadBridgeTest, HungUpLineDoesNotSpin) {
    Daemon daemon;
    ASSERT_TRUE(Launch(pty.slavePath, daemon));
    const double hangUpAt = 1.0, seconds = 5.0;
    std::vector<Line> lines = Collect(daemon, seconds, [&](double now) {
        if (now >= hangUpAt && pty.master >= 0) {
            close(pty.master);
            pty.master = -1;
        }
    });
    bool skipped = false;
    std::string err = Stop(daemon, skipped);
    if (skipped)
        GTEST_SKIP() << err;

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
