// A uinput keyboard driven from standard input, one command a line:
// "press CODE", "release CODE", "tap CODE" (press then release), "sleep MS".
// It prints "ready" once the keyboard exists and keeps it until input ends.
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

int create_keyboard() {
    int fd = open("/dev/uinput", O_WRONLY);
    if (fd < 0) {
        std::perror("/dev/uinput");
        return -1;
    }
    ioctl(fd, UI_SET_EVBIT, EV_KEY);
    ioctl(fd, UI_SET_EVBIT, EV_SYN);
    for (int code = 1; code < 128; ++code)
        ioctl(fd, UI_SET_KEYBIT, code);
    uinput_user_dev dev{};
    std::snprintf(dev.name, sizeof(dev.name), "probe-keyboard");
    dev.id.bustype = BUS_VIRTUAL;
    if (write(fd, &dev, sizeof(dev)) != static_cast<ssize_t>(sizeof(dev)) ||
        ioctl(fd, UI_DEV_CREATE) < 0) {
        std::perror("uinput keyboard");
        close(fd);
        return -1;
    }
    return fd;
}

void send(int fd, int type, int code, int value) {
    input_event event{};
    event.type = static_cast<__u16>(type);
    event.code = static_cast<__u16>(code);
    event.value = value;
    if (write(fd, &event, sizeof(event)) != static_cast<ssize_t>(sizeof(event))) {
        std::perror("uinput write");
    }
}

void key(int fd, int code, int value) {
    send(fd, EV_KEY, code, value);
    send(fd, EV_SYN, SYN_REPORT, 0);
}

} // namespace

int main() {
    int fd = create_keyboard();
    if (fd < 0)
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    char line[128];
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
        char word[32] = {};
        int number = 0;
        if (std::sscanf(line, "%31s %d", word, &number) != 2)
            continue;
        if (std::strcmp(word, "press") == 0)
            key(fd, number, 1);
        if (std::strcmp(word, "release") == 0)
            key(fd, number, 0);
        if (std::strcmp(word, "tap") == 0) {
            key(fd, number, 1);
            usleep(50000);
            key(fd, number, 0);
        }
        if (std::strcmp(word, "sleep") == 0)
            usleep(static_cast<useconds_t>(number) * 1000);
        std::printf("done %s %d\n", word, number);
        std::fflush(stdout);
    }
    usleep(200000);
    close(fd);
    return 0;
}
