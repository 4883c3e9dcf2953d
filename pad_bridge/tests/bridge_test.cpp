#include "bridge.h"

#include "serial_line.h"
#include "test_support.h"
#include "uinput_device.h"

#include <chrono>
#include <gtest/gtest.h>
#include <initializer_list>
#include <sys/ioctl.h>
#include <termios.h>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Reports = std::vector<AxisEvent>;
using Clock = std::chrono::steady_clock;

struct ScaleCase {
    std::uint8_t raw;
    std::int32_t value;
};

TEST(ScaleStick, ReferenceValues) {
    const ScaleCase xCases[] = {{0, -260}, {2, -256},  {122, -12}, {123, -10},
                                {133, 11}, {238, 256}, {254, 294}, {255, 296}};
    for (const ScaleCase &c : xCases)
        EXPECT_EQ(ScaleStickX(c.raw), c.value) << "raw " << int(c.raw);
    const ScaleCase yCases[] = {{0, -268}, {7, -255},  {141, -10},
                                {152, 11}, {254, 254}, {255, 256}};
    for (const ScaleCase &c : yCases)
        EXPECT_EQ(ScaleStickY(c.raw), c.value) << "raw " << int(c.raw);
}

TEST(ScaleStick, DeadBandGivesZero) {
    for (int raw = 124; raw <= 132; ++raw)
        EXPECT_EQ(ScaleStickX(static_cast<std::uint8_t>(raw)), 0) << raw;
    for (int raw = 142; raw <= 151; ++raw)
        EXPECT_EQ(ScaleStickY(static_cast<std::uint8_t>(raw)), 0) << raw;
    EXPECT_NE(ScaleStickX(123), 0);
    EXPECT_NE(ScaleStickX(133), 0);
    EXPECT_NE(ScaleStickY(141), 0);
    EXPECT_NE(ScaleStickY(152), 0);
}

TEST(ScaleStick, EveryRawByteStaysInRangeAndNeverLandsNearZeroButAtMinusTen) {
    for (int raw = 0; raw <= 255; ++raw) {
        auto byte = static_cast<std::uint8_t>(raw);
        for (std::int32_t value : {ScaleStickX(byte), ScaleStickY(byte)}) {
            EXPECT_GE(value, -268) << raw;
            EXPECT_LE(value, 296) << raw;
            if (value >= -10 && value <= 10) {
                EXPECT_TRUE(value == 0 || value == -10) << raw << " gives " << value;
            }
        }
        if (raw > 0) {
            EXPECT_GE(ScaleStickX(byte), ScaleStickX(byte - 1)) << raw;
            EXPECT_GE(ScaleStickY(byte), ScaleStickY(byte - 1)) << raw;
        }
    }
}

struct JitterCase {
    std::int32_t current, previous;
    bool jitter;
};

TEST(IsStickJitter, SmallChangesInsideTheBandOnly) {
    const JitterCase cases[] = {
        {0, 0, true},      {4, 0, true},      {-4, 0, true},       {5, 0, false},   {-5, 0, false},
        {10, 6, true},     {-10, -6, true},   {10, 5, false},      {11, 10, false}, {10, 11, false},
        {-11, -10, false}, {-10, -11, false}, {2, -2, true},       {-3, 2, false},  {0, -10, false},
        {-10, 0, false},   {200, 198, false}, {-200, -199, false},
    };
    for (const JitterCase &c : cases)
        EXPECT_EQ(IsStickJitter(c.current, c.previous), c.jitter)
            << c.current << " after " << c.previous;
}

// The device descriptor is a pipe; the tables start from start-up state.
class BridgeTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        s_ukeyFd = ends[1];
        gLastFrame.fill(0);
        gAxisNow.fill(0);
        gAxisPrev.fill(0);
    }
    void TearDown() override {
        s_ukeyFd = -1;
        close(ends[0]);
        close(ends[1]);
    }
    // Back to start-up state, between the cases of one table.
    void Reset() {
        DrainPipe(ends[0]);
        gLastFrame.fill(0);
        gAxisNow.fill(0);
        gAxisPrev.fill(0);
    }
    Reports Sent() {
        bool malformed = false;
        Reports reports = ParseReports(DrainPipe(ends[0]), &malformed);
        EXPECT_FALSE(malformed);
        return reports;
    }
    int ends[2] = {-1, -1};
};

