#include "lcd_fb.h"

#include "framebuffer_isolation.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>

#include <algorithm>
#include <csignal>
#include <cstdarg>

namespace {

// A plain file bound over /dev/fb0 that answers the two geometry requests as a 480 x 640,
// 32-bit framebuffer with fb_memory bytes would; this test program's ioctl below gives the
// answers, everything else goes to the kernel.
struct FramebufferStandIn {
    bool active = false;
    dev_t device = 0;
    ino_t inode = 0;
    uint32_t fb_memory = 0;
};
FramebufferStandIn g_stand_in;

bool is_stand_in(int fd) {
    struct stat status {};
    return g_stand_in.active && fstat(fd, &status) == 0 && status.st_dev == g_stand_in.device &&
           status.st_ino == g_stand_in.inode;
}

} // namespace

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list arguments;
    va_start(arguments, request);
    void *argument = va_arg(arguments, void *);
    va_end(arguments);
    if (is_stand_in(fd) && request == FBIOGET_VSCREENINFO) {
        auto *geometry = static_cast<fb_var_screeninfo *>(argument);
        *geometry = {};
        geometry->xres = geometry->xres_virtual = 480;
        geometry->yres = 640;
        geometry->yres_virtual = 640 * 2;
        geometry->bits_per_pixel = 32;
        return 0;
    }
    if (is_stand_in(fd) && request == FBIOGET_FSCREENINFO) {
        auto *fixed = static_cast<fb_fix_screeninfo *>(argument);
        *fixed = {};
        fixed->smem_len = g_stand_in.fb_memory;
        fixed->line_length = 480 * 4;
        return 0;
    }
    return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
}

namespace {

const std::string kBanner = "================= lcd_fb_init ===============\n";

// Descriptors of this process that lead to the framebuffer node.
int open_framebuffer_fds() {
    int count = 0;
    DIR *dir = opendir("/proc/self/fd");
    if (dir == nullptr) {
        return -1;
    }
    while (dirent *entry = readdir(dir)) {
        char target[256] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) > 0 &&
            std::string(target) == "/dev/fb0") {
            ++count;
        }
    }
    closedir(dir);
    return count;
}

std::string init_report() {
    const int result = lcd_fb_init();
    return "init=" + std::to_string(result) + " fd=" + std::to_string(s_fd) +
           " open=" + std::to_string(open_framebuffer_fds());
}

TEST(LcdFbInit, FailuresLeaveTheModuleClosed) {
    struct Case {
        const char *name;
        FbNode node;
        std::string out;
    };
    const Case cases[] = {
        {"no /dev/fb0", FbNode::kMissing, kBanner + "cat't open /dev/fb0 \n"},
        {"a plain file refusing the geometry request", FbNode::kRegularFile,
         kBanner + "cat't ioctl /dev/fb0 \n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const IsolatedRun run = run_isolated(c.node, init_report);
        SKIP_IF_CHILD_SKIPPED(run.child);
        EXPECT_EQ(run.child.exit_status, 0);
        EXPECT_EQ(run.child.out, c.out);
        EXPECT_EQ(run.child.err, "");
        EXPECT_EQ(run.report, "init=-1 fd=-1 open=0");
    }
}

// The stand-in at /dev/fb0 with fb_memory bytes of framebuffer memory (the plain file holds
// as many), then lcd_fb_init, and whether every byte of the mapping reads 0 after it.
IsolatedRun init_with_memory(uint32_t fb_memory) {
    return run_isolated(
        FbNode::kRegularFile,
        [fb_memory] {
            struct stat node {};
            if (stat("/dev/fb0", &node) != 0) {
                return std::string("no /dev/fb0");
            }
            g_stand_in = {true, node.st_dev, node.st_ino, fb_memory};
            const std::string report = init_report();
            const bool cleared =
                s_fd != -1 && std::all_of(s_fb_mem, s_fb_mem + s_fb_len,
                                          [](unsigned char byte) { return byte == 0; });
            return report + " cleared=" + std::to_string(cleared);
        },
        fb_memory);
}

// With one page of memory a mapping of two can still succeed, and its clearing would then
// die of SIGBUS: the size is checked first, and the failure is that of a refused mapping.
TEST(LcdFbInit, FramebufferWithOnePageFailsAsARefusedMapping) {
    const IsolatedRun run = init_with_memory(480 * 640 * 4);
    SKIP_IF_CHILD_SKIPPED(run.child);
    EXPECT_NE(run.child.signal, SIGBUS) << "the clearing ran past the framebuffer's memory";
    EXPECT_EQ(run.child.exit_status, 0);
    EXPECT_EQ(run.child.out, kBanner + "fb width:480 height:640 bpp:32\ncat't mmap /dev/fb0 \n");
    EXPECT_EQ(run.report, "init=-1 fd=-1 open=0 cleared=0");
}

TEST(LcdFbInit, FramebufferWithTwoPagesIsMappedAndCleared) {
    const IsolatedRun run = init_with_memory(kFbMapLength);
    SKIP_IF_CHILD_SKIPPED(run.child);
    EXPECT_EQ(run.child.exit_status, 0) << run.child.err;
    EXPECT_EQ(run.child.out, kBanner + "fb width:480 height:640 bpp:32\n");
    EXPECT_EQ(run.report.rfind("init=0 ", 0), 0u) << run.report;
    EXPECT_NE(run.report.find(" open=1 cleared=1"), std::string::npos) << run.report;
}

// After a failed start the pan goes to descriptor -1: the y offset line with 0 comes
// first, whatever offset was in the record, then the failure.
TEST(LcdFbPan, AfterFailedInitLogsOffsetZeroAndFails) {
    for (const unsigned preset : {0u, 640u}) {
        SCOPED_TRACE(preset);
        const IsolatedRun run = run_isolated(FbNode::kMissing, [preset] {
            lcd_fb_init();
            s_vinfo.yoffset = preset;
            s_vinfo.xoffset = 3;
            const int result = lcd_fb_pan();
            return "pan=" + std::to_string(result) + " yoffset=" + std::to_string(s_vinfo.yoffset) +
                   " xoffset=" + std::to_string(s_vinfo.xoffset);
        });
        SKIP_IF_CHILD_SKIPPED(run.child);
        EXPECT_EQ(run.child.out,
                  kBanner + "cat't open /dev/fb0 \ns_vinfo.yoffset:0\nFBIOPAN_DISPLAY fail\n");
        EXPECT_EQ(run.report, "pan=-1 yoffset=0 xoffset=3");
    }
}

TEST(LcdFb, StartsClosed) {
    EXPECT_EQ(s_fd, -1);
    EXPECT_EQ(s_fb_mem, nullptr);
    EXPECT_EQ(s_fb_len, 0);
    EXPECT_EQ(s_vinfo.xres, 0u);
    EXPECT_EQ(s_vinfo.yoffset, 0u);
}

} // namespace
