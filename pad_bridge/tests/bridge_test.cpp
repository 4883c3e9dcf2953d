#include "bridge.h"

#include "input_events.h"
#include "pty_test.h"
#include "serial_line.h"
#include "test_support.h"
#include "uinput_device.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <initializer_list>
#include <poll.h>
#include <random>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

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
        ResetBridgeTables();
    }
    void TearDown() override {
        gClockUs = s_realClockUs;
        s_ukeyFd = -1;
        close(ends[0]);
        close(ends[1]);
    }
    // The bridge's clock, for the cases that run it on the line's time instead.
    static inline std::int64_t (*const s_realClockUs)() = gClockUs;
    static inline std::int64_t s_lineUs = 0;
    static std::int64_t LineClockUs() { return s_lineUs; }
    // Back to start-up state, between the cases of one table.
    void Reset() {
        testsupport::ReadAvailable(ends[0]);
        ResetBridgeTables();
    }
    Reports Sent() {
        bool malformed = false;
        Reports reports = ReadReports(ends[0], &malformed);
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

TEST_F(BridgeTest, ResetClearsFrameTailAndAxes) {
    gLastFrame.fill(0xFF);
    gAxisNow.fill(5);
    gAxisPrev.fill(6);
    gFrameTail = {{{0xFF, 1, 2, 3, 4}}, 5, 77, true};
    ResetBridgeTables();
    EXPECT_EQ(gLastFrame, decltype(gLastFrame){});
    EXPECT_EQ(gAxisNow, decltype(gAxisNow){});
    EXPECT_EQ(gAxisPrev, decltype(gAxisPrev){});
    EXPECT_EQ(gFrameTail.length, 0);
    EXPECT_EQ(gFrameTail.bytes, decltype(gFrameTail.bytes){});
    EXPECT_FALSE(gFrameTail.afterPause);
}

Bytes Frame(std::uint8_t axisY, std::uint8_t axisX, std::uint8_t b1 = 0x00,
            std::uint8_t b2 = 0x00) {
    return {kFrameHeader, b1, b2, kFrameTrailer, axisY, axisX};
}

template <typename Item> std::vector<Item> Join(std::initializer_list<std::vector<Item>> parts) {
    std::vector<Item> joined;
    for (const std::vector<Item> &part : parts)
        joined.insert(joined.end(), part.begin(), part.end());
    return joined;
}

Bytes Slice(const Bytes &bytes, size_t from, size_t to) {
    return Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                 bytes.begin() + static_cast<std::ptrdiff_t>(std::min(to, bytes.size())));
}

// Raw bytes and what they decode to: Y 0x80 gives -34, X 0x20 -195, Y 0xF0 221, X 0x00
// -260 (sent as -255), X 0x80 and Y 0x93 the centres. No stick byte is 0xFF.
const Bytes kFrameA = Frame(0x80, 0x20);
const Bytes kFrameB = Frame(0xF0, 0x00);
const Bytes kFrameCentre = Frame(0x93, 0x80);
const Reports kSentA = {{0, -195}, {1, -34}};
const Reports kSentB = {{0, -255}, {1, 221}};
// Full deflections, 0xFF in a stick byte: X 0xFF gives 296, Y 0xFF 256 (both sent as 255).
const Bytes kFullX = Frame(0x80, 0xFF);
const Bytes kFullY = Frame(0xFF, 0x00);
const Bytes kFullBoth = Frame(0xFF, 0xFF);
const Reports kSentFullX = {{0, 255}, {1, -34}};
const Reports kSentFullY = {{0, -255}, {1, 255}};
const Reports kSentFullBoth = {{0, 255}, {1, 255}};

// A burst and when it arrived on the monotonic clock.
struct Burst {
    Bytes bytes;
    std::int64_t atUs;
};

// The time of the first burst; large enough that no arithmetic on it goes negative.
constexpr std::int64_t kStartUs = 5'000'000;
// Bursts this far apart are never parts of one frame.
constexpr std::int64_t kApartUs = 1'000'000;
// One character time apart, as a UART that hands over each byte as it comes.
constexpr std::int64_t kBackToBackUs = kByteTimeUs;

// The latest a burst of restLength bytes may arrive after a tail of tailLength bytes and
// still be taken as its rest at once: its first byte came restLength - 1 byte times
// before the read returned.
std::int64_t LatestRestUs(int tailLength, size_t restLength) {
    return JoinLimitUs(tailLength) + static_cast<std::int64_t>(restLength - 1) * kByteTimeUs;
}

// The bursts in order, each gapUs after the one before.
std::vector<Burst> Paced(std::initializer_list<Bytes> bursts, std::int64_t gapUs) {
    std::vector<Burst> paced;
    std::int64_t at = kStartUs;
    for (const Bytes &bytes : bursts) {
        paced.push_back({bytes, at});
        at += gapUs;
    }
    return paced;
}

struct BurstCase {
    const char *name;
    std::vector<Burst> bursts; // received one after the other
    Bytes keptFrame;           // gLastFrame afterwards
    Reports sent;              // every report, in order
    Bytes keptTail = {};       // gFrameTail afterwards
};

