// Cost of decoding one full receive of 99 bytes, the events going to /dev/null: bursts of
// back-to-back frames that start and end on a frame's edge, bursts cut from a continuous
// stream that join the tail kept from the burst before and leave one of their own, and
// bursts of full deflections whose last frame waits for the next burst's header.
#include "bridge.h"
#include "uinput_device.h"

#include <algorithm>
#include <array>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

namespace {

using Burst = std::array<std::uint8_t, kReceiveMax>;

// 16 frames and the first 3 bytes of a 17th; the stick bytes vary from frame to frame.
Burst MakeBurst(std::uint8_t stickBase) {
    Burst burst{};
    for (int at = 0; at + 3 <= kReceiveMax; at += kFrameLength) {
        burst[at] = kFrameHeader;
        burst[at + 1] = 0x00;
        burst[at + 2] = 0x00;
        if (at + kFrameLength <= kReceiveMax) {
            burst[at + kFrameTrailerOffset] = kFrameTrailer;
            burst[at + kAxisYOffset] = static_cast<std::uint8_t>(stickBase + at);
            burst[at + kAxisXOffset] = static_cast<std::uint8_t>(stickBase - at);
        }
    }
    return burst;
}

// Two bursts of a continuous stream of equal frames, cut one and four bytes into a frame:
// the first joins a kept tail of one byte and leaves four, the second joins those four and
// leaves one, so that bursts taken in turn each join a tail.
std::array<Burst, 2> MakeStreamBursts(std::uint8_t stick) {
    std::vector<std::uint8_t> stream;
    for (int frame = 0; frame < 34; ++frame)
        for (std::uint8_t byte : {kFrameHeader, std::uint8_t{0}, std::uint8_t{0}, kFrameTrailer,
                                  stick, static_cast<std::uint8_t>(255 - stick)})
            stream.push_back(byte);
    std::array<Burst, 2> bursts{};
    std::copy_n(stream.begin() + 1, kReceiveMax, bursts[0].begin());
    std::copy_n(stream.begin() + 1 + kReceiveMax, kReceiveMax, bursts[1].begin());
    return bursts;
}

// Full deflections (X 0xFF, Y stickY), each proved by the header after it, except that
// the seventh is followed by another frame and three stray bytes; the last frame (Y
// lastY) waits for the header that starts the next burst.
Burst MakeWaitingBurst(std::uint8_t stickY, std::uint8_t lastY) {
    const std::uint8_t full[] = {kFrameHeader, 0, 0, kFrameTrailer, stickY, 0xFF};
    const std::uint8_t plain[] = {kFrameHeader, 0, 0, kFrameTrailer, 0x80, 0x80};
    Burst burst{};
    auto out = burst.begin();
    for (int frame = 0; frame < 7; ++frame)
        out = std::copy(std::begin(full), std::end(full), out);
    out = std::copy(std::begin(plain), std::end(plain), out) + 3;
    for (int frame = 0; frame < 8; ++frame)
        out = std::copy(std::begin(full), std::end(full), out);
    burst[kReceiveMax - kFrameLength + kAxisYOffset] = lastY;
    return burst;
}

void StartUp() {
    if (s_ukeyFd < 0)
        s_ukeyFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ResetBridgeTables();
}

// Arrival times one millisecond apart: every kept tail is still waiting for its rest.
constexpr std::int64_t kBurstGapUs = 1000;

// The same burst again and again: the search and decoding, nothing changes to report.
void BM_ParseFrameUnchanged(benchmark::State &state) {
    StartUp();
    auto burst = MakeBurst(0x10);
    std::int64_t arrivalUs = 0;
    for (auto _ : state) {
        ParseFrame(burst.data(), kReceiveMax, arrivalUs += kBurstGapUs);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kReceiveMax);
}
BENCHMARK(BM_ParseFrameUnchanged);

// Alternating bursts: both axes change every time, so two reports (four event writes).
void BM_ParseFrameBothAxesChange(benchmark::State &state) {
    StartUp();
    auto first = MakeBurst(0x10);
    auto second = MakeBurst(0x90);
    bool odd = false;
    std::int64_t arrivalUs = 0;
    for (auto _ : state) {
        ParseFrame((odd ? second : first).data(), kReceiveMax, arrivalUs += kBurstGapUs);
        odd = !odd;
    }
    state.SetBytesProcessed(state.iterations() * kReceiveMax);
}
BENCHMARK(BM_ParseFrameBothAxesChange);

// Every burst joins the tail of the one before and keeps a tail of its own: the join's
// cost, nothing changes to report.
void BM_ParseFrameJoiningTailUnchanged(benchmark::State &state) {
    StartUp();
    auto bursts = MakeStreamBursts(0x10);
    bool odd = false;
    std::int64_t arrivalUs = 0;
    for (auto _ : state) {
        ParseFrame(bursts[odd].data(), kReceiveMax, arrivalUs += kBurstGapUs);
        odd = !odd;
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kReceiveMax);
}
BENCHMARK(BM_ParseFrameJoiningTailUnchanged);

// Every burst joins a kept tail and both axes change every time.
void BM_ParseFrameJoiningTailBothAxesChange(benchmark::State &state) {
    StartUp();
    auto low = MakeStreamBursts(0x10);
    auto high = MakeStreamBursts(0x90);
    int turn = 0;
    std::int64_t arrivalUs = 0;
    for (auto _ : state) {
        // The first burst of one stream, the second of the other, in turn: every cut still
        // falls where the tail expects its rest, and the last frame's values change.
        const Burst &burst = (turn % 2 == 0) ? low[0] : high[1];
        ParseFrame(burst.data(), kReceiveMax, arrivalUs += kBurstGapUs);
        ++turn;
    }
    state.SetBytesProcessed(state.iterations() * kReceiveMax);
}
BENCHMARK(BM_ParseFrameJoiningTailBothAxesChange);

// Every burst proves the frame the one before left waiting, which is reported on its own,
// and leaves one of its own: nothing changes to report.
void BM_ParseFrameWaitingFrameUnchanged(benchmark::State &state) {
    StartUp();
    auto burst = MakeWaitingBurst(0x10, 0x10);
    std::int64_t arrivalUs = 0;
    for (auto _ : state) {
        ParseFrame(burst.data(), kReceiveMax, arrivalUs += kBurstGapUs);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * kReceiveMax);
}
BENCHMARK(BM_ParseFrameWaitingFrameUnchanged);

// The same with Y changing: the waiting frame and the burst's last frame each report a
// change of axis 1 (four event writes).
void BM_ParseFrameWaitingFrameChanges(benchmark::State &state) {
    StartUp();
    auto low = MakeWaitingBurst(0x10, 0x60);
    auto high = MakeWaitingBurst(0xE0, 0xA0);
    bool odd = false;
    std::int64_t arrivalUs = 0;
    for (auto _ : state) {
        ParseFrame((odd ? high : low).data(), kReceiveMax, arrivalUs += kBurstGapUs);
        odd = !odd;
    }
    state.SetBytesProcessed(state.iterations() * kReceiveMax);
}
BENCHMARK(BM_ParseFrameWaitingFrameChanges);

} // namespace