TEST_F(BridgeTest, UpdateAxesReportsChangesInOrderAndAbsorbsJitter) {
    struct Step {
        std::int32_t x, y;
        Reports sent;
    };
    const Step steps[] = {
        {-260, 256, {{0, -255}, {1, 255}}}, // both change: axis 0 first, one report each
        {-260, 256, {}},                    // nothing changed
        {0, 11, {{0, 0}, {1, 11}}},
        {3, 11, {}},        // jitter
        {6, 11, {}},        // jitter against the absorbed 3, not against 0
        {9, 0, {{1, 0}}},   // 11 to 0 is no jitter (11 is outside the band)
        {13, 0, {{0, 13}}}, // leaves the band
        {-10, -10, {{0, -10}, {1, -10}}},
        {-10, -7, {}}, // jitter on axis 1 alone
    };
    for (const Step &step : steps) {
        gAxisNow[0] = step.x;
        gAxisNow[1] = step.y;
        UpdateAxes();
        EXPECT_EQ(Sent(), step.sent) << step.x << ", " << step.y;
        EXPECT_EQ(gAxisPrev, gAxisNow);
    }
}

TEST_F(BridgeTest, UpdateAxesCoversEverySlot) {
    gAxisNow[15] = 40;
    gAxisNow[2] = -40;
    UpdateAxes();
    EXPECT_EQ(Sent(), (Reports{{2, -40}, {15, 40}}));
}

Bytes Frame(std::uint8_t axisY, std::uint8_t axisX, std::uint8_t b1 = 0x00,
            std::uint8_t b2 = 0x00) {
    return {kFrameHeader, b1, b2, kFrameTrailer, axisY, axisX};
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes joined;
    for (const Bytes &part : parts)
        joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

// Raw bytes and what they decode to: Y 0x80 gives -34, X 0xFF 296 (sent as 255),
// X 0x00 -260 (sent as -255), Y 0xFF 256 (255), X 0x80 and Y 0x93 the centres.
const Bytes kFrameA = Frame(0x80, 0xFF);
const Bytes kFrameB = Frame(0xFF, 0x00);
const Bytes kFrameCentre = Frame(0x93, 0x80);
const Reports kSentA = {{0, 255}, {1, -34}};
const Reports kSentB = {{0, -255}, {1, 255}};

struct BurstCase {
    const char *name;
    std::vector<Bytes> bursts; // received one after the other
    Bytes keptFrame;           // gLastFrame afterwards
    Reports sent;              // every report, in order
};

const std::vector<BurstCase> kBurstCases = {
    {"aligned frame", {kFrameA}, kFrameA, kSentA},
    {"three stray bytes then a frame", {Join({{0x01, 0x02, 0x03}, kFrameA})}, kFrameA, kSentA},
    {"stray bytes before and between frames, last wins",
     {Join({{0x11}, kFrameA, {0xFF, 0x22, 0xFE}, kFrameB, {0x33}})},
     kFrameB,
     kSentB},
    {"back-to-back frames, last wins",
     {Join({kFrameB, kFrameB, kFrameA, kFrameB, kFrameA})},
     kFrameA,
     kSentA},
    {"three stray bytes then back-to-back frames",
     {Join({{0x55, 0x66, 0x77}, kFrameB, kFrameA})},
     kFrameA,
     kSentA},
    {"truncated frame at the end is not taken",
     {Join({kFrameA, {0xFF, 0x00, 0x00, 0xFE, 0x10}})},
     kFrameA,
     kSentA},
    {"header as fourth-last byte is not taken",
     {Join({kFrameA, {0xFF, 0, 0, 0xFE}})},
     kFrameA,
     kSentA},
    {"no search inside the frame just taken",
     {Join({Frame(0x80, 0xFF), {0x00, 0x00, 0xFE, 0x01, 0x02}})},
     kFrameA,
     kSentA},
    {"header without trailer", {{0xFF, 0x01, 0x02, 0x03, 0x80, 0x80}}, Bytes(6, 0), {}},
    {"before any frame, a burst without one decodes nothing",
     {{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}},
     Bytes(6, 0),
     {}},
    {"after a frame, a burst without one decodes the kept frame again",
     {kFrameA, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05}},
     kFrameA,
     kSentA},
    {"a frame split across two bursts is found in neither",
     {kFrameA, {0xFF, 0x00, 0x00}, {0xFE, 0xFF, 0x00}},
     kFrameA,
     kSentA},
    {"split frame with enough bytes on each side",
     {Join({kFrameA, {0xFF, 0x00, 0x00}}), Join({{0xFE, 0xFF, 0x00}, {0, 0, 0}})},
     kFrameA,
     kSentA},
    {"bursts of 1 to 5 bytes decode nothing",
     {{0xFF}, {0xFF, 0x00}, {0xFF, 0x00, 0x00}, {0xFF, 0x00, 0x00, 0xFE}, {0xFF, 0, 0, 0xFE, 0}},
     Bytes(6, 0),
     {}},
    {"short bursts after a frame keep it and report nothing",
     {kFrameA, {0xFF, 0x00, 0x00, 0xFE, 0x00}, {0x01}},
     kFrameA,
     kSentA},
    {"every new frame reports its changes",
     {kFrameA, kFrameB, kFrameCentre, kFrameCentre},
     kFrameCentre,
     {{0, 255}, {1, -34}, {0, -255}, {1, 255}, {0, 0}, {1, 0}}},
};

