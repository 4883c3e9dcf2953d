// Frame search, the join of cut frames and stick decoding on arbitrary receives. The first
// input byte chooses one of two runs, each from start-up state:
//
// Bursts: a run of bursts, each a gap byte (the time since the burst before, in tenths of
// a millisecond: 0 to 25.5 ms, either side of every join limit), a length byte (taken
// modulo 100, the most one receive holds plus one) and that many bytes. Each burst lies in
// a heap block of exactly its size, so a read past the received bytes is caught. A burst
// of length 0 is the reader's wait seeing the line quiet until then. When every burst came
// soon enough to continue any tail and no silence took a frame, the bursts are one stream:
// parsing them all as a single burst must end in the same frame, tail and stick values.
//
// Frames: a controller's frames on the wire, some of their bytes lost, read by a reader
// that wakes whenever the input says. Each frame is six input bytes: Y, X, the two bytes
// the bridge ignores (never a header or trailer byte), which byte is lost (6 or more:
// none) together with the pause before the frame, and when the reader wakes during it.
// After each receive the reader waits for the next byte as the loop does: a frame left
// waiting for the byte after it is taken by the silence when no byte comes within its
// quiet limit. No value may be reported that none of the frames carries, except where two
// lost bytes lie less than a frame and its proving byte apart.
#include "bridge.h"
#include "uinput_device.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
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
    // A kept tail is at most a frame and starts with a header.
    Check(InRange(gFrameTail.length, 0, kFrameLength));
    Check(gFrameTail.length == 0 || gFrameTail.bytes[0] == kFrameHeader);
}

void ParseCopy(const std::uint8_t *bytes, std::size_t length, std::int64_t arrivalUs) {
    auto exact = std::make_unique<std::uint8_t[]>(length);
    if (length > 0)
        memcpy(exact.get(), bytes, length);
    ParseFrame(length > 0 ? exact.get() : nullptr, static_cast<int>(length), arrivalUs);
}

void RunBursts(const std::uint8_t *data, std::size_t size) {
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
            // A burst that came later than the shortest limit may need a header after a
            // frame it completes.
            oneStream = oneStream &&
                        (stream.empty() || arrivalUs - lastArrivalUs <= JoinLimitUs(kFrameLength));
            lastArrivalUs = arrivalUs;
            stream.insert(stream.end(), data + at, data + at + length);
        }
        if (length > 0) {
            ParseCopy(data + at, length, arrivalUs);
        } else {
            int waiting = gFrameTail.length;
            ParseQuiet(arrivalUs);
            oneStream = oneStream && gFrameTail.length == waiting;
        }
        at += length;
        CheckState();
    }

    if (!oneStream || stream.empty())
        return;
    auto frame = gLastFrame;
    auto tail = gFrameTail;
    auto axes = gAxisNow;
    ResetBridgeTables();
    ParseCopy(stream.data(), stream.size(), 0);
    Check(gLastFrame == frame);
    Check(gFrameTail.length == tail.length);
    Check(memcmp(gFrameTail.bytes.data(), tail.bytes.data(), tail.length) == 0);
    Check(gAxisNow == axes);
}

// The events written to the device, read back from a pipe.
int s_eventsRead = -1;

std::uint8_t IgnoredByte(std::uint8_t byte) {
    return byte >= kFrameTrailer ? static_cast<std::uint8_t>(byte - 2) : byte;
}

struct WireByte {
    std::uint8_t value;
    std::int64_t atUs; // when it came off the wire
};

void RunFrames(const std::uint8_t *data, std::size_t size) {
    constexpr std::size_t kRecord = 6;
    std::vector<WireByte> wire;
    std::vector<std::int64_t> wakeUs;
    std::vector<std::int32_t> valuesX, valuesY;
    std::vector<std::int64_t> lostAt; // positions in the sent stream
    std::int64_t frameStartUs = 0;
    std::int64_t sent = 0;
    for (std::size_t at = 0; at + kRecord <= size; at += kRecord) {
        const std::uint8_t *record = data + at;
        std::uint8_t frame[kFrameLength] = {
            kFrameHeader, IgnoredByte(record[2]), IgnoredByte(record[3]), kFrameTrailer, record[0],
            record[1]};
        valuesX.push_back(std::clamp(ScaleStickX(record[1]), -255, 255));
        valuesY.push_back(std::clamp(ScaleStickY(record[0]), -255, 255));
        int lost = record[4] & 7;
        frameStartUs += (record[4] >> 3) * 1000;
        for (int position = 0; position < kFrameLength; ++position, ++sent) {
            std::int64_t byteUs = frameStartUs + (position + 1) * kByteTimeUs;
            if (position == lost)
                lostAt.push_back(sent);
            else
                wire.push_back({frame[position], byteUs});
        }
        wakeUs.push_back(frameStartUs + record[5] * kGapUnitUs);
        frameStartUs += kFrameLength * kByteTimeUs;
    }
    if (wire.empty())
        return;
    wakeUs.push_back(wire.back().atUs + 1'000'000);
    std::sort(wakeUs.begin(), wakeUs.end());

    // Each wake reads what has come since the last, at most a receive's worth.
    std::size_t next = 0;
    for (std::int64_t wake : wakeUs) {
        while (next < wire.size() && wire[next].atUs <= wake) {
            std::uint8_t burst[kReceiveMax];
            int length = 0;
            while (next < wire.size() && wire[next].atUs <= wake && length < kReceiveMax)
                burst[length++] = wire[next++].value;
            ParseCopy(burst, static_cast<std::size_t>(length), wake);
            CheckState();
            // The wait after the receive: quiet at its limit unless a byte came by then.
            std::int64_t quietUntilUs = 0;
            if (IsFrameWaiting(&quietUntilUs) &&
                (next == wire.size() || wire[next].atUs > quietUntilUs)) {
                ParseQuiet(quietUntilUs);
                CheckState();
            }
        }
    }

    bool closeLosses = false;
    for (std::size_t k = 1; k < lostAt.size(); ++k)
        closeLosses = closeLosses || lostAt[k] - lostAt[k - 1] <= kFrameLength;
    input_event events[2];
    while (read(s_eventsRead, events, sizeof events) == sizeof events) {
        const std::vector<std::int32_t> &values = events[0].code == ABS_X ? valuesX : valuesY;
        bool carried = std::find(values.begin(), values.end(), events[0].value) != values.end();
        Check(carried || closeLosses);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (s_ukeyFd < 0) {
        int ends[2];
        Check(pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0);
        Check(fcntl(ends[1], F_SETPIPE_SZ, 1 << 20) > 0);
        s_eventsRead = ends[0];
        s_ukeyFd = ends[1];
    }
    ResetBridgeTables();
    if (size == 0)
        return 0;
    if (data[0] & 1)
        RunFrames(data + 1, size - 1);
    else
        RunBursts(data + 1, size - 1);
    // Nothing left for the next input.
    input_event drain[64];
    while (read(s_eventsRead, drain, sizeof drain) > 0) {
    }
    return 0;
}
