// The bridge: controller frames from the serial line become stick events of the virtual
// input device.
#pragma once

#include <array>
#include <cstdint>

// A report frame: 0xFF at offset 0, 0xFE at offset 3, the raw stick bytes of ABS_Y at
// offset 4 and of ABS_X at offset 5.
inline constexpr int kFrameLength = 6;
inline constexpr int kFrameHeaderOffset = 0;
inline constexpr int kFrameTrailerOffset = 3;
inline constexpr int kAxisYOffset = 4;
inline constexpr int kAxisXOffset = 5;
inline constexpr std::uint8_t kFrameHeader = 0xFF;
inline constexpr std::uint8_t kFrameTrailer = 0xFE;

inline constexpr int kAxisSlots = 16;
// Largest burst one receive takes; the buffer holds one byte more for the closing zero.
inline constexpr int kReceiveMax = 99;
inline constexpr int kReceiveBufferSize = kReceiveMax + 1;
// Milliseconds that must have passed since the last hex dump before the next one.
inline constexpr std::uint32_t kDumpIntervalMs = 1000;
// A failed receive that returns sooner than this is an immediate failure (end of file or
// a read error, as a hung-up line gives) and is followed by a pause of one second.
inline constexpr std::uint32_t kImmediateFailureMs = 1000;

// The controller sends a frame's bytes back to back at 9600 baud, 8N1: ten bits a byte,
// 1041.7 microseconds, rounded up.
inline constexpr int kLineBaud = 9600;
inline constexpr std::int64_t kByteTimeUs = (10 * 1'000'000 + kLineBaud - 1) / kLineBaud;
// A FIFO UART (the 16550A) passes on fewer bytes than its trigger level only once the line
// has been quiet for four character times; a UART that interrupts for every byte (the
// PL011 as the kernel drives it here) passes each on at once.
inline constexpr std::int64_t kUartTimeoutUs = 4 * kByteTimeUs;
// How late the bridge, at normal priority on the device's one loaded CPU, may run after its
// bytes arrived: one period of the kernel's fair scheduler on one CPU (6 ms: every
// runnable task runs once in it, up to 8 of them), plus 4 ms for the interrupt and
// non-preemptible kernel work that a kernel without real-time preemption runs before any
// task. Later readers lose no value: the proof rules below then decide.
inline constexpr std::int64_t kSchedulerPeriodUs = 6000;
inline constexpr std::int64_t kKernelLatencyUs = 4000;
inline constexpr std::int64_t kSchedulingMarginUs = kSchedulerPeriodUs + kKernelLatencyUs;

// How long after a burst that ended with tailLength bytes of a frame (1 to 6) the next
// burst's first byte may have come and still be taken as the rest without further proof:
// the wire time of the missing bytes, the UART's time-out, and the reader's lateness.
constexpr std::int64_t JoinLimitUs(int tailLength) {
    return (kFrameLength - tailLength) * kByteTimeUs + kUartTimeoutUs + kSchedulingMarginUs;
}

// What the last burst left undecided, from a header on, and when that burst arrived: the
// start of a frame (1 to 5 bytes), or a whole frame waiting for the byte after it (6).
// When a byte is lost on the wire, the five bytes left of its frame and the next frame's
// header look like a frame whose stick byte is 0xFF: such a frame is taken only when the
// byte after it is a header too, or when no byte comes (kQuietLimitUs). The same proof is asked of
// a frame completed across a pause longer than the join limit (afterPause), which a reader
// scheduled late sees as well as a line that fell quiet.
struct FrameTail {
    std::array<std::uint8_t, kFrameLength> bytes;
    int length;
    std::int64_t arrivalUs;
    bool afterPause;
};

// A whole frame waiting for the byte after it is also taken when the line stays quiet
// for that one byte's join limit, from when the burst that ended the frame arrived: a
// remnant completed by the next frame's header is followed by that frame's next byte
// within a byte time, a real frame by silence or the next frame's header.
inline constexpr std::int64_t kQuietLimitUs = JoinLimitUs(kFrameLength - 1);

// The most recent frame found; all zero until the first frame arrives.
extern std::array<std::uint8_t, kFrameLength> gLastFrame;
// Stick values by absolute-axis code: from the latest burst, and from the one before.
extern std::array<std::int32_t, kAxisSlots> gAxisNow;
extern std::array<std::int32_t, kAxisSlots> gAxisPrev;
extern FrameTail gFrameTail;

// Back to start-up state: no frame, no tail, all stick values 0.
void ResetBridgeTables();

// Finds the last frame in the burst that arrived at arrivalUs (MonotonicUs), joined to
// the tail kept from the burst before, decodes its sticks into gAxisNow and reports the
// changes. A frame kept waiting for the byte after it is reported on its own once that
// byte proves it, before the burst's own frames. Keeps the burst's undecided tail.
// Nothing is decoded before the first frame was ever found.
void ParseFrame(const std::uint8_t *bytes, int length, std::int64_t arrivalUs);

// True when the kept tail is a whole frame waiting for the byte after it; *quietUntilUs
// is then the MonotonicUs by which the line must have stayed quiet to take it without.
bool IsFrameWaiting(std::int64_t *quietUntilUs);

// Nothing arrived after the last burst until quietUntilUs: a waiting frame whose quiet
// limit has passed is taken and reported on its own.
void ParseQuiet(std::int64_t quietUntilUs);

std::int32_t ScaleStickX(std::uint8_t raw);
std::int32_t ScaleStickY(std::uint8_t raw);
bool IsStickJitter(std::int32_t current, std::int32_t previous);

// Reports every slot of gAxisNow that changed by more than jitter, lowest code first, then
// copies gAxisNow into gAxisPrev.
void UpdateAxes();

// Time of day in milliseconds, in 32 bits that wrap; only differences are meaningful.
std::uint32_t NowMs();

// The monotonic clock in microseconds: when a burst arrived, unaffected by changes of the
// time of day.
std::int64_t MonotonicUs();

// What the loop waits and reads with, replaceable so that tests drive the loop on a line
// and a clock of their own: the monotonic clock (MonotonicUs), the wait of at most
// timeoutMs for input on the port (poll: 1 when input is waiting, 0 after the wait), the
// receive (RecvSerial) and the pause (usleep).
extern std::int64_t (*gClockUs)();
extern int (*gAwaitInput)(int fd, int timeoutMs);
extern int (*gReceive)(int fd, unsigned char *buffer, int size);
extern void (*gPauseUs)(std::int64_t us);

// True when a burst received at nowMs is to be dumped, the last dump being at lastDumpMs.
bool IsDumpDue(std::uint32_t nowMs, std::uint32_t lastDumpMs);

// Start-up: creates the device, resets the frame and axis tables, opens and sets up
// "/dev/ttyS0". Returns the port descriptor, -1 when it could not be opened.
int BridgeStart();

// One pass of the loop: wait for the quiet that takes a waiting frame, receive a burst,
// dump it when due, decode it, pause.
void BridgeStep(int portFd, std::uint32_t &lastDumpMs);

// The loop, for ever.
[[noreturn]] void BridgeRun(int portFd);