TEST_F(BridgeTest, ParseFrameFindsTheLastCompleteFrame) {
    for (const BurstCase &c : kBurstCases) {
        SCOPED_TRACE(c.name);
        Reset();
        for (const Bytes &burst : c.bursts) {
            // Exactly the burst's bytes on the heap: a read past them is caught.
            std::vector<std::uint8_t> exact(burst);
            ParseFrame(exact.data(), static_cast<int>(exact.size()));
        }
        EXPECT_EQ(Bytes(gLastFrame.begin(), gLastFrame.end()), c.keptFrame);
        EXPECT_EQ(Sent(), c.sent);
        for (int slot = 2; slot < kAxisSlots; ++slot)
            EXPECT_EQ(gAxisNow[slot], 0) << slot;
    }
}

TEST_F(BridgeTest, NullBurstDecodesNothing) {
    ParseFrame(kFrameA.data(), static_cast<int>(kFrameA.size()));
    Sent();
    gAxisNow.fill(7);
    ParseFrame(nullptr, 6);
    ParseFrame(kFrameB.data(), -6);
    EXPECT_EQ(gAxisNow[0], 7);
    EXPECT_EQ(Bytes(gLastFrame.begin(), gLastFrame.end()), kFrameA);
}

TEST_F(BridgeTest, FullBurstWithHeaderInItsLastFiveBytesReadsNothingPast) {
    // 99 bytes: 15 frames, then a header at each of the last five positions.
    for (int headerAt = 94; headerAt < 99; ++headerAt) {
        SCOPED_TRACE(headerAt);
        Reset();
        auto burst = std::make_unique<std::uint8_t[]>(99);
        for (int i = 0; i < 99; ++i)
            burst[i] = 0x20;
        for (int frame = 0; frame < 15; ++frame)
            memcpy(&burst[frame * 6], kFrameB.data(), 6);
        burst[headerAt] = kFrameHeader;
        if (headerAt + 3 < 99)
            burst[headerAt + 3] = kFrameTrailer;
        ParseFrame(burst.get(), 99);
        EXPECT_EQ(Bytes(gLastFrame.begin(), gLastFrame.end()), kFrameB);
        EXPECT_EQ(Sent(), kSentB);
    }
}

struct DumpCase {
    std::uint32_t now, last;
    bool due;
};

TEST(IsDumpDue, MoreThanOneSecondUnsignedAcrossTheWrap) {
    const DumpCase cases[] = {
        {1000, 0, false},           {1001, 0, true},
        {5000, 4000, false},        {5001, 4000, true},
        {999, 0xFFFFFFFFu, false},  {1000, 0xFFFFFFFFu, true},
        {0x10, 0xFFFFFFF0u, false}, {0, 0, false},
        {4000, 5000, true},
    };
    for (const DumpCase &c : cases)
        EXPECT_EQ(IsDumpDue(c.now, c.last), c.due) << c.now << " after " << c.last;
}

TEST(NowMs, FollowsTheTimeOfDay) {
    timeval tv{};
    gettimeofday(&tv, nullptr);
    std::uint32_t expected = static_cast<std::uint32_t>(tv.tv_sec * 1000LL + tv.tv_usec / 1000);
    std::uint32_t first = NowMs();
    EXPECT_LT(first - expected, 1000u);
    usleep(50000);
    std::uint32_t waited = NowMs() - first;
    EXPECT_GE(waited, 49u);
    EXPECT_LT(waited, 5000u);
}

