#include "lcd_fb.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

int s_fd = -1;
fb_var_screeninfo s_vinfo = {};
unsigned char *s_fb_mem = nullptr;
int s_fb_len = 0;

namespace {

void close_device() {
    close(s_fd);
    s_fd = -1;
}

// Whether the device's memory holds the whole mapping.
bool fb_memory_fits() {
    fb_fix_screeninfo fixed = {};
    return ioctl(s_fd, FBIOGET_FSCREENINFO, &fixed) == 0 &&
           fixed.smem_len >= static_cast<unsigned>(s_fb_len);
}

} // namespace

int lcd_fb_init() {
    std::puts("================= lcd_fb_init ===============");
    s_fd = open("/dev/fb0", O_RDWR);
    if (s_fd == -1) {
        std::puts("cat't open /dev/fb0 ");
        return -1;
    }
    if (ioctl(s_fd, FBIOGET_VSCREENINFO, &s_vinfo) == -1) {
        close_device();
        std::puts("cat't ioctl /dev/fb0 ");
        return -1;
    }
    s_fb_len = kFbMapLength;
    std::printf("fb width:%d height:%d bpp:%d\n", static_cast<int>(s_vinfo.xres),
                static_cast<int>(s_vinfo.yres), static_cast<int>(s_vinfo.bits_per_pixel));
    // A mapping longer than the framebuffer's memory can succeed; clearing its end then
    // raises SIGBUS. Such a framebuffer fails as a refused mapping does.
    void *mem = MAP_FAILED;
    if (fb_memory_fits()) {
        mem = mmap(nullptr, s_fb_len, PROT_READ | PROT_WRITE, MAP_SHARED, s_fd, 0);
    }
    if (mem == MAP_FAILED) {
        s_fb_mem = nullptr;
        close_device();
        std::puts("cat't mmap /dev/fb0 ");
        return -1;
    }
    s_fb_mem = static_cast<unsigned char *>(mem);
    std::memset(s_fb_mem, 0, s_fb_len);
    return 0;
}

int lcd_fb_pan() {
    s_vinfo.yoffset = 0;
    std::printf("s_vinfo.yoffset:%d\n", static_cast<int>(s_vinfo.yoffset));
    if (ioctl(s_fd, FBIOPAN_DISPLAY, &s_vinfo) < 0) {
        std::puts("FBIOPAN_DISPLAY fail");
        return -1;
    }
    return 0;
}

void lcd_fb_release() {
    munmap(s_fb_mem, s_fb_len);
    close_device();
}
