// The bridge's loop on a line and a clock of the test's own: bytes come at 9600-baud wire
// timing through the UART as the device has it (a PL011 that passes each byte on at once,
// or a 16550A whose FIFO holds bytes until its trigger level or its receive time-out), and
// the reader wakes late by 0 to 30 ms. Every property of time is proven here, on the
// loop's own code, not on an emulator: no value that no frame carried, values never back
// to an older frame's, the last frame before a silence reported with its exact values,
// how long a frame is held, the join and quiet limits and the receive time-out.
#include "bridge.h"

#include "input_events.h"
#include "serial_line.h"
#include "test_support.h"
#include "uinput_device.h"

#include <algorithm>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <random>
#include <unistd.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

enum class Uart { kPl011, k16550A };

// The kernel's 8250 driver sets a 16550A's receive trigger to 8 bytes.
constexpr int kFifoTrigger = 8;
constexpr std::int64_t kMs = 1000;

struct WireByte {
    std::int64_t atUs; // when its stop bit ended on the wire
    std::uint8_t value;
};

// A frame the controller sent, and where its bytes are on the line.
struct SentFrame {
    Bytes bytes;
    std::int64_t endUs; // the wire time of its last byte sent
    bool whole;         // no byte lost
    bool lastOfPhase;   // silence follows it
};

struct Line {
    std::vector<WireByte> wire;
    std::vector<SentFrame> frames;
    std::int64_t clockUs = 100 * kMs;
};

// One frame onto the line from its clock on: pauseAfter bytes, then a pause of pauseUs
// (the frame cut across two receives), the byte at dropAt lost.
void Send(Line &line, const Bytes &frame, int pauseAfter = -1, std::int64_t pauseUs = 0,
          int dropAt = -1) {
    std::int64_t at = line.clockUs;
    for (int i = 0; i < static_cast<int>(frame.size()); ++i) {
        if (i == pauseAfter)
            at += pauseUs;
        at += kByteTimeUs;
        if (i != dropAt)
            line.wire.push_back({at, frame[i]});
    }
    line.frames.push_back({frame, at, dropAt < 0, false});
    line.clockUs = at;
}

void Quiet(Line &line, std::int64_t us) {
    line.clockUs += us;
    if (!line.frames.empty())
        line.frames.back().lastOfPhase = true;
}

// When each byte reaches the tty buffer.
std::vector<std::int64_t> Delivered(const std::vector<WireByte> &wire, Uart uart) {
    std::vector<std::int64_t> at(wire.size());
    if (uart == Uart::kPl011) {
        for (size_t i = 0; i < wire.size(); ++i)
            at[i] = wire[i].atUs;
        return at;
    }
    size_t first = 0; // the oldest byte in the FIFO
    for (size_t i = 0; i < wire.size(); ++i) {
        bool full = i + 1 - first == kFifoTrigger;
        bool quietNext = i + 1 == wire.size() || wire[i + 1].atUs > wire[i].atUs + kUartTimeoutUs;
        if (!full && !quietNext)
            continue;
        std::int64_t when = full ? wire[i].atUs : wire[i].atUs + kUartTimeoutUs;
        for (size_t k = first; k <= i; ++k)
            at[k] = when;
        first = i + 1;
    }
    return at;
}

// The simulated device: its clock, the tty buffer and a reader that wakes late.
std::vector<WireByte> s_wire;
std::vector<std::int64_t> s_deliveredUs;
size_t s_readAt = 0;
std::int64_t s_nowUs = 0;
std::int64_t (*s_lateness)(int wake) = nullptr;
int s_wakes = 0;

// A report, and the device clock when it was made.
struct Timed {
    AxisEvent event;
    std::int64_t atUs;
};

// The reports since the last look, stamped with the clock before it moves on: the loop
// reports only between its waits.
int s_reportsFd = -1;
std::vector<Timed> s_reports;
std::vector<std::int64_t> s_timeoutsUs;

void Collect() {
    bool malformed = false;
    for (const AxisEvent &event : ReadReports(s_reportsFd, &malformed))
        s_reports.push_back({event, s_nowUs});
    EXPECT_FALSE(malformed);
}

std::int64_t LineClock() {
    return s_nowUs;
}

bool Waiting() {
    return s_readAt < s_wire.size() && s_deliveredUs[s_readAt] <= s_nowUs;
}

