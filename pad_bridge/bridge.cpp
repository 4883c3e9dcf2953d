#include "bridge.h"

#include "serial_line.h"
#include "uinput_device.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <linux/input.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

std::array<std::uint8_t, kFrameLength> gLastFrame{};
std::array<std::int32_t, kAxisSlots> gAxisNow{};
std::array<std::int32_t, kAxisSlots> gAxisPrev{};
FrameTail gFrameTail{};

namespace {

int PollInput(int fd, int timeoutMs) {
    pollfd port{fd, POLLIN, 0};
    return poll(&port, 1, timeoutMs);
}

void PauseUs(std::int64_t us) {
    usleep(static_cast<useconds_t>(us));
}

} // namespace

std::int64_t (*gClockUs)() = MonotonicUs;
int (*gAwaitInput)(int fd, int timeoutMs) = PollInput;
int (*gReceive)(int fd, unsigned char *buffer, int size) = RecvSerial;
void (*gPauseUs)(std::int64_t us) = PauseUs;

namespace {

constexpr char kPortPath[] = "/dev/ttyS0";
constexpr int kStickScale = 126;
constexpr std::int32_t kDeadZone = 9;
constexpr std::int32_t kJitterBand = 10;
constexpr std::int32_t kJitterStep = 4;
constexpr std::int64_t kPassPauseUs = 14;
constexpr std::int64_t kFailurePauseUs = 1'000'000;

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

// The kept frame holds a real frame once its header is set: start-up zeroes it.
bool HaveFrame() {
    return gLastFrame[kFrameHeaderOffset] == kFrameHeader;
}

enum class Window { kNoFrame, kFrame, kUndecided };

// What the bytes from position on are: a frame, no frame (the scan goes on at the next
// byte), or undecided until more bytes come. A frame with a stick byte 0xFF, or one that
// must show it is no remnant (proofNeeded), is a frame only when a header follows it:
// after a lost byte, the next frame's header completes the five bytes left.
Window WindowAt(const std::uint8_t *bytes, int length, int position, bool proofNeeded) {
    const std::uint8_t *frame = bytes + position;
    int left = length - position;
    if (frame[kFrameHeaderOffset] != kFrameHeader)
        return Window::kNoFrame;
    if (left <= kFrameTrailerOffset)
        return Window::kUndecided;
    if (frame[kFrameTrailerOffset] != kFrameTrailer)
        return Window::kNoFrame;
    if (left < kFrameLength)
        return Window::kUndecided;
    if (!proofNeeded && frame[kAxisYOffset] != kFrameHeader && frame[kAxisXOffset] != kFrameHeader)
        return Window::kFrame;
    if (left == kFrameLength)
        return Window::kUndecided;
    return frame[kFrameLength] == kFrameHeader ? Window::kFrame : Window::kNoFrame;
}

void KeepTail(const std::uint8_t *bytes, int count, std::int64_t arrivalUs, bool afterPause) {
    std::copy_n(bytes, count, gFrameTail.bytes.begin());
    gFrameTail.length = count;
    gFrameTail.arrivalUs = arrivalUs;
    gFrameTail.afterPause = afterPause;
}

void DecodeKeptFrame() {
    gAxisNow[ABS_X] = ScaleStickX(gLastFrame[kAxisXOffset]);
    gAxisNow[ABS_Y] = ScaleStickY(gLastFrame[kAxisYOffset]);
    UpdateAxes();
}

// Scans bytes from position from on and keeps each frame found, the last one winning.
// What is left undecided at the end becomes the tail.
void ScanFrames(const std::uint8_t *bytes, int from, int length, std::int64_t arrivalUs) {
    int i = from;
    while (i < length) {
        Window window = WindowAt(bytes, length, i, false);
        if (window == Window::kUndecided) {
            KeepTail(bytes + i, length - i, arrivalUs, false);
            return;
        }
        if (window == Window::kFrame) {
            memcpy(gLastFrame.data(), bytes + i, kFrameLength);
            i += kFrameLength;
        } else {
            ++i;
        }
    }
}

// True when the burst of length bytes that arrived at arrivalUs may have come after a
// pause: longer than the rest of the tail's frame takes on the wire. A burst's bytes came
// at most one a byte time, so its first byte was there (length - 1) byte times before
// the read returned: a reader scheduled late, or a FIFO that held bytes, still joins.
bool IsPauseAfter(const FrameTail &tail, int length, std::int64_t arrivalUs) {
    std::int64_t gapUs = arrivalUs - (length - 1) * kByteTimeUs - tail.arrivalUs;
    return tail.afterPause || gapUs > JoinLimitUs(tail.length) || arrivalUs < tail.arrivalUs;
}

// Scans the frames that start in the tail, with the burst's first bytes after it.
// Returns the burst position where the scan goes on; a burst too short to decide the
// tail's frame joins it and is kept as the new tail (the burst is then used up). A
// waiting frame that the burst proves is reported at once.
int ScanAcrossTail(const FrameTail &tail, const std::uint8_t *bytes, int length,
                   std::int64_t arrivalUs) {
    // A window that starts in the tail is decided by at most a frame's bytes after it.
    std::array<std::uint8_t, 2 * kFrameLength> joined{};
    int taken = std::min(length, kFrameLength);
    std::copy_n(tail.bytes.begin(), tail.length, joined.begin());
    std::copy_n(bytes, taken, joined.begin() + tail.length);
    int joinedLength = tail.length + taken;
    bool afterPause = IsPauseAfter(tail, length, arrivalUs);
    int i = 0;
    while (i < tail.length) {
        Window window = WindowAt(joined.data(), joinedLength, i, afterPause);
        if (window == Window::kUndecided) {
            KeepTail(joined.data() + i, joinedLength - i, arrivalUs, afterPause);
            return length;
        }
        if (window == Window::kFrame) {
            memcpy(gLastFrame.data(), joined.data() + i, kFrameLength);
            // Complete before this burst: its own report, which the burst's frames cannot
            // hide.
            if (i + kFrameLength <= tail.length)
                DecodeKeptFrame();
            i += kFrameLength;
        } else {
            ++i;
        }
    }
    return i - tail.length;
}

// While a frame waits for the byte after it, waits for input no longer than its quiet
// limit. Bytes waiting in the tty buffer make the port readable at once, so a wait that
// sees none means the line was quiet, however late this reader runs. A port that cannot
// be watched waits in the receive instead.
void AwaitQuiet(int portFd) {
    std::int64_t quietUntilUs = 0;
    if (portFd < 0 || !IsFrameWaiting(&quietUntilUs))
        return;
    std::int64_t leftUs = std::clamp<std::int64_t>(quietUntilUs - gClockUs(), 0, kQuietLimitUs);
    // Rounded up: poll waits in whole milliseconds.
    if (gAwaitInput(portFd, static_cast<int>((leftUs + 999) / 1000)) == 0)
        ParseQuiet(gClockUs());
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

bool IsFrameWaiting(std::int64_t *quietUntilUs) {
    if (gFrameTail.length != kFrameLength)
        return false;
    *quietUntilUs = gFrameTail.arrivalUs + kQuietLimitUs;
    return true;
}

void ParseQuiet(std::int64_t quietUntilUs) {
    std::int64_t limitUs = 0;
    if (!IsFrameWaiting(&limitUs) || quietUntilUs < limitUs)
        return;
    std::copy(gFrameTail.bytes.begin(), gFrameTail.bytes.end(), gLastFrame.begin());
    gFrameTail = FrameTail{};
    DecodeKeptFrame();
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
    // The kept tail is used up by this burst: decided by it, or joined to it.
    FrameTail tail = gFrameTail;
    gFrameTail = FrameTail{};
    int from = tail.length > 0 ? ScanAcrossTail(tail, bytes, length, arrivalUs) : 0;
    ScanFrames(bytes, from, length, arrivalUs);
    // Every burst after the first frame decodes the kept frame, found anew or not; an
    // unchanged frame reports nothing.
    if (HaveFrame())
        DecodeKeptFrame();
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
    AwaitQuiet(portFd);
    std::array<std::uint8_t, kReceiveBufferSize> buffer{};
    std::int64_t receiveStartUs = gClockUs();
    int received = gReceive(portFd, buffer.data(), kReceiveMax);
    // The receive returns as soon as bytes are waiting: its end is when the burst arrived.
    std::int64_t arrivalUs = gClockUs();
    if (received < 1) {
        printf("cannot receive data\n");
        // A time-out has already waited; a failure that came at once would otherwise
        // repeat as fast as the line can fail it.
        if (arrivalUs - receiveStartUs < std::int64_t{kImmediateFailureMs} * 1000)
            gPauseUs(kFailurePauseUs);
    } else {
        buffer[received] = 0;
        std::uint32_t nowMs = NowMs();
        if (IsDumpDue(nowMs, lastDumpMs)) {
            DumpHex(buffer.data(), received);
            lastDumpMs = nowMs;
        }
        ParseFrame(buffer.data(), received, arrivalUs);
    }
    gPauseUs(kPassPauseUs);
}

void BridgeRun(int portFd) {
    std::uint32_t lastDumpMs = 0;
    for (;;)
        BridgeStep(portFd, lastDumpMs);
}
