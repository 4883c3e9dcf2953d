// The controller's side of the serial line: opens a pseudo-terminal, puts its slave
// at PATH (a symlink, replacing what is there), prints "ready", then reads standard
// input one command a line: hex bytes ("FF 00 00 FE 93 80") are written to the
// master as one burst, "sleep MS" waits. It keeps the line open until input ends.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int open_master(const char *link_path) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("ptmx");
        return -1;
    }
    const char *slave = ptsname(master);
    unlink(link_path);
    if (slave == nullptr || symlink(slave, link_path) != 0) {
        std::perror("symlink");
        return -1;
    }
    std::printf("slave %s at %s\n", slave, link_path);
    return master;
}

std::vector<unsigned char> parse_hex(const char *line) {
    std::vector<unsigned char> bytes;
    char *end = nullptr;
    for (const char *at = line;; at = end) {
        unsigned long value = std::strtoul(at, &end, 16);
        if (end == at)
            break;
        bytes.push_back(static_cast<unsigned char>(value));
    }
    return bytes;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: probe_serial PATH\n");
        return 2;
    }
    int master = open_master(argv[1]);
    if (master < 0)
        return 1;
    std::printf("ready\n");
    std::fflush(stdout);
    char line[512];
    while (std::fgets(line, sizeof(line), stdin) != nullptr) {
        int ms = 0;
        if (std::sscanf(line, "sleep %d", &ms) == 1) {
            usleep(static_cast<useconds_t>(ms) * 1000);
            continue;
        }
        std::vector<unsigned char> burst = parse_hex(line);
        if (burst.empty())
            continue;
        if (write(master, burst.data(), burst.size()) != static_cast<ssize_t>(burst.size())) {
            std::perror("pty write");
        }
        std::printf("sent %zu bytes\n", burst.size());
        std::fflush(stdout);
    }
    usleep(300000);
    close(master);
    return 0;
}
