#include "uinput_device.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <unistd.h>

static_assert(sizeof(uinput_user_dev) == 1116);
#if defined(__arm__)
// The device's 32-bit ABI.
static_assert(sizeof(input_event) == 16);
static_assert(UI_SET_EVBIT == 0x40045564);
static_assert(UI_SET_KEYBIT == 0x40045565);
static_assert(UI_SET_ABSBIT == 0x40045567);
static_assert(UI_SET_MSCBIT == 0x40045568);
static_assert(UI_DEV_CREATE == 0x5501);
#endif

int s_ukeyFd = -1;

namespace {

constexpr char kUinputPath[] = "/dev/uinput";
constexpr char kDeviceName[] = "uinput-gikey";
constexpr int kKeyCodeCount = 256;
constexpr int kEventTypes[] = {EV_SYN, EV_KEY, EV_ABS, EV_MSC};
constexpr int kAxes[] = {ABS_X, ABS_Y};

void LogFailure(const char *operation, int number) {
    printf("%s:%d\n", operation, number);
}

void DeclareCapabilities(int fd) {
    for (int type : kEventTypes)
        ioctl(fd, UI_SET_EVBIT, type);
    for (int key = 0; key < kKeyCodeCount; ++key)
        ioctl(fd, UI_SET_KEYBIT, key);
    ioctl(fd, UI_SET_MSCBIT, MSC_SERIAL);
    ioctl(fd, UI_SET_ABSBIT, ABS_X);
    ioctl(fd, UI_SET_ABSBIT, ABS_Y);
}

void StampNow(input_event &event) {
    timeval now{};
    gettimeofday(&now, nullptr);
    event.input_event_sec = now.tv_sec;
    event.input_event_usec = now.tv_usec;
}

int ClampAxis(int value) {
    if (value > kAxisMax)
        return kAxisMax;
    if (value < kAxisMin)
        return kAxisMin;
    return value;
}

} // namespace

void pk_create_ukey() {
    s_ukeyFd = open(kUinputPath, O_RDWR | O_NONBLOCK);
    if (s_ukeyFd < 0) {
        LogFailure(__func__, 40);
        return;
    }

    uinput_user_dev description;
    memset(&description, 0, sizeof description);
    memcpy(description.name, kDeviceName, sizeof kDeviceName);
    description.id.bustype = BUS_VIRTUAL;
    description.id.vendor = 0;
    description.id.product = 0;
    description.id.version = 1;

    DeclareCapabilities(s_ukeyFd);

    for (int axis : kAxes) {
        description.absmax[axis] = kAxisMax;
        description.absmin[axis] = kAxisMin;
    }

    if (write(s_ukeyFd, &description, sizeof description) < 0) {
        LogFailure(__func__, 70);
        return;
    }
    if (ioctl(s_ukeyFd, UI_DEV_CREATE) < 0) {
        LogFailure(__func__, 76);
        close(s_ukeyFd);
        s_ukeyFd = -1;
    }
}

void pk_report_abs(int type, int code, int value) {
    input_event event;
    memset(&event, 0, sizeof event);
    StampNow(event);
    event.type = static_cast<__u16>(type);
    event.code = static_cast<__u16>(code);
    event.value = ClampAxis(value);
    if (write(s_ukeyFd, &event, sizeof event) < 0) {
        LogFailure(__func__, 138);
        return;
    }

    StampNow(event);
    event.type = EV_SYN;
    event.code = SYN_REPORT;
    event.value = 0;
    if (write(s_ukeyFd, &event, sizeof event) < 0)
        LogFailure(__func__, 148);
}
