#include "bridge.h"

#include "serial_line.h"
#include "uinput_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/input.h>
#include <sys/time.h>
#include <unistd.h>

std::array<std::uint8_t, kFrameLength> gLastFrame{};
std::array<std::int32_t, kAxisSlots> gAxisNow{};
std::array<std::int32_t, kAxisSlots> gAxisPrev{};
FrameTail gFrameTail{};

namespace {

constexpr char kPortPath[] = "/dev/ttyS0";
constexpr int kStickScale = 126;
constexpr std::int32_t kDeadZone = 9;
constexpr std::int32_t kJitterBand = 10;
constexpr std::int32_t kJitterStep = 4;
constexpr useconds_t kPassPauseUs = 14;
constexpr unsigned kFailurePauseSeconds = 1;

struct StickScale {
    int centre;
    int divisorBelow;
    int divisorAbove;
};

constexpr StickScale kStickX{128, 62, 54};
constexpr StickScale kStickY{147, 69, 53};

std::int32_t ScaleStick(std::uint8_t raw, const StickScale &scale) {
    int offset = raw - scale.centre;
    std::int32_t value = 0;
    if (offset > 0)
        value = offset * kStickScale / scale.divisorAbove;
    else if (offset < 0)
        value = offset * kStickScale / scale.divisorBelow;
    if (value >= -kDeadZone && value <= kDeadZone)
        value = 0;
    return value;
}

bool IsFrameAt(const std::uint8_t *bytes, int position) {
    return bytes[position + kFrameHeaderOffset] == kFrameHeader &&
           bytes[position + kFrameTrailerOffset] == kFrameTrailer;
}

// The kept frame holds a real frame once its header is set: start-up zeroes it.
bool HaveFrame() {
    return gLastFrame[kFrameHeaderOffset] == kFrameHeader;
}

// Scans bytes from position from on and keeps each complete frame found, the last one
// winning. Returns where the scan stopped: fewer than a frame's bytes are left there.
int ScanFrames(const std::uint8_t *bytes, int from, int length) {
    int i = from;
    while (i + kFrameLength <= length) {
        if (IsFrameAt(bytes, i)) {
            memcpy(gLastFrame.data(), bytes + i, kFrameLength);
            i += kFrameLength;
        } else {
            ++i;
        }
    }
    return i;
}

// Keeps the bytes left over after a scan, from their first header on: only there can
// the next burst complete a frame.
void KeepTail(const std::uint8_t *bytes, int count, std::int64_t arrivalUs) {
    const std::uint8_t *header = std::find(bytes, bytes + count, kFrameHeader);
    gFrameTail.length = static_cast<int>(bytes + count - header);
    std::copy(header, bytes + count, gFrameTail.bytes.begin());
    gFrameTail.arrivalUs = arrivalUs;
}

bool ContinuesTail(const FrameTail &tail, std::int64_t arrivalUs) {
    std::int64_t gapUs = arrivalUs - tail.arrivalUs;
    return tail.length > 0 && gapUs >= 0 && gapUs <= JoinLimitUs(tail.length);
}

// Scans the frames that start in the tail, with the burst's first bytes after it.
// Returns the burst position where the scan goes on; a burst too short to complete the
// tail's frame joins it and is kept as the new tail (the burst is then used up).
int ScanAcrossTail(const FrameTail &tail, const std::uint8_t *bytes, int length,
                   std::int64_t arrivalUs) {
    std::array<std::uint8_t, 2 * (kFrameLength - 1)> joined{};
    int taken = std::min(length, kFrameLength - 1);
    std::copy_n(tail.bytes.begin(), tail.length, joined.begin());
    std::copy_n(bytes, taken, joined.begin() + tail.length);
    int joinedLength = tail.length + taken;
    for (int i = 0; i < tail.length; ++i) {
        if (i + kFrameLength > joinedLength) {
            KeepTail(joined.data() + i, joinedLength - i, arrivalUs);
            return length;
        }
        if (IsFrameAt(joined.data(), i)) {
            memcpy(gLastFrame.data(), joined.data() + i, kFrameLength);
            return i + kFrameLength - tail.length;
        }
    }
    return 0;
}

bool InJitterBand(std::int32_t value) {
    return value >= -kJitterBand && value <= kJitterBand;
}

} // namespace

