// Reads an input device as any program on the device would: finds the event node by
// its name, prints its identity and declared capabilities, then prints every event
// it reads until no event has come for IDLE_MS (the first one may take WAIT_MS, the
// time it also waits for the device to appear). With ECHO, every event line but the
// synchronisations also goes to that file (a serial line, say, so that the far end sees
// what a reader saw), never blocking: a line the file cannot take at once is left out.
#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int kBitsPerLong = 8 * sizeof(unsigned long);

bool test_bit(const unsigned long *bits, int n) {
    return (bits[n / kBitsPerLong] >> (n % kBitsPerLong)) & 1UL;
}

// Opens the first /dev/input/event* node whose name is `name`; -1 if none.
int open_by_name(const char *name) {
    DIR *dir = opendir("/dev/input");
    if (dir == nullptr)
        return -1;
    int found = -1;
    while (dirent *entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "event", 5) != 0)
            continue;
        std::string path = std::string("/dev/input/") + entry->d_name;
        int fd = open(path.c_str(), O_RDONLY);
        if (fd < 0)
            continue;
        std::array<char, 256> dev_name{};
        if (ioctl(fd, EVIOCGNAME(dev_name.size() - 1), dev_name.data()) >= 0 &&
            std::strcmp(dev_name.data(), name) == 0) {
            std::printf("node %s\n", path.c_str());
            found = fd;
            break;
        }
        close(fd);
    }
    closedir(dir);
    return found;
}

// Prints the set bits of one capability bitmap as "label: n1 n2 ..." and their count.
void print_bits(int fd, int type, int max, const char *label) {
    std::array<unsigned long, (KEY_MAX + kBitsPerLong) / kBitsPerLong> bits{};
    if (ioctl(fd, EVIOCGBIT(type, sizeof(bits)), bits.data()) < 0) {
        std::printf("%s: error %s\n", label, std::strerror(errno));
        return;
    }
    int count = 0;
    int first = -1;
    int last = -1;
    for (int n = 0; n <= max; ++n) {
        if (!test_bit(bits.data(), n))
            continue;
        if (first < 0)
            first = n;
        last = n;
        ++count;
    }
    std::printf("%s: count %d first %d last %d\n", label, count, first, last);
}

void print_identity(int fd) {
    std::array<char, 256> name{};
    ioctl(fd, EVIOCGNAME(name.size() - 1), name.data());
    std::printf("name %s\n", name.data());
    input_id id{};
    ioctl(fd, EVIOCGID, &id);
    std::printf("id bus %d vendor %d product %d version %d\n", id.bustype, id.vendor, id.product,
                id.version);
    std::array<unsigned long, 1> ev_bits{};
    ioctl(fd, EVIOCGBIT(0, sizeof(ev_bits)), ev_bits.data());
    std::printf("ev bits 0x%lx\n", ev_bits[0]);
    print_bits(fd, EV_KEY, KEY_MAX, "keys");
    print_bits(fd, EV_MSC, MSC_MAX, "msc");
    print_bits(fd, EV_ABS, ABS_MAX, "abs");
    for (int axis = ABS_X; axis <= ABS_Y; ++axis) {
        input_absinfo info{};
        if (ioctl(fd, EVIOCGABS(axis), &info) < 0) {
            std::printf("absinfo %d error %s\n", axis, std::strerror(errno));
            continue;
        }
        std::printf("absinfo %d min %d max %d fuzz %d flat %d value %d\n", axis, info.minimum,
                    info.maximum, info.fuzz, info.flat, info.value);
    }
}

// Prints "event type code value" for each event until `idle_ms` pass without one; the
// first event may take up to `first_ms`. Echoes the lines of value events to `echo_fd`
// when it is 0 or more.
void read_events(int fd, int first_ms, int idle_ms, int echo_fd) {
    std::printf("ready\n");
    std::fflush(stdout);
    pollfd watch{fd, POLLIN, 0};
    for (int timeout = first_ms; poll(&watch, 1, timeout) > 0; timeout = idle_ms) {
        input_event event{};
        if (read(fd, &event, sizeof(event)) != static_cast<ssize_t>(sizeof(event)))
            break;
        std::array<char, 64> line{};
        int length = std::snprintf(line.data(), line.size(), "event %d %d %d\n", event.type,
                                   event.code, event.value);
        std::fputs(line.data(), stdout);
        std::fflush(stdout);
        if (echo_fd >= 0 && event.type != EV_SYN && write(echo_fd, line.data(), length) < 0)
            continue; // the echo is best effort: the log above is the record
    }
    std::printf("idle\n");
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: probe_evdev NAME [WAIT_MS [IDLE_MS [ECHO]]]\n");
        return 2;
    }
    int wait_ms = argc > 2 ? std::atoi(argv[2]) : 5000;
    int idle_ms = argc > 3 ? std::atoi(argv[3]) : 0;
    int fd = -1;
    for (int waited = 0; fd < 0 && waited <= wait_ms; waited += 50) {
        fd = open_by_name(argv[1]);
        if (fd < 0)
            usleep(50000);
    }
    if (fd < 0) {
        std::printf("no input device named %s\n", argv[1]);
        return 1;
    }
    print_identity(fd);
    int echo_fd = argc > 4 ? open(argv[4], O_WRONLY | O_NOCTTY | O_NONBLOCK) : -1;
    if (argc > 4 && echo_fd < 0)
        std::printf("echo %s: %s\n", argv[4], std::strerror(errno));
    if (idle_ms > 0)
        read_events(fd, wait_ms, idle_ms, echo_fd);
    close(fd);
    return 0;
}