std::int64_t NextDeliveryUs() {
    return s_readAt < s_wire.size() ? s_deliveredUs[s_readAt] : INT64_MAX;
}

// Sleeps until the earlier of input and deadlineUs, then runs as late as the scheduler
// lets it; true when input is waiting then.
bool SleepUntil(std::int64_t deadlineUs) {
    Collect();
    if (Waiting())
        return true;
    s_nowUs = std::min(NextDeliveryUs(), deadlineUs) + s_lateness(s_wakes++);
    return Waiting();
}

int LineAwait(int, int timeoutMs) {
    return SleepUntil(s_nowUs + timeoutMs * kMs) ? 1 : 0;
}

int LineReceive(int, unsigned char *buffer, int size) {
    if (!SleepUntil(s_nowUs + kRecvTimeoutSeconds * 1000 * kMs)) {
        s_timeoutsUs.push_back(s_nowUs);
        return -1;
    }
    int n = 0;
    while (n < size && Waiting())
        buffer[n++] = s_wire[s_readAt++].value;
    return n;
}

void LinePause(std::int64_t us) {
    Collect();
    s_nowUs += us;
}

struct LineRun {
    std::vector<Timed> reports;
    std::vector<std::int64_t> timeoutsUs; // when each receive timed out
    std::string log;
};

std::int64_t NoDelay(int) {
    return 0;
}

// Runs the loop over the line until every byte was read, no frame waits and the line's
// last silence has begun, and returns every report with its time.
LineRun Drive(const Line &line, Uart uart, std::int64_t (*lateness)(int)) {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
    s_ukeyFd = ends[1];
    s_reportsFd = ends[0];
    s_reports.clear();
    s_timeoutsUs.clear();
    ResetBridgeTables();
    s_wire = line.wire;
    s_deliveredUs = Delivered(line.wire, uart);
    s_readAt = 0;
    s_nowUs = 0;
    s_wakes = 0;
    s_lateness = lateness ? lateness : NoDelay;
    gClockUs = LineClock;
    gAwaitInput = LineAwait;
    gReceive = LineReceive;
    gPauseUs = LinePause;
    LineRun run;
    std::uint32_t lastDumpMs = 0;
    std::int64_t quietUntilUs = 0;
    std::int64_t lastByteUs = line.wire.empty() ? 0 : line.wire.back().atUs;
    while (s_readAt < s_wire.size() || IsFrameWaiting(&quietUntilUs) || s_nowUs < lastByteUs)
        run.log += testsupport::CaptureStdout([&] { BridgeStep(3, lastDumpMs); });
    Collect();
    run.reports = s_reports;
    run.timeoutsUs = s_timeoutsUs;
    s_ukeyFd = -1;
    close(ends[0]);
    close(ends[1]);
    return run;
}

int Clamped(std::int32_t value) {
    return std::clamp(value, -255, 255);
}

std::pair<int, int> ValuesOf(const Bytes &frame) {
    return {Clamped(ScaleStickX(frame[kAxisXOffset])), Clamped(ScaleStickY(frame[kAxisYOffset]))};
}

struct Verdict {
    std::vector<std::string> faults;
    std::int64_t longestHeldUs = 0;     // a frame's last byte on the wire to its report
    std::int64_t longestFullHeldUs = 0; // the same, of frames at full deflection
};

// Walks the reports against the frames sent. A decode reports X, then Y, each only when
// it changed (a frame superseded in between may leave one axis as it was): the state
// after each decode must be a later whole frame's values.
Verdict Judge(const Line &line, const LineRun &run) {
    Verdict verdict;
    size_t at = 0; // the frame matched last, plus one
    std::vector<bool> reported(line.frames.size(), false);
    std::pair<int, int> values{0, 0};
    for (size_t r = 0; r < run.reports.size(); ++r) {
        const Timed &report = run.reports[r];
        (report.event.code == 0 ? values.first : values.second) = report.event.value;
        if (report.event.code == 0 && r + 1 < run.reports.size() &&
            run.reports[r + 1].event.code == 1 && run.reports[r + 1].atUs == report.atUs)
            values.second = run.reports[++r].event.value;
        size_t k = at;
        while (k < line.frames.size() &&
               (!line.frames[k].whole || ValuesOf(line.frames[k].bytes) != values))
            ++k;
        if (k == line.frames.size()) {
            verdict.faults.push_back(
                "values no later frame carried: " + std::to_string(values.first) + "," +
                std::to_string(values.second));
            continue;
        }
        reported[k] = true;
        const SentFrame &frame = line.frames[k];
        std::int64_t held = run.reports[r].atUs - frame.endUs;
        verdict.longestHeldUs = std::max(verdict.longestHeldUs, held);
        if (std::count(frame.bytes.begin() + kAxisYOffset, frame.bytes.end(), kFrameHeader) > 0)
            verdict.longestFullHeldUs = std::max(verdict.longestFullHeldUs, held);
        at = k + 1;
    }
    for (size_t k = 0; k < line.frames.size(); ++k)
        if (line.frames[k].lastOfPhase && !reported[k])
            verdict.faults.push_back("the last frame before silence, " + std::to_string(k) +
                                     ", not reported");
    return verdict;
}

