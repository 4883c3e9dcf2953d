// Frame search and stick decoding on arbitrary receives. The input is a run of bursts,
// each a length byte (taken modulo 100, the most one receive holds plus one) followed by
// that many bytes; every input starts from start-up state. Each burst lies in a heap
// block of exactly its size, so a read past the received bytes is caught.
#include "bridge.h"
#include "uinput_device.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace {

void Check(bool holds) {
    if (!holds)
        __builtin_trap();
}

bool InRange(std::int32_t value, std::int32_t low, std::int32_t high) {
    return value >= low && value <= high;
}

void CheckState() {
    // The kept frame is either start-up zeros or a real frame.
    bool zeros = true;
    for (std::uint8_t byte : gLastFrame)
        zeros = zeros && byte == 0;
    Check(zeros || (gLastFrame[kFrameHeaderOffset] == kFrameHeader &&
                    gLastFrame[kFrameTrailerOffset] == kFrameTrailer));
    Check(InRange(gAxisNow[0], -260, 296));
    Check(InRange(gAxisNow[1], -268, 256));
    for (int slot = 2; slot < kAxisSlots; ++slot)
        Check(gAxisNow[slot] == 0);
    Check(gAxisPrev == gAxisNow);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (s_ukeyFd < 0)
        s_ukeyFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    gLastFrame.fill(0);
    gAxisNow.fill(0);
    gAxisPrev.fill(0);

    std::size_t at = 0;
    while (at < size) {
        std::size_t length = data[at++] % (kReceiveMax + 1);
        if (length > size - at)
            length = size - at;
        auto burst = std::make_unique<std::uint8_t[]>(length);
        if (length > 0)
            memcpy(burst.get(), data + at, length);
        at += length;
        ParseFrame(length > 0 ? burst.get() : nullptr, static_cast<int>(length));
        CheckState();
    }
    return 0;
}
