// Frame search, the join of cut frames and stick decoding on arbitrary receives. The input
// is a run of bursts, each a gap byte (the time since the burst before, in tenths of a
// millisecond: 0 to 25.5 ms, either side of every join limit), a length byte (taken modulo
// 100, the most one receive holds plus one) and that many bytes; every input starts from
// start-up state. Each burst lies in a heap block of exactly its size, so a read past the
// received bytes is caught. When every burst came soon enough to continue any tail, the
// bursts are one stream: parsing them all as a single burst must end in the same frame,
// tail and stick values.
#include "bridge.h"
#include "uinput_device.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::int64_t kGapUnitUs = 100;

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
    // A kept tail is shorter than a frame and starts with a header.
    Check(InRange(gFrameTail.length, 0, kFrameLength - 1));
    Check(gFrameTail.length == 0 || gFrameTail.bytes[0] == kFrameHeader);
}

void ParseCopy(const std::uint8_t *bytes, std::size_t length, std::int64_t arrivalUs) {
    auto exact = std::make_unique<std::uint8_t[]>(length);
    if (length > 0)
        memcpy(exact.get(), bytes, length);
    ParseFrame(length > 0 ? exact.get() : nullptr, static_cast<int>(length), arrivalUs);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (s_ukeyFd < 0)
        s_ukeyFd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ResetBridgeTables();

    std::vector<std::uint8_t> stream;
    bool oneStream = true;
    std::int64_t arrivalUs = 0, lastArrivalUs = 0;
    std::size_t at = 0;
    while (at + 1 < size) {
        arrivalUs += data[at++] * kGapUnitUs;
        std::size_t length = data[at++] % (kReceiveMax + 1);
        if (length > size - at)
            length = size - at;
        if (length > 0) {
            // A burst that came later than the shortest limit may have dropped a tail.
            oneStream =
                oneStream && (stream.empty() || arrivalUs - lastArrivalUs <= JoinLimitUs(5));
            lastArrivalUs = arrivalUs;
            stream.insert(stream.end(), data + at, data + at + length);
        }
        ParseCopy(data + at, length, arrivalUs);
        at += length;
        CheckState();
    }

    if (!oneStream || stream.empty())
        return 0;
    auto frame = gLastFrame;
    auto tail = gFrameTail;
    auto axes = gAxisNow;
    ResetBridgeTables();
    ParseCopy(stream.data(), stream.size(), 0);
    Check(gLastFrame == frame);
    Check(gFrameTail.length == tail.length);
    Check(memcmp(gFrameTail.bytes.data(), tail.bytes.data(), tail.length) == 0);
    Check(gAxisNow == axes);
    return 0;
}