// Frames whose sticks change at every frame, never at the centre, never a header byte.
Bytes Plain(int k) {
    auto y = static_cast<std::uint8_t>(7 + (k * 41) % 135);
    auto x = static_cast<std::uint8_t>(133 + (k * 37) % 105);
    return {kFrameHeader, 0x00, 0x00, kFrameTrailer, y, x};
}

Bytes FullX(int k) {
    Bytes frame = Plain(k);
    frame[kAxisXOffset] = 0xFF;
    return frame;
}

Bytes FullY(int k) {
    Bytes frame = Plain(k);
    frame[kAxisYOffset] = 0xFF;
    return frame;
}

// The controller's schedule as the device checks send it, phase by phase, each ending in
// silence longer than the quiet limit: frames every 20 and 10 ms, back to back, frames
// holding 0x11 and 0x13, full deflections (one ends the phase), frames cut across two
// receives (one ends the phase), lost bytes, then a silence longer than the receive
// time-out and frames again.
constexpr std::int64_t kPhaseQuietUs = 200 * kMs;

Line Schedule() {
    Line line;
    int k = 0;
    for (std::int64_t period : {20 * kMs, 10 * kMs, 6 * kByteTimeUs}) {
        for (int i = 0; i < 30; ++i, ++k) {
            line.clockUs += period - 6 * kByteTimeUs;
            Send(line, Plain(k));
        }
        Quiet(line, kPhaseQuietUs);
    }
    for (int i = 0; i < 8; ++i, ++k) {
        Bytes frame = Plain(k);
        frame[1 + i % 2] = i % 3 ? 0x11 : 0x13;
        frame[4 + (i / 2) % 2] = i % 2 ? 0x13 : 0x11;
        line.clockUs += 10 * kMs;
        Send(line, frame);
    }
    Quiet(line, kPhaseQuietUs);
    for (int i = 0; i < 6; ++i, ++k) {
        line.clockUs += 10 * kMs;
        Send(line, i % 2 ? FullX(k) : FullY(k));
        line.clockUs += 10 * kMs;
        Send(line, Plain(++k));
    }
    for (int i = 0; i < 3; ++i, ++k) { // back to back, the last one ends the phase
        Send(line, FullX(k));
        Send(line, FullY(++k));
    }
    Quiet(line, kPhaseQuietUs);
    // Cut after 1 to 5 bytes by a pause longer than the FIFO's time-out, within the join
    // limit; the last one ends the phase.
    for (int cut = 1; cut <= 5; ++cut, ++k) {
        line.clockUs += 10 * kMs;
        Send(line, Plain(k), cut, kUartTimeoutUs + 2 * kMs);
    }
    Quiet(line, kPhaseQuietUs);
    // Lost bytes: each offset once, a whole frame after each; the phase ends on a whole
    // frame after a loss.
    for (int drop = 0; drop < kFrameLength; ++drop, ++k) {
        line.clockUs += 10 * kMs;
        Send(line, Plain(k), -1, 0, drop);
        line.clockUs += 10 * kMs;
        Send(line, Plain(++k));
    }
    Quiet(line, kRecvTimeoutSeconds * 1000 * kMs + 500 * kMs);
    for (int i = 0; i < 10; ++i, ++k) {
        line.clockUs += 20 * kMs;
        Send(line, Plain(k));
    }
    Quiet(line, kPhaseQuietUs);
    return line;
}

std::int64_t Late10(int) {
    return 10 * kMs;
}

std::int64_t Late30EveryThird(int wake) {
    return wake % 3 == 0 ? 30 * kMs : 0;
}