std::int32_t ScaleStickX(std::uint8_t raw) {
    return ScaleStick(raw, kStickX);
}

std::int32_t ScaleStickY(std::uint8_t raw) {
    return ScaleStick(raw, kStickY);
}

bool IsStickJitter(std::int32_t current, std::int32_t previous) {
    std::int32_t change = current - previous;
    return InJitterBand(current) && InJitterBand(previous) && change >= -kJitterStep &&
           change <= kJitterStep;
}

void UpdateAxes() {
    for (int code = 0; code < kAxisSlots; ++code) {
        std::int32_t current = gAxisNow[code];
        if (current != gAxisPrev[code] && !IsStickJitter(current, gAxisPrev[code]))
            pk_report_abs(EV_ABS, code, current);
        gAxisPrev[code] = current;
    }
}

void ResetBridgeTables() {
    gLastFrame.fill(0);
    gAxisNow.fill(0);
    gAxisPrev.fill(0);
    gFrameTail = FrameTail{};
}

void ParseFrame(const std::uint8_t *bytes, int length, std::int64_t arrivalUs) {
    if (bytes == nullptr || length < 1)
        return;
    // The kept tail is used up by this burst, joined to it or dropped as too old.
    FrameTail tail = gFrameTail;
    gFrameTail = FrameTail{};
    int from = ContinuesTail(tail, arrivalUs) ? ScanAcrossTail(tail, bytes, length, arrivalUs) : 0;
    int stop = ScanFrames(bytes, from, length);
    if (stop < length)
        KeepTail(bytes + stop, length - stop, arrivalUs);
    // Every burst after the first frame decodes the kept frame, found anew or not; an
    // unchanged frame reports nothing.
    if (!HaveFrame())
        return;
    gAxisNow[ABS_X] = ScaleStickX(gLastFrame[kAxisXOffset]);
    gAxisNow[ABS_Y] = ScaleStickY(gLastFrame[kAxisYOffset]);
    UpdateAxes();
}

std::uint32_t NowMs() {
    timeval now{};
    gettimeofday(&now, nullptr);
    return static_cast<std::uint32_t>(now.tv_sec) * 1000u +
           static_cast<std::uint32_t>(now.tv_usec / 1000);
}

std::int64_t MonotonicUs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

bool IsDumpDue(std::uint32_t nowMs, std::uint32_t lastDumpMs) {
    return static_cast<std::uint32_t>(nowMs - lastDumpMs) > kDumpIntervalMs;
}

int BridgeStart() {
    pk_create_ukey();
    ResetBridgeTables();
    int portFd = OpenSerial(kPortPath);
    InitSerial(portFd, kLineBaud, 0, 8, 1, 'N');
    return portFd;
}

void BridgeStep(int portFd, std::uint32_t &lastDumpMs) {
    std::array<std::uint8_t, kReceiveBufferSize> buffer{};
    std::uint32_t receiveStartMs = NowMs();
    int received = RecvSerial(portFd, buffer.data(), kReceiveMax);
    // The receive returns as soon as bytes are waiting: its end is when the burst arrived.
    std::int64_t arrivalUs = MonotonicUs();
    if (received < 1) {
        printf("cannot receive data\n");
        // A time-out has already waited; a failure that came at once would otherwise
        // repeat as fast as the line can fail it.
        if (static_cast<std::uint32_t>(NowMs() - receiveStartMs) < kImmediateFailureMs)
            sleep(kFailurePauseSeconds);
    } else {
        buffer[received] = 0;
        std::uint32_t nowMs = NowMs();
        if (IsDumpDue(nowMs, lastDumpMs)) {
            DumpHex(buffer.data(), received);
            lastDumpMs = nowMs;
        }
        ParseFrame(buffer.data(), received, arrivalUs);
    }
    usleep(kPassPauseUs);
}

void BridgeRun(int portFd) {
    std::uint32_t lastDumpMs = 0;
    for (;;)
        BridgeStep(portFd, lastDumpMs);
}