const BurstCase kBurstCases[] = {
    {.name = "aligned frame",
     .bursts = Paced({kFrameA}, kApartUs),
     .keptFrame = kFrameA,
     .sent = kSentA},
    {.name = "three stray bytes then a frame",
     .bursts = Paced({Join({{0x01, 0x02, 0x03}, kFrameA})}, kApartUs),
     .keptFrame = kFrameA,
     .sent = kSentA},
    {.name = "stray bytes before and between frames, last wins",
     .bursts = Paced({Join({{0x11}, kFrameA, {0xFF, 0x22, 0xFE}, kFrameB, {0x33}})}, kApartUs),
     .keptFrame = kFrameB,
     .sent = kSentB},
    {.name = "back-to-back frames, last wins",
     .bursts = Paced({Join({kFrameB, kFrameB, kFrameA, kFrameB, kFrameA})}, kApartUs),
     .keptFrame = kFrameA,
     .sent = kSentA},
    {.name = "three stray bytes then back-to-back frames",
     .bursts = Paced({Join({{0x55, 0x66, 0x77}, kFrameB, kFrameA})}, kApartUs),
     .keptFrame = kFrameA,
     .sent = kSentA},
    {.name = "truncated frame at the end is not taken but kept as the tail",
     .bursts = Paced({Join({kFrameA, {0xFF, 0x00, 0x00, 0xFE, 0x10}})}, kApartUs),
     .keptFrame = kFrameA,
     .sent = kSentA,
     .keptTail = {0xFF, 0x00, 0x00, 0xFE, 0x10}},
    {.name = "header as fourth-last byte is not taken",
     .bursts = Paced({Join({kFrameA, {0xFF, 0, 0, 0xFE}})}, kApartUs),
     .keptFrame = kFrameA,
     .sent = kSentA,
     .keptTail = {0xFF, 0, 0, 0xFE}},
    // A header at offset 1 and a trailer at offset 4 would make a frame inside this one.
    {.name = "no search inside the frame just taken",
     .bursts = Paced({Join({Frame(0xFE, 0x20, 0xFF), {0x01, 0x02, 0x03}})}, kApartUs),
     .keptFrame = Frame(0xFE, 0x20, 0xFF),
     .sent = {{0, -195}, {1, 254}}},
    {.name = "header without trailer",
     .bursts = Paced({{0xFF, 0x01, 0x02, 0x03, 0x80, 0x80}}, kApartUs),
     .keptFrame = Bytes(6, 0),
     .sent = {}},
    {.name = "before any frame, a burst without one decodes nothing",
     .bursts = Paced({{0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06}}, kApartUs),
     .keptFrame = Bytes(6, 0),
     .sent = {}},
    {.name = "after a frame, a burst without one decodes the kept frame again",
     .bursts = Paced({kFrameA, {0x00, 0x01, 0x02, 0x03, 0x04, 0x05}}, kApartUs),
     .keptFrame = kFrameA,
     .sent = kSentA},
    // Across a pause longer than the join limit a frame waits for a header after it.
    {.name = "a frame split across two bursts far apart waits for a header",
     .bursts = Paced({kFrameA, {0xFF, 0x00, 0x00}, {0xFE, 0xF0, 0x00}}, kApartUs),
     .keptFrame = kFrameA,
     .sent = kSentA,
     .keptTail = kFrameB},
    {.name = "a frame split across a pause, then a header: taken",
     .bursts = Paced({kFrameA, {0xFF, 0x00, 0x00}, {0xFE, 0xF0, 0x00, 0xFF}}, kApartUs),
     .keptFrame = kFrameB,
     .sent = Join({kSentA, kSentB}),
     .keptTail = {0xFF}},
    {.name = "a frame split across a pause, then no header: dropped",
     .bursts =
         Paced({Join({kFrameA, {0xFF, 0x00, 0x00}}), Bytes{0xFE, 0xF0, 0x00, 0, 0, 0}}, kApartUs),
     .keptFrame = kFrameA,
     .sent = kSentA},
    {.name = "bursts of 1 to 5 bytes far apart decode nothing",
     .bursts = Paced({{0xFF},
                      {0xFF, 0x00},
                      {0xFF, 0x00, 0x00},
                      {0xFF, 0x00, 0x00, 0xFE},
                      {0xFF, 0, 0, 0xFE, 0}},
                     kApartUs),
     .keptFrame = Bytes(6, 0),
     .sent = {},
     .keptTail = {0xFF, 0, 0, 0xFE, 0}},
    {.name = "short bursts after a frame keep it and report nothing",
     .bursts = Paced({kFrameA, {0xFF, 0x00, 0x00, 0xFE, 0x00}, {0x01}}, kApartUs),
     .keptFrame = kFrameA,
     .sent = kSentA,
     .keptTail = {0xFF, 0x00, 0x00, 0xFE, 0x00, 0x01}},
    {.name = "every new frame reports its changes",
     .bursts = Paced({kFrameA, kFrameB, kFrameCentre, kFrameCentre}, kApartUs),
     .keptFrame = kFrameCentre,
     .sent = Join({kSentA, kSentB, {{0, 0}, {1, 0}}})},

    // Bursts close enough to be one stream.
    {.name = "a frame split across two bursts back to back is decoded",
     .bursts = Paced({kFrameB, {0xFF, 0x00, 0x00}, {0xFE, 0x80, 0x20}}, kBackToBackUs),
     .keptFrame = kFrameA,
     .sent = Join({kSentB, kSentA})},
    {.name = "one byte a read",
     .bursts = Paced({{0xFF}, {0x00}, {0x00}, {0xFE}, {0x80}, {0x20}}, kBackToBackUs),
     .keptFrame = kFrameA,
     .sent = kSentA},
    {.name = "a tail grown by short reads",
     .bursts = Paced({{0xFF, 0x00}, {0x00, 0xFE}, {0x80}, {0x20, 0xFF, 0x00}}, kBackToBackUs),
     .keptFrame = kFrameA,
     .sent = kSentA,
     .keptTail = {0xFF, 0x00}},
    {.name = "stray bytes before the cut frame are not kept",
     .bursts = Paced({{0x01, 0xFE, 0x02, 0xFF, 0x00}, {0x00, 0xFE, 0x80, 0x20}}, kBackToBackUs),
     .keptFrame = kFrameA,
     .sent = kSentA},
    {.name = "a burst without a header keeps no tail",
     .bursts = Paced({{0x00, 0x00, 0xFE, 0x80}}, kBackToBackUs),
     .keptFrame = Bytes(6, 0),
     .sent = {}},
    {.name = "last frame wins across a join",
     .bursts = Paced({{0xFF, 0x00, 0x00}, Join({{0xFE, 0x80, 0x20}, kFrameB})}, kBackToBackUs),
     .keptFrame = kFrameB,
     .sent = kSentB},
    {.name = "a frame completed by the join, then stray bytes",
     .bursts = Paced({Join({kFrameB, {0xFF, 0x00}}), {0x00, 0xFE, 0x80, 0x20, 0x01, 0x02, 0x03}},
                     kBackToBackUs),
     .keptFrame = kFrameA,
     .sent = Join({kSentB, kSentA})},
    {.name = "a frame completed by the join, then the next one cut again",
     .bursts = Paced({{0xFF, 0x00, 0x00, 0xFE}, {0x80, 0x20, 0xFF, 0x00}, {0x00, 0xFE, 0xF0, 0x00}},
                     kBackToBackUs),
     .keptFrame = kFrameB,
     .sent = Join({kSentA, kSentB})},
    {.name = "a tail followed by garbage gives no frame, before the first",
     .bursts =
         Paced({{0xFF, 0x01, 0x02}, {0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09}}, kBackToBackUs),
     .keptFrame = Bytes(6, 0),
     .sent = {}},
    {.name = "a tail followed by garbage keeps the frame before",
     .bursts =
         Paced({Join({kFrameA, {0xFF, 0x01, 0x02}}), {0x03, 0x04, 0x05}, {0x06}}, kBackToBackUs),
     .keptFrame = kFrameA,
     .sent = kSentA},
    {.name = "a tail that no frame continues, then the burst's own frame",
     .bursts = Paced({{0xFF, 0x01}, Join({{0x02}, kFrameB})}, kBackToBackUs),
     .keptFrame = kFrameB,
     .sent = kSentB},
    {.name = "a header inside the tail starts the frame",
     .bursts = Paced({{0xFF, 0x01, 0xFF, 0x00}, {0x00, 0xFE, 0x80, 0x20}}, kBackToBackUs),
     .keptFrame = kFrameA,
     .sent = kSentA},

    // A frame cut short, then a fresh one after a pause: joined, the fresh frame's header
    // gives the cut one a full deflection to the right as its X byte, and the byte after
    // it is no header.
    {.name = "a stale tail followed by a fresh frame",
     .bursts = {{{0xFF, 0x00, 0x00, 0xFE, 0x80}, kStartUs},
                {kFrameB, kStartUs + JoinLimitUs(5) + 1}},
     .keptFrame = kFrameB,
     .sent = kSentB},
    // Joined, the stale header and the fresh frame's first bytes are a frame (FF 00 FF FE
    // FE FE) that no header follows.
    {.name = "a stale short tail followed by a fresh frame",
     .bursts = {{{0xFF, 0x00}, kStartUs}, {Frame(0x80, 0x20, 0xFE, 0xFE), kStartUs + kApartUs}},
     .keptFrame = Frame(0x80, 0x20, 0xFE, 0xFE),
     .sent = kSentA},
    {.name = "a burst stamped before the tail continues it only with a header after",
     .bursts = {{{0xFF, 0x00, 0x00}, kStartUs}, {{0xFE, 0x80, 0x20}, kStartUs - 1}},
     .keptFrame = Bytes(6, 0),
     .sent = {},
     .keptTail = kFrameA},

    // Full deflections: taken once the byte after them is a header.
    {.name = "a full deflection alone waits for the byte after it",
     .bursts = Paced({kFullX}, kApartUs),
     .keptFrame = Bytes(6, 0),
     .sent = {},
     .keptTail = kFullX},
    {.name = "a full deflection proved by the next header in its burst, which wins",
     .bursts = Paced({Join({kFullX, kFrameA})}, kApartUs),
     .keptFrame = kFrameA,
     .sent = kSentA},
    {.name = "a full deflection proved by the next burst is reported on its own",
     .bursts = Paced({kFullY, kFrameA}, 10'000),
     .keptFrame = kFrameA,
     .sent = Join({kSentFullY, kSentA})},
    {.name = "a full deflection proved after a long pause",
     .bursts = Paced({kFullX, kFrameB}, kApartUs),
     .keptFrame = kFrameB,
     .sent = Join({kSentFullX, kSentB})},
    {.name = "full deflections back to back, one a burst",
     .bursts = Paced({kFullX, kFullY, kFullBoth, kFrameA}, 10'000),
     .keptFrame = kFrameA,
     .sent = Join({kSentFullX, kSentFullY, {{0, 255}}, kSentA})},
    {.name = "full deflections back to back in one burst: the last waits",
     .bursts = Paced({Join({kFullX, kFullY, kFullBoth})}, kApartUs),
     .keptFrame = kFullY,
     .sent = kSentFullY,
     .keptTail = kFullBoth},
    {.name = "a full deflection one byte a read",
     .bursts =
         Paced({{0xFF}, {0x00}, {0x00}, {0xFE}, {0xFF}, {0xFF}, {0xFF}, {0x00}}, kBackToBackUs),
     .keptFrame = kFullBoth,
     .sent = kSentFullBoth,
     .keptTail = {0xFF, 0x00}},
    // Five bytes of a frame and the next frame's header: the 0xFF was that header.
    {.name = "a full deflection followed by no header is dropped, the scan goes on inside",
     .bursts = Paced({Join({kFullX, {0x00, 0x00, 0xFE, 0x01, 0x02}})}, kApartUs),
     .keptFrame = Frame(0x01, 0x02),
     .sent = {{0, -255}, {1, -255}}},
    {.name = "a full deflection, then a burst that starts with no header",
     .bursts = Paced({kFullX, {0x00, 0x01}}, 10'000),
     .keptFrame = Bytes(6, 0),
     .sent = {},
     .keptTail = {0xFF, 0x00, 0x01}},
    {.name = "a frame that lost its last byte, completed by the next header",
     .bursts = Paced({Slice(kFrameA, 0, 5), kFrameB}, 10'000),
     .keptFrame = kFrameB,
     .sent = kSentB},
    {.name = "a frame that lost its Y byte, in one burst with the next frame",
     .bursts = Paced({Join({{0xFF, 0x00, 0x00, 0xFE, 0x20}, kFrameB})}, kApartUs),
     .keptFrame = kFrameB,
     .sent = kSentB},
    // A reader scheduled late: the rest of the frame waited in the tty buffer.
    {.name = "late reader: the rest of a frame read long after its start",
     .bursts = {{{0xFF, 0x00, 0x00}, kStartUs},
                {{0xFE, 0x80, 0x20}, kStartUs + 60'000},
                {kFrameB, kStartUs + 61'000}},
     .keptFrame = kFrameB,
     .sent = Join({kSentA, kSentB})},
    {.name = "late reader: the rest and the next frame in one burst",
     .bursts = {{{0xFF, 0x00, 0x00}, kStartUs},
                {Join({{0xFE, 0x80, 0x20}, kFrameB, {0xFF}}), kStartUs + 60'000}},
     .keptFrame = kFrameB,
     .sent = kSentB,
     .keptTail = {0xFF}},
};

TEST_F(BridgeTest, ParseFrameFindsTheLastCompleteFrame) {
    for (const BurstCase &c : kBurstCases) {
        SCOPED_TRACE(c.name);
        Reset();
        for (const Burst &burst : c.bursts) {
            // Exactly the burst's bytes on the heap: a read past them is caught.
            std::vector<std::uint8_t> exact(burst.bytes);
            ParseFrame(exact.data(), static_cast<int>(exact.size()), burst.atUs);
        }
        EXPECT_EQ(Bytes(gLastFrame.begin(), gLastFrame.end()), c.keptFrame);
        EXPECT_EQ(Sent(), c.sent);
        EXPECT_EQ(Bytes(gFrameTail.bytes.begin(), gFrameTail.bytes.begin() + gFrameTail.length),
                  c.keptTail);
        for (int slot = 2; slot < kAxisSlots; ++slot)
            EXPECT_EQ(gAxisNow[slot], 0) << slot;
    }
}

TEST_F(BridgeTest, FrameCutAtEveryPositionIsJoinedUpToTheLimit) {
    const Bytes stream = Join({kFrameB, kFrameA});
    auto feed = [](const std::vector<Burst> &bursts) {
        for (const Burst &burst : bursts)
            ParseFrame(burst.bytes.data(), static_cast<int>(burst.bytes.size()), burst.atUs);
    };
    // Cut inside the second frame after 1 to 5 of its bytes, and again inside what is
    // left (or not), so that the frame also arrives in three parts. Each part comes at
    // once or as late as the tail before it may wait.
    for (size_t first = 7; first < 12; ++first) {
        for (size_t second = first; second < 12; ++second) {
            for (bool late : {false, true}) {
                SCOPED_TRACE(testing::Message() << "cut after " << first << " and " << second
                                                << (late ? ", each part at the limit" : ""));
                Reset();
                std::int64_t at = kStartUs;
                std::vector<Burst> bursts = {{Slice(stream, 0, first), at}};
                if (second > first) {
                    at += late ? LatestRestUs(static_cast<int>(first - 6), second - first) : 0;
                    bursts.push_back({Slice(stream, first, second), at});
                }
                at += late ? LatestRestUs(static_cast<int>(second - 6), 12 - second) : 0;
                bursts.push_back({Slice(stream, second, 12), at});
                feed(bursts);
                EXPECT_EQ(Sent(), Join({kSentB, kSentA}));
                EXPECT_EQ(gFrameTail.length, 0);
            }
        }
        // One microsecond beyond the limit: the frame waits for a header after it.
        SCOPED_TRACE(testing::Message() << "cut after " << first << ", the rest late");
        Reset();
        int kept = static_cast<int>(first - 6);
        std::int64_t lateUs = kStartUs + LatestRestUs(kept, 12 - first) + 1;
        feed({{Slice(stream, 0, first), kStartUs}, {Slice(stream, first, 12), lateUs}});
        EXPECT_EQ(Sent(), kSentB);
        EXPECT_EQ(Bytes(gLastFrame.begin(), gLastFrame.end()), kFrameB);
        feed({{{kFrameHeader}, lateUs + kApartUs}});
        EXPECT_EQ(Sent(), kSentA);
    }
}

TEST_F(BridgeTest, SilenceTakesOnlyAWholeWaitingFrameAndOnlyPastItsLimit) {
    struct Case {
        const char *name;
        Bytes bytes;
        Reports sent; // by the silence after the bytes
    };
    const Case cases[] = {
        {"full X deflection", kFullX, kSentFullX},
        {"full Y deflection", kFullY, kSentFullY},
        {"a plain frame, then the start of one", Join({kFrameA, Slice(kFrameB, 0, 5)}), {}},
        {"a lone header", {kFrameHeader}, {}},
        // A frame that lost its Y byte and the next header, the controller cut off there:
        // the bytes of a real frame, taken as one.
        {"a remnant and the next header",
         {0xFF, 0x00, 0x00, 0xFE, 0x20, 0xFF},
         {{0, 255}, {1, ScaleStickY(0x20)}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        ParseFrame(c.bytes.data(), static_cast<int>(c.bytes.size()), kStartUs);
        EXPECT_EQ(Sent(), c.bytes.size() > kFrameLength ? kSentA : Reports{});
        ParseQuiet(kStartUs + kQuietLimitUs - 1);
        EXPECT_EQ(Sent(), Reports{}) << "before the limit";
        int tailLength = gFrameTail.length;
        ParseQuiet(kStartUs + kQuietLimitUs);
        EXPECT_EQ(Sent(), c.sent);
        EXPECT_EQ(gFrameTail.length, c.sent.empty() ? tailLength : 0);
        // A header after it reports nothing more: a taken frame is not taken twice.
        ParseFrame(&kFrameHeader, 1, kStartUs + kApartUs);
        EXPECT_EQ(Sent(), Reports{});
    }
}

TEST_F(BridgeTest, JoinLimitCountsOnlyTheBytesFromTheHeaderOn) {
    // Stray bytes before the cut frame must not shorten the wait for its rest.
    for (int kept = 1; kept <= 5; ++kept) {
        SCOPED_TRACE(kept);
        Bytes rest = Slice(kFrameA, static_cast<size_t>(kept), 6);
        std::int64_t latestUs = LatestRestUs(kept, rest.size());
        for (std::int64_t gapUs : {latestUs, latestUs + 1}) {
            Reset();
            Bytes head = Join({{0x01, 0x02}, Slice(kFrameA, 0, static_cast<size_t>(kept))});
            ParseFrame(head.data(), static_cast<int>(head.size()), kStartUs);
            EXPECT_EQ(gFrameTail.length, kept);
            ParseFrame(rest.data(), static_cast<int>(rest.size()), kStartUs + gapUs);
            // Beyond the limit, taken only once a header follows.
            EXPECT_EQ(Sent(), gapUs <= latestUs ? kSentA : Reports{}) << gapUs;
            ParseFrame(&kFrameHeader, 1, kStartUs + kApartUs);
            EXPECT_EQ(Sent(), gapUs <= latestUs ? Reports{} : kSentA) << gapUs;
        }
    }
}

// A continuous stream of frames, each with its own values on both axes, received in
// chunks of the given size, each chunk arriving when its last byte has come.
struct StreamCase {
    int chunk;
    std::int64_t byteUs;
};

TEST_F(BridgeTest, ContinuousStreamInChunksLosesOnlyFramesSupersededInTheirChunk) {
    constexpr int kFrames = 40;
    Bytes stream;
    std::vector<Reports> frameSent;
    for (int frame = 0; frame < kFrames; ++frame) {
        // Y from 0 upwards and X from 250 downwards in steps of 6: outside both dead
        // bands, every frame changes both values.
        auto y = static_cast<std::uint8_t>(frame * 6 % 120);
        auto x = static_cast<std::uint8_t>(250 - frame * 3);
        Bytes bytes = Frame(y, x, 0x11, 0x13);
        stream.insert(stream.end(), bytes.begin(), bytes.end());
        frameSent.push_back({{0, std::clamp(ScaleStickX(x), -255, 255)},
                             {1, std::clamp(ScaleStickY(y), -255, 255)}});
    }
    for (StreamCase c :
         {StreamCase{1, kByteTimeUs}, StreamCase{2, kByteTimeUs}, StreamCase{4, kByteTimeUs},
          StreamCase{5, kByteTimeUs}, StreamCase{8, kByteTimeUs}, StreamCase{8, 0},
          StreamCase{64, kByteTimeUs}, StreamCase{99, kByteTimeUs}}) {
        SCOPED_TRACE(testing::Message()
                     << "chunks of " << c.chunk << ", " << c.byteUs << " us a byte");
        Reset();
        Reports expected;
        int lastDecoded = -1;
        for (size_t at = 0; at < stream.size(); at += static_cast<size_t>(c.chunk)) {
            size_t end = std::min(stream.size(), at + static_cast<size_t>(c.chunk));
            Bytes chunk = Slice(stream, at, end);
            ParseFrame(chunk.data(), static_cast<int>(chunk.size()),
                       kStartUs + static_cast<std::int64_t>(end) * c.byteUs);
            // The last frame completed in this chunk is the one decoded.
            int completed = static_cast<int>(end / kFrameLength) - 1;
            if (completed > lastDecoded) {
                expected.insert(expected.end(), frameSent[completed].begin(),
                                frameSent[completed].end());
                lastDecoded = completed;
            }
        }
        EXPECT_EQ(Sent(), expected);
    }
}

// Frames sent every 10 ms, a byte every kByteTimeUs, one of them hit by a lost byte, and
// the stream cut into receives in every way there is: each receive arrives when its last
// byte has come. No value that no frame carries is reported, the frames around the hit
// one are reported unless superseded in their receive, and the last frame wins.
struct LossCase {
    const char *name;
    std::vector<Bytes> frames; // sent in turn, the second one hit
    Bytes after = {};          // bytes sent after the frames
};

const LossCase kLossCases[] = {
    {.name = "plain frames", .frames = {kFrameA, Frame(0x40, 0xE0), kFrameB}},
    {.name = "the hit frame a full deflection", .frames = {kFrameA, kFullBoth, kFrameB}},
    // The last frame waits for a header: the next frame's.
    {.name = "a full deflection after the hit frame",
     .frames = {kFrameA, Frame(0x40, 0xE0), Frame(0xC0, 0xFF)},
     .after = {kFrameHeader}},
    // The last frame is taken by the silence after it.
    {.name = "a full deflection after the hit frame, then silence",
     .frames = {kFrameA, Frame(0x40, 0xE0), Frame(0xC0, 0xFF)}},
};

constexpr std::int64_t kFramePeriodUs = 10'000;

std::vector<std::int32_t> AxisValues(const std::vector<Bytes> &frames, int code) {
    std::vector<std::int32_t> values;
    for (const Bytes &frame : frames)
        values.push_back(std::clamp(code == 0 ? ScaleStickX(frame[kAxisXOffset])
                                              : ScaleStickY(frame[kAxisYOffset]),
                                    -255, 255));
    return values;
}

TEST_F(BridgeTest, ALostByteNeverGivesAFalseValueWhereverTheReceivesAreCut) {
    for (const LossCase &c : kLossCases) {
        const std::vector<Bytes> whole = {c.frames[0], c.frames[2]};
        for (size_t lost = 0; lost < kFrameLength; ++lost) {
            // The bytes that arrive and when each came off the wire.
            Bytes stream;
            std::vector<std::int64_t> wireUs;
            for (size_t frame = 0; frame < c.frames.size(); ++frame)
                for (size_t at = 0; at < kFrameLength; ++at)
                    if (frame != 1 || at != lost) {
                        stream.push_back(c.frames[frame][at]);
                        wireUs.push_back(kStartUs +
                                         static_cast<std::int64_t>(frame) * kFramePeriodUs +
                                         static_cast<std::int64_t>(at + 1) * kByteTimeUs);
                    }
            // Where the first frame ends, and where the last is decided: at its end, or
            // a byte later, with the header after it or the silence where that would come.
            const Bytes &last = c.frames[2];
            bool lastWaits =
                last[kAxisYOffset] == kFrameHeader || last[kAxisXOffset] == kFrameHeader;
            size_t firstEnd = kFrameLength;
            size_t lastEnd = 3 * kFrameLength - 1 + (lastWaits ? 1 : 0);
            for (std::uint8_t byte : c.after) {
                stream.push_back(byte);
                wireUs.push_back(wireUs.back() + kFramePeriodUs - 5 * kByteTimeUs);
            }
            // Every way to cut the stream into up to six receives, and one byte a receive.
            const size_t cuts = stream.size() - 1;
            for (std::uint32_t mask = 0; mask < (1u << cuts); ++mask) {
                if (std::popcount(mask) > 5 && mask != (1u << cuts) - 1)
                    continue;
                Reset();
                size_t from = 0;
                bool firstAlone = false; // the first frame ends a receive of its own
                for (size_t end = 1; end <= stream.size(); ++end) {
                    if (end < stream.size() && !(mask & (1u << (end - 1))))
                        continue;
                    firstAlone =
                        firstAlone || (end >= firstEnd && end < lastEnd && from < firstEnd);
                    // The reader saw the line quiet until the receive's first byte came.
                    ParseQuiet(wireUs[from] - 1);
                    ParseFrame(stream.data() + from, static_cast<int>(end - from), wireUs[end - 1]);
                    from = end;
                }
                ParseQuiet(wireUs.back() + kApartUs);
                Reports sent = Sent();
                std::vector<std::int32_t> expectedX = AxisValues(whole, 0);
                std::vector<std::int32_t> expectedY = AxisValues(whole, 1);
                bool firstReported = false;
                for (const AxisEvent &event : sent) {
                    const std::vector<std::int32_t> &values =
                        event.code == 0 ? expectedX : expectedY;
                    ASSERT_NE(std::find(values.begin(), values.end(), event.value), values.end())
                        << c.name << ": byte " << lost << " lost, cuts " << std::hex << mask
                        << ": false value " << std::dec << event.value << " on axis " << event.code;
                    firstReported = firstReported || event.value == values[0];
                }
                ASSERT_EQ(gAxisNow[0], ScaleStickX(c.frames[2][kAxisXOffset]))
                    << c.name << ": byte " << lost << " lost, cuts " << std::hex << mask;
                ASSERT_EQ(gAxisNow[1], ScaleStickY(c.frames[2][kAxisYOffset]))
                    << c.name << ": byte " << lost << " lost, cuts " << std::hex << mask;
                ASSERT_EQ(firstReported, firstAlone)
                    << c.name << ": byte " << lost << " lost, cuts " << std::hex << mask;
            }
        }
    }
}

// Random bytes between frames, as from a controller powering up, that hold no frame of
// their own (no trailer three bytes after a header byte); the stream is cut at random.
TEST_F(BridgeTest, NoiseBetweenFramesHidesNoFrameAndGivesNoValue) {
    std::mt19937 random(18);
    auto draw = [&](int below) {
        return static_cast<int>(random() % static_cast<unsigned>(below));
    };
    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        Reset();
        Bytes stream;
        std::vector<size_t> frameEnds;
        std::vector<Bytes> frames;
        for (int frame = 0; frame < 8; ++frame) {
            for (int noise = draw(3) == 0 ? draw(40) : 0; noise > 0; --noise) {
                auto byte = static_cast<std::uint8_t>(draw(256));
                bool trailerAfterHeader = stream.size() >= 3 &&
                                          stream[stream.size() - 3] == kFrameHeader &&
                                          byte == kFrameTrailer;
                if (!trailerAfterHeader)
                    stream.push_back(byte);
            }
            Bytes bytes =
                Frame(static_cast<std::uint8_t>(draw(254)), static_cast<std::uint8_t>(draw(254)));
            frames.push_back(bytes);
            stream.insert(stream.end(), bytes.begin(), bytes.end());
            frameEnds.push_back(stream.size());
        }
        std::vector<std::int32_t> valuesX = AxisValues(frames, 0);
        std::vector<std::int32_t> valuesY = AxisValues(frames, 1);
        size_t completed = 0;
        for (size_t at = 0; at < stream.size();) {
            size_t end = std::min(stream.size(), at + 1 + static_cast<size_t>(draw(20)));
            ParseFrame(stream.data() + at, static_cast<int>(end - at),
                       kStartUs + static_cast<std::int64_t>(end) * kByteTimeUs);
            at = end;
            while (completed < frameEnds.size() && frameEnds[completed] <= end)
                ++completed;
            // The last frame completed so far is the one decoded.
            if (completed > 0) {
                const Bytes &last = frames[completed - 1];
                ASSERT_EQ(gAxisNow[0], ScaleStickX(last[kAxisXOffset])) << "to byte " << end;
                ASSERT_EQ(gAxisNow[1], ScaleStickY(last[kAxisYOffset])) << "to byte " << end;
            }
        }
        for (const AxisEvent &event : Sent()) {
            const std::vector<std::int32_t> &values = event.code == 0 ? valuesX : valuesY;
            EXPECT_NE(std::find(values.begin(), values.end(), event.value), values.end())
                << "false value " << event.value << " on axis " << event.code;
        }
    }
}

TEST_F(BridgeTest, NullBurstDecodesNothing) {
    ParseFrame(kFrameA.data(), static_cast<int>(kFrameA.size()), kStartUs);
    Sent();
    gAxisNow.fill(7);
    gFrameTail = {{{0xFF, 0x00, 0x00}}, 3, kStartUs, false};
    ParseFrame(nullptr, 6, kStartUs);
    ParseFrame(kFrameB.data(), -6, kStartUs);
    ParseFrame(kFrameB.data(), 0, kStartUs);
    EXPECT_EQ(gAxisNow[0], 7);
    EXPECT_EQ(Bytes(gLastFrame.begin(), gLastFrame.end()), kFrameA);
    EXPECT_EQ(gFrameTail.length, 3);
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
        ParseFrame(burst.get(), 99, kStartUs);
        EXPECT_EQ(Bytes(gLastFrame.begin(), gLastFrame.end()), kFrameB);
        EXPECT_EQ(Sent(), kSentB);
        // The cut frame is kept from its header on.
        ASSERT_EQ(gFrameTail.length, 99 - headerAt);
        EXPECT_EQ(memcmp(gFrameTail.bytes.data(), &burst[headerAt], 99 - headerAt), 0);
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
class BridgeStepTest : public OnPty<BridgeTest> {
  protected:
    void SetUp() override {
        OnPty::SetUp();
        if (IsSkipped())
            return;
        // As a serial port starts: software flow control on.
        termios options{};
        ASSERT_EQ(tcgetattr(pty.slave, &options), 0);
        options.c_iflag |= IXON | IXOFF | IXANY;
        ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &options), 0);
        ASSERT_EQ(SetupSerial(pty.slave, 9600, 0, 8, 1, 'N'), 0);
    }
    void Send(const Bytes &bytes) {
        ASSERT_EQ(write(pty.master, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
        WaitReadable(static_cast<int>(bytes.size()));
    }
    std::string Step(std::uint32_t &lastDumpMs) {
        return testsupport::CaptureStdout([&] { BridgeStep(pty.slave, lastDumpMs); });
    }
};

TEST_F(BridgeStepTest, BurstIsDumpedWhenDueAndDecoded) {
    std::uint32_t lastDumpMs = 0;
    Send(Join({{0x01}, kFrameA}));
    EXPECT_EQ(Step(lastDumpMs), " 01 FF 00 00 FE 80 20\n");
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

TEST_F(BridgeStepTest, FrameWrittenOneByteAtATimeIsDecoded) {
    // Stick bytes 0x11 and 0x13, the XON and XOFF codes, pass as data. The bytes come one
    // wire byte time apart on the bridge's clock, however late this test runs.
    const Bytes frame = Frame(0x11, 0x13, 0x13, 0x11);
    const Reports sent = {{0, ScaleStickX(0x13)}, {1, ScaleStickY(0x11)}};
    s_lineUs = s_realClockUs();
    gClockUs = LineClockUs;
    for (size_t at = 0; at < frame.size(); ++at) {
        SCOPED_TRACE(at);
        std::uint32_t lastDumpMs = NowMs() - 1001;
        s_lineUs += kByteTimeUs;
        Send({frame[at]});
        // Each byte is a burst of its own, and dumped as such.
        char dump[8];
        snprintf(dump, sizeof dump, " %02X\n", frame[at]);
        EXPECT_EQ(Step(lastDumpMs), dump);
        EXPECT_EQ(Sent(), at + 1 < frame.size() ? Reports{} : sent);
    }
    EXPECT_EQ(Bytes(gLastFrame.begin(), gLastFrame.end()), frame);
}

// Bursts read one pass each, some by a reader scheduled late (past the quiet limit, the
// burst waiting in the tty buffer), then silence: what the silence reports comes before
// the controller's next frame, which a child writes only once it sees a report or gives
// up.
struct QuietStep {
    Bytes bytes;
    bool late;
    Reports sent; // by this pass
};

struct QuietCase {
    const char *name;
    std::vector<QuietStep> steps;
    Reports sentByQuiet; // before the next frame
};

const QuietCase kQuietCases[] = {
    {.name = "a full X deflection, the last frame before silence",
     .steps = {{kFullX, false, {}}},
     .sentByQuiet = kSentFullX},
    {.name = "a full Y deflection read late",
     .steps = {{kFullY, true, {}}},
     .sentByQuiet = kSentFullY},
    {.name = "back-to-back full deflections: the first proved by the second",
     .steps = {{Join({kFullY, kFullX}), false, kSentFullY}},
     .sentByQuiet = {{0, 255}, {1, -34}}},
    // Byte for byte what a frame that lost a byte gives when the controller stops right
    // after the next header: nothing on the line tells the two apart.
    {.name = "a full X deflection cut before its last byte",
     .steps = {{Slice(kFullX, 0, 5), false, {}}, {Slice(kFullX, 5, 6), false, {}}},
     .sentByQuiet = kSentFullX},
    {.name = "a plain frame then a full deflection",
     .steps = {{kFrameA, false, kSentA}, {kFullY, false, {}}},
     .sentByQuiet = kSentFullY},
    // A lost Y byte: the remnant is completed by the next header, the rest of that frame
    // waits in the tty buffer while the reader runs late. Silence is not what it saw; the
    // frame completed late then waits for proof itself, and the silence gives it.
    {.name = "a remnant whose header's frame waited in the buffer",
     .steps = {{{0xFF, 0x00, 0x00, 0xFE, 0x20}, false, {}},
               {{kFrameHeader}, false, {}},
               {Slice(kFrameB, 1, 6), true, {}}},
     .sentByQuiet = kSentB},
    {.name = "a full deflection whose next header waited in the buffer",
     .steps = {{kFullX, false, {}}, {Slice(kFrameB, 0, 1), true, kSentFullX}},
     .sentByQuiet = {}},
};

TEST_F(BridgeStepTest, SilenceAfterAWaitingFrameReportsItBeforeTheNextFrame) {
    for (const QuietCase &c : kQuietCases) {
        SCOPED_TRACE(c.name);
        Reset();
        std::uint32_t lastDumpMs = NowMs();
        for (const QuietStep &step : c.steps) {
            Send(step.bytes);
            if (step.late)
                usleep(2 * kQuietLimitUs);
            Step(lastDumpMs);
            ASSERT_EQ(Sent(), step.sent);
        }
        std::int64_t quietUntilUs = 0;
        if (!IsFrameWaiting(&quietUntilUs)) {
            // Nothing waits: the next pass would block in the receive.
            ASSERT_TRUE(c.sentByQuiet.empty());
            continue;
        }
        int reports = ends[0], master = pty.master;
        testsupport::Child controller = testsupport::StartChild([reports, master] {
            pollfd device{reports, POLLIN, 0};
            bool reported = poll(&device, 1, 3000) == 1;
            bool written = write(master, kFrameA.data(), kFrameA.size()) == 6;
            return reported && written ? 0 : 1;
        });
        ASSERT_GT(controller.pid, 0) << controller.failure;
        Step(lastDumpMs);
        testsupport::ChildResult result = testsupport::WaitChild(&controller);
        EXPECT_EQ(result.exit_status, 0) << "nothing reported before the next frame";
        // The silence's report, then the next frame's own.
        Reports sent = Sent();
        ASSERT_GE(sent.size(), c.sentByQuiet.size());
        EXPECT_EQ(
            Reports(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(c.sentByQuiet.size())),
            c.sentByQuiet);
        EXPECT_EQ(gAxisNow[0], ScaleStickX(kFrameA[kAxisXOffset]));
        EXPECT_EQ(gAxisNow[1], ScaleStickY(kFrameA[kAxisYOffset]));
    }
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

using BridgeStart = OnPty<>;

TEST_F(BridgeStart, CreatesTheDeviceThenOpensAndSetsUpTheLine) {
    termios before{};
    ASSERT_EQ(tcgetattr(pty.slave, &before), 0);
    before.c_lflag |= ICANON;
    before.c_iflag |= IXON | IXOFF | IXANY;
    cfsetispeed(&before, B2400);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &before), 0);

    std::string slavePath = pty.slave_path;
    testsupport::ChildResult result =
        testsupport::RunChildInNamespaces(testsupport::kPrivateMounts, [&] {
            // The pty's slave, opened while /dev/pts is still in view, becomes /dev/ttyS0 of
            // an otherwise empty /dev.
            int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            if (slave < 0)
                testsupport::SkipInChild("cannot open " + slavePath + ": " + strerror(errno));
            std::string why = testsupport::MountTmpfs("/dev");
            if (why.empty())
                why = testsupport::BindFdOver(slave, "/dev/ttyS0");
            if (!why.empty())
                testsupport::SkipInChild(why);
            close(slave);
            gLastFrame.fill(1);
            gAxisNow.fill(2);
            gAxisPrev.fill(3);
            gFrameTail = {{{0xFF}}, 1, 0, true};
            int portFd = ::BridgeStart();
            bool cleared = gLastFrame == decltype(gLastFrame){} &&
                           gAxisNow == decltype(gAxisNow){} && gAxisPrev == decltype(gAxisPrev){} &&
                           gFrameTail.length == 0;
            printf("port=%d cleared=%d\n", portFd, cleared);
            return 0;
        });
    SKIP_IF_CHILD_SKIPPED(result);
    ASSERT_EQ(result.exit_status, 0) << result.err;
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
    EXPECT_EQ(after.c_iflag & (IXON | IXOFF | IXANY), 0u);
}

} // namespace
