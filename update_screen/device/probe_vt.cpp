// Console probe: which virtual terminal is shown, in which mode (text: the framebuffer
// console draws on it; graphics: a program does), and the framebuffer's y offset (the
// page the panel shows). "trace FILE PERIOD_MS" writes a line whenever one of them
// changes, stamped with CLOCK_MONOTONIC seconds (the journal's monotonic clock), until
// it is killed; "state" prints one line.
#include <fcntl.h>
#include <linux/fb.h>
#include <linux/kd.h>
#include <linux/vt.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

struct ConsoleState {
    int active_vt = -1;
    int mode = -1; // KD_TEXT or KD_GRAPHICS of the shown terminal
    int yoffset = -1;
};

bool operator==(const ConsoleState &a, const ConsoleState &b) {
    return a.active_vt == b.active_vt && a.mode == b.mode && a.yoffset == b.yoffset;
}

// /dev/tty0 is the terminal shown at the time it is opened.
ConsoleState read_state(const char *fb_path) {
    ConsoleState state;
    const int tty = open("/dev/tty0", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (tty >= 0) {
        vt_stat vt{};
        if (ioctl(tty, VT_GETSTATE, &vt) == 0) {
            state.active_vt = vt.v_active;
        }
        int mode = 0;
        if (ioctl(tty, KDGETMODE, &mode) == 0) {
            state.mode = mode;
        }
        close(tty);
    }
    const int fb = open(fb_path, O_RDONLY | O_CLOEXEC);
    if (fb >= 0) {
        fb_var_screeninfo var{};
        if (ioctl(fb, FBIOGET_VSCREENINFO, &var) == 0) {
            state.yoffset = static_cast<int>(var.yoffset);
        }
        close(fb);
    }
    return state;
}

const char *mode_name(int mode) {
    if (mode == KD_TEXT) {
        return "text";
    }
    return mode == KD_GRAPHICS ? "graphics" : "unknown";
}

double monotonic_seconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

void print_state(FILE *out, const ConsoleState &state) {
    std::fprintf(out, "%.3f vt %d mode %s yoffset %d\n", monotonic_seconds(), state.active_vt,
                 mode_name(state.mode), state.yoffset);
    std::fflush(out);
}

int trace(const char *fb_path, const char *out_path, int period_ms) {
    FILE *out = std::fopen(out_path, "w");
    if (out == nullptr) {
        std::perror(out_path);
        return 1;
    }
    ConsoleState last;
    bool first = true;
    for (;;) {
        const ConsoleState state = read_state(fb_path);
        if (first || !(state == last)) {
            print_state(out, state);
        }
        first = false;
        last = state;
        usleep(static_cast<useconds_t>(period_ms) * 1000);
    }
}

} // namespace

int main(int argc, char **argv) {
    const char *fb_path = std::getenv("PROBE_FBDEV") ? std::getenv("PROBE_FBDEV") : "/dev/fb0";
    if (argc == 2 && std::strcmp(argv[1], "state") == 0) {
        print_state(stdout, read_state(fb_path));
        return 0;
    }
    if (argc == 4 && std::strcmp(argv[1], "trace") == 0) {
        return trace(fb_path, argv[2], std::atoi(argv[3]));
    }
    std::fprintf(stderr, "usage: probe_vt state | trace FILE PERIOD_MS\n");
    return 2;
}
