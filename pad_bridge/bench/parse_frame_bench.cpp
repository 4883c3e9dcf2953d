// Cost of decoding one full receive: a 99-byte burst of back-to-back frames, the events
// going to /dev/null.
#include "bridge.h"
#include "uinput_device.h"

#include <array>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

// 16 frames and the first 3 bytes of a 17th; the stick bytes vary from frame to frame.
std::array<std::uint8_t, kReceiveMax> MakeBurst(std::uint8_t stickBase) {
    std::array<std::uint8_t, kReceiveMax> burst{};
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

void StartUp() {
    if (s_ukeyFd < 0)
        s_ukeyFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    gLastFrame.fill(0);
    gAxisNow.fill(0);
    gAxisPrev.fill(0);
}

// The same burst again and again: the search and decoding, nothing changes to report.
void BM_ParseFrameUnchanged(benchmark::State &state) {
    StartUp();
    auto burst = MakeBurst(0x10);
    for (auto _ : state) {
        ParseFrame(burst.data(), kReceiveMax);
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
    for (auto _ : state) {
        ParseFrame((odd ? second : first).data(), kReceiveMax);
        odd = !odd;
    }
    state.SetBytesProcessed(state.iterations() * kReceiveMax);
}
BENCHMARK(BM_ParseFrameBothAxesChange);

} // namespace