// One pass of the loop on a real pseudo-terminal.
class BridgeStepTest : public BridgeTest {
  protected:
    void SetUp() override {
        BridgeTest::SetUp();
        if (!OpenPty(pty))
            GTEST_SKIP() << "no pseudo-terminal: " << strerror(errno);
        ASSERT_EQ(SetupSerial(pty.slave, 9600, 0, 8, 1, 'N'), 0);
    }
    void TearDown() override {
        ClosePty(pty);
        BridgeTest::TearDown();
    }
    void Send(const Bytes &bytes) {
        ASSERT_EQ(write(pty.master, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        auto deadline = Clock::now() + std::chrono::seconds(5);
        int waiting = 0;
        while (Clock::now() < deadline && ioctl(pty.slave, FIONREAD, &waiting) == 0 &&
               waiting < static_cast<int>(bytes.size()))
            usleep(1000);
    }
    std::string Step(std::uint32_t &lastDumpMs) {
        testing::internal::CaptureStdout();
        BridgeStep(pty.slave, lastDumpMs);
        return testing::internal::GetCapturedStdout();
    }
    Pty pty;
};

TEST_F(BridgeStepTest, BurstIsDumpedWhenDueAndDecoded) {
    std::uint32_t lastDumpMs = 0;
    Send(Join({{0x01}, kFrameA}));
    EXPECT_EQ(Step(lastDumpMs), " 01 FF 00 00 FE 80 FF\n");
    EXPECT_EQ(Sent(), kSentA);
    EXPECT_LT(NowMs() - lastDumpMs, 5000u);

    // Within the second after that dump: decoded, not dumped.
    Send(kFrameB);
    EXPECT_EQ(Step(lastDumpMs), "");
    EXPECT_EQ(Sent(), kSentB);

    // A short burst is dumped when due and decodes nothing.
    lastDumpMs = NowMs() - 1001;
    Send({0xFF, 0x00, 0x00, 0xFE});
    EXPECT_EQ(Step(lastDumpMs), " FF 00 00 FE\n");
    EXPECT_EQ(Sent(), Reports{});
}

TEST_F(BridgeStepTest, ImmediateFailurePausesASecond) {
    std::uint32_t lastDumpMs = 0;
    close(pty.master); // hangs the line up: the receive fails at once
    pty.master = -1;
    auto start = Clock::now();
    EXPECT_EQ(Step(lastDumpMs), "cannot receive data\n");
    auto took = Clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(950));
    EXPECT_LT(took, std::chrono::seconds(8));
    EXPECT_EQ(Sent(), Reports{});
}

TEST(BridgeStart, CreatesTheDeviceThenOpensAndSetsUpTheLine) {
    Pty pty;
    if (!OpenPty(pty))
        GTEST_SKIP() << "no pseudo-terminal: " << strerror(errno);
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    before.c_lflag |= ICANON;
    cfsetispeed(&before, B2400);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);

    std::string slavePath = pty.slavePath;
    ChildResult result = RunInChild([&] {
        if (!EnterPrivateMounts())
            return kChildSkip;
        int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave < 0 || !CoverDev() || !BindFdOver(slave, "/dev/ttyS0"))
            return kChildSkip;
        close(slave);
        gLastFrame.fill(1);
        gAxisNow.fill(2);
        gAxisPrev.fill(3);
        int portFd = BridgeStart();
        bool cleared = gLastFrame == decltype(gLastFrame){} && gAxisNow == decltype(gAxisNow){} &&
                       gAxisPrev == decltype(gAxisPrev){};
        printf("port=%d cleared=%d\n", portFd, cleared);
        return 0;
    });
    if (result.exitCode == kChildSkip)
        GTEST_SKIP() << result.err;
    ASSERT_EQ(result.exitCode, 0) << result.err;
    // In the child's fresh /dev there is no uinput; the port gets the next descriptor.
    const std::string lines = "pk_create_ukey:40\nfcntl=0\nfd->open=";
    ASSERT_EQ(result.out.substr(0, lines.size()), lines);
    EXPECT_NE(result.out.find("cleared=1\n"), std::string::npos) << result.out;
    EXPECT_EQ(result.err, "");

    termios after{};
    ASSERT_EQ(tcgetattr(pty.slave, &after), 0);
    EXPECT_EQ(cfgetispeed(&after), speed_t(B9600));
    EXPECT_EQ(after.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), tcflag_t(CS8));
    EXPECT_EQ(after.c_lflag & ICANON, 0u);
    ClosePty(pty);
}

} // namespace