std::int64_t LateRandom(int wake) {
    std::minstd_rand draw(static_cast<unsigned>(wake) * 2654435761u + 1);
    return static_cast<std::int64_t>(draw() % 31) * kMs;
}

struct TimingCase {
    const char *name;
    Uart uart;
    std::int64_t (*lateness)(int);
    std::int64_t lateMaxUs;
};

const TimingCase kTimingCases[] = {
    {"PL011, reader on time", Uart::kPl011, nullptr, 0},
    {"16550A, reader on time", Uart::k16550A, nullptr, 0},
    {"PL011, reader 10 ms late at every wake", Uart::kPl011, Late10, 10 * kMs},
    {"16550A, reader 10 ms late at every wake", Uart::k16550A, Late10, 10 * kMs},
    {"PL011, reader 30 ms late at every third wake", Uart::kPl011, Late30EveryThird, 30 * kMs},
    {"16550A, reader 30 ms late at every third wake", Uart::k16550A, Late30EveryThird, 30 * kMs},
    {"PL011, reader late by 0 to 30 ms", Uart::kPl011, LateRandom, 30 * kMs},
    {"16550A, reader late by 0 to 30 ms", Uart::k16550A, LateRandom, 30 * kMs},
};

class LineTiming : public testing::Test {
  protected:
    void SetUp() override {
        clock = gClockUs;
        await = gAwaitInput;
        receive = gReceive;
        pause = gPauseUs;
    }
    void TearDown() override {
        gClockUs = clock;
        gAwaitInput = await;
        gReceive = receive;
        gPauseUs = pause;
        ResetBridgeTables();
    }
    std::int64_t (*clock)() = nullptr;
    int (*await)(int, int) = nullptr;
    int (*receive)(int, unsigned char *, int) = nullptr;
    void (*pause)(std::int64_t) = nullptr;
};

// The longest a frame can wait for its report: the UART's time-out, the reader's
// lateness, and for a frame that needs proof (a full deflection, or one completed after a
// pause) the quiet limit, rounded up to poll's milliseconds, and the lateness of that
// wake too.
std::int64_t HeldBoundUs(std::int64_t lateMaxUs) {
    return kUartTimeoutUs + lateMaxUs + kQuietLimitUs + kMs + lateMaxUs;
}

TEST_F(LineTiming, EveryPhaseEndsOnItsLastFrameAndNoValueIsFalse) {
    const Line line = Schedule();
    for (const TimingCase &c : kTimingCases) {
        SCOPED_TRACE(c.name);
        LineRun run = Drive(line, c.uart, c.lateness);
        Verdict verdict = Judge(line, run);
        EXPECT_EQ(verdict.faults, std::vector<std::string>{});
        EXPECT_LE(verdict.longestHeldUs, HeldBoundUs(c.lateMaxUs));
        RecordProperty(std::string("held_us ") + c.name, std::to_string(verdict.longestHeldUs));
        std::printf("%s: held at most %.1f ms, full deflections %.1f ms\n", c.name,
                    verdict.longestHeldUs / 1000.0, verdict.longestFullHeldUs / 1000.0);
        // The silence longer than the receive time-out: one time-out, then decoding again
        // (the frames after it end the last phase, reported above).
        EXPECT_NE(run.log.find("cannot receive data\n"), std::string::npos);
    }
}

TEST_F(LineTiming, ReaderOnTimeReportsAPlainFrameOnceItsUartPassesItOn) {
    // Reader on time: a plain frame is reported within the UART's time-out of its last
    // byte; a full deflection ending a phase within its quiet limit after that.
    Line line;
    Send(line, Plain(0));
    Quiet(line, kPhaseQuietUs);
    Send(line, FullX(1));
    Quiet(line, kPhaseQuietUs);
    for (Uart uart : {Uart::kPl011, Uart::k16550A}) {
        SCOPED_TRACE(uart == Uart::kPl011 ? "PL011" : "16550A");
        LineRun run = Drive(line, uart, nullptr);
        ASSERT_EQ(run.reports.size(), 4u);
        std::int64_t pass = uart == Uart::kPl011 ? 0 : kUartTimeoutUs;
        EXPECT_LE(run.reports[1].atUs - line.frames[0].endUs, pass + 100);
        std::int64_t full = run.reports[3].atUs - line.frames[1].endUs;
        EXPECT_GE(full, pass + kQuietLimitUs);
        EXPECT_LE(full, pass + kQuietLimitUs + kMs + 100);
    }
}

