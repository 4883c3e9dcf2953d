#include "bridge.h"

#include "serial_line.h"
#include "uinput_device.h"

#include <cstdio>
#include <cstring>
#include <linux/input.h>
#include <sys/time.h>
#include <unistd.h>

std::array<std::uint8_t, kFrameLength> gLastFrame{};
std::array<std::int32_t, kAxisSlots> gAxisNow{};
std::array<std::int32_t, kAxisSlots> gAxisPrev{};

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

void ParseFrame(const std::uint8_t *bytes, int length) {
    if (bytes == nullptr || length < kFrameLength)
        return;
    for (int i = 0; i + kFrameLength <= length;) {
        if (IsFrameAt(bytes, i)) {
            memcpy(gLastFrame.data(), bytes + i, kFrameLength);
            i += kFrameLength;
        } else {
            ++i;
        }
    }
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

bool IsDumpDue(std::uint32_t nowMs, std::uint32_t lastDumpMs) {
    return static_cast<std::uint32_t>(nowMs - lastDumpMs) > kDumpIntervalMs;
}

int BridgeStart() {
    pk_create_ukey();
    gLastFrame.fill(0);
    gAxisNow.fill(0);
    gAxisPrev.fill(0);
    int portFd = OpenSerial(kPortPath);
    InitSerial(portFd, 9600, 0, 8, 1, 'N');
    return portFd;
}

void BridgeStep(int portFd, std::uint32_t &lastDumpMs) {
    std::array<std::uint8_t, kReceiveBufferSize> buffer{};
    std::uint32_t receiveStartMs = NowMs();
    int received = RecvSerial(portFd, buffer.data(), kReceiveMax);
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
        ParseFrame(buffer.data(), received);
    }
    usleep(kPassPauseUs);
}

void BridgeRun(int portFd) {
    std::uint32_t lastDumpMs = 0;
    for (;;)
        BridgeStep(portFd, lastDumpMs);
}
