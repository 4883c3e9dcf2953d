#include "lcd_fb.h"

#include "framebuffer_isolation.h"

#include <dirent.h>
#include <gtest/gtest.h>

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