// The join limit on the loop's clock: the rest of a frame cut after tail bytes, coming
// later by the pause, is joined without proof up to JoinLimitUs(tail); past it the frame
// is taken only with proof (here the next frame's header, which follows at once).
TEST_F(LineTiming, CutFrameJoinsWithinTheLimitAndNeedsProofPastIt) {
    for (int tail = 1; tail < kFrameLength; ++tail) {
        for (std::int64_t pauseUs :
             {kUartTimeoutUs + kMs, JoinLimitUs(tail) - (kFrameLength - tail) * kByteTimeUs - kMs,
              JoinLimitUs(tail) + 5 * kMs}) {
            SCOPED_TRACE(testing::Message() << "cut after " << tail << ", pause " << pauseUs);
            // A full deflection: joined without proof, it is reported once the next
            // frame's header comes; with proof too. A remnant is never one.
            Line line;
            Send(line, Plain(0));
            line.clockUs += 10 * kMs;
            Send(line, Plain(1), tail, pauseUs);
            Send(line, Plain(2));
            Quiet(line, kPhaseQuietUs);
            LineRun run = Drive(line, Uart::kPl011, nullptr);
            Verdict verdict = Judge(line, run);
            EXPECT_EQ(verdict.faults, std::vector<std::string>{});
            ASSERT_EQ(run.reports.size(), 6u) << "the cut frame was not reported";
            bool joined = pauseUs <= JoinLimitUs(tail) - (kFrameLength - tail) * kByteTimeUs;
            // Joined: reported when its last byte came; else once the next header proves
            // it, a byte time later.
            std::int64_t held = run.reports[3].atUs - line.frames[1].endUs;
            EXPECT_LE(held, joined ? 100 : kByteTimeUs + 100);
        }
    }
}

// The quiet wait: a whole frame that waits for proof is taken once the line has been
// quiet for kQuietLimitUs after the burst that ended it, not before, whatever the
// reader's lateness.
TEST_F(LineTiming, WaitingFrameIsTakenAtItsQuietLimitAndNotBefore) {
    for (std::int64_t late : {0, 5, 15, 30}) {
        SCOPED_TRACE(late);
        static std::int64_t s_late;
        s_late = late * kMs;
        Line line;
        Send(line, FullY(0));
        Quiet(line, kPhaseQuietUs);
        LineRun run = Drive(line, Uart::kPl011, [](int) { return s_late; });
        ASSERT_EQ(run.reports.size(), 2u);
        std::int64_t held = run.reports[1].atUs - line.frames[0].endUs;
        EXPECT_GE(held, kQuietLimitUs);
        EXPECT_LE(held, kQuietLimitUs + kMs + 2 * s_late);
    }
}

// The receive time-out: a line silent for longer than it gives one "cannot receive data"
// per time-out, and the frames after it are decoded.
TEST_F(LineTiming, SilenceLongerThanTheReceiveTimeOutThenFramesDecodeAgain) {
    for (std::int64_t silenceMs : {10'500, 25'000}) {
        SCOPED_TRACE(silenceMs);
        Line line;
        Send(line, Plain(0));
        Quiet(line, silenceMs * kMs);
        Send(line, Plain(1));
        Quiet(line, kPhaseQuietUs);
        LineRun run = Drive(line, Uart::k16550A, nullptr);
        EXPECT_EQ(Judge(line, run).faults, std::vector<std::string>{});
        // The first time-out comes kRecvTimeoutSeconds after the receive that began when
        // the first frame was read (its last byte, passed on a UART time-out later).
        ASSERT_FALSE(run.timeoutsUs.empty());
        std::int64_t readUs = line.frames[0].endUs + kUartTimeoutUs;
        EXPECT_GE(run.timeoutsUs[0] - readUs, kRecvTimeoutSeconds * 1000 * kMs);
        EXPECT_LE(run.timeoutsUs[0] - readUs, kRecvTimeoutSeconds * 1000 * kMs + kMs);
        size_t during = std::count_if(run.timeoutsUs.begin(), run.timeoutsUs.end(),
                                      [&](std::int64_t at) { return at < line.frames[1].endUs; });
        EXPECT_EQ(during, static_cast<size_t>(silenceMs / (kRecvTimeoutSeconds * 1000)));
        EXPECT_NE(run.log.find("cannot receive data\n"), std::string::npos);
    }
}

} // namespace
