// Framebuffer probe: prints the geometry, fills the whole memory with one word, pans,
// waits for the display to be panned away from a y offset, and dumps the displayed
// page (at the current y offset) or the whole memory raw.
#include <fcntl.h>
#include <linux/fb.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct Framebuffer {
    int fd = -1;
    fb_var_screeninfo var{};
    fb_fix_screeninfo fix{};
};

bool open_fb(const char *path, Framebuffer &fb) {
    fb.fd = open(path, O_RDWR);
    if (fb.fd < 0) {
        std::perror(path);
        return false;
    }
    if (ioctl(fb.fd, FBIOGET_VSCREENINFO, &fb.var) < 0 ||
        ioctl(fb.fd, FBIOGET_FSCREENINFO, &fb.fix) < 0) {
        std::perror("fb ioctl");
        return false;
    }
    return true;
}

void print_info(const Framebuffer &fb) {
    std::printf("fb %ux%u virtual %ux%u bpp %u yoffset %u line %u memory %u\n", fb.var.xres,
                fb.var.yres, fb.var.xres_virtual, fb.var.yres_virtual, fb.var.bits_per_pixel,
                fb.var.yoffset, fb.fix.line_length, fb.fix.smem_len);
    std::printf("fb xoffset %u vmode %u activate %u ypanstep %u ywrapstep %u\n", fb.var.xoffset,
                fb.var.vmode, fb.var.activate, fb.fix.ypanstep, fb.fix.ywrapstep);
}

// Writes `length` bytes of the framebuffer memory from `offset` to the file `out`.
bool dump(const Framebuffer &fb, size_t offset, size_t length, const char *out) {
    void *mem = mmap(nullptr, fb.fix.smem_len, PROT_READ, MAP_SHARED, fb.fd, 0);
    if (mem == MAP_FAILED) {
        std::perror("fb mmap");
        return false;
    }
    FILE *file = std::fopen(out, "wb");
    bool ok = file != nullptr &&
              std::fwrite(static_cast<const char *>(mem) + offset, 1, length, file) == length;
    if (file != nullptr)
        std::fclose(file);
    munmap(mem, fb.fix.smem_len);
    return ok;
}

bool fill(const Framebuffer &fb, uint32_t word) {
    void *mem = mmap(nullptr, fb.fix.smem_len, PROT_READ | PROT_WRITE, MAP_SHARED, fb.fd, 0);
    if (mem == MAP_FAILED) {
        std::perror("fb mmap");
        return false;
    }
    auto *words = static_cast<uint32_t *>(mem);
    for (size_t i = 0; i < fb.fix.smem_len / 4; ++i)
        words[i] = word;
    munmap(mem, fb.fix.smem_len);
    return true;
}

bool pan(Framebuffer &fb, unsigned yoffset) {
    fb.var.yoffset = yoffset;
    if (ioctl(fb.fd, FBIOPAN_DISPLAY, &fb.var) < 0) {
        std::perror("FBIOPAN_DISPLAY");
        return false;
    }
    return true;
}

// Polls the y offset until it differs from `from`; false after `timeout_ms`.
bool wait_pan(Framebuffer &fb, unsigned from, int timeout_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        if (ioctl(fb.fd, FBIOGET_VSCREENINFO, &fb.var) < 0)
            return false;
        if (fb.var.yoffset != from)
            return true;
        usleep(20000);
    }
    return false;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: probe_fb info | page FILE | all FILE | fill HEXWORD | pan Y |"
                             " waitpan FROM_Y TIMEOUT_MS\n");
        return 2;
    }
    const char *path = std::getenv("PROBE_FBDEV") ? std::getenv("PROBE_FBDEV") : "/dev/fb0";
    Framebuffer fb;
    if (!open_fb(path, fb))
        return 1;
    const char *command = argv[1];
    bool ok = true;
    size_t page_bytes = static_cast<size_t>(fb.fix.line_length) * fb.var.yres;
    if (std::strcmp(command, "page") == 0 && argc > 2) {
        ok =
            dump(fb, static_cast<size_t>(fb.fix.line_length) * fb.var.yoffset, page_bytes, argv[2]);
    } else if (std::strcmp(command, "all") == 0 && argc > 2) {
        ok = dump(fb, 0, fb.fix.smem_len, argv[2]);
    } else if (std::strcmp(command, "fill") == 0 && argc > 2) {
        ok = fill(fb, static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 16)));
    } else if (std::strcmp(command, "pan") == 0 && argc > 2) {
        ok = pan(fb, static_cast<unsigned>(std::atoi(argv[2])));
    } else if (std::strcmp(command, "waitpan") == 0 && argc > 3) {
        ok = wait_pan(fb, static_cast<unsigned>(std::atoi(argv[2])), std::atoi(argv[3]));
    } else if (std::strcmp(command, "info") != 0) {
        std::fprintf(stderr, "probe_fb: unknown command %s\n", command);
        return 2;
    }
    print_info(fb);
    close(fb.fd);
    return ok ? 0 : 1;
}
