// What the rotation test's tests need beyond the shared support: a private /dev with
// or without a framebuffer node, and the lines of a run that finds none.
#pragma once

#include "test_support.h"

#include <unistd.h>

#include <functional>
#include <string>

enum class FbNode {
    kMissing,     // nothing at /dev/fb0
    kRegularFile, // a plain file bound over /dev/fb0
};

// In a child inside a private mount namespace: a fresh tmpfs on /dev, so that nothing
// of the machine's /dev is reachable, and the requested node at /dev/fb0 (plain_file
// bound there for kRegularFile). "" or the reason.
inline std::string isolate_framebuffer(FbNode node, const std::string &plain_file) {
    std::string why = testsupport::MountTmpfs("/dev");
    if (why.empty() && node == FbNode::kRegularFile) {
        why = testsupport::BindOver(plain_file, "/dev/fb0");
    }
    if (why.empty() && node == FbNode::kMissing && access("/dev/fb0", F_OK) == 0) {
        why = "/dev/fb0 still exists in the private namespace";
    }
    return why;
}

// A child run with its framebuffer isolated, and the report its body returned.
struct IsolatedRun {
    testsupport::ChildResult child;
    std::string report;
};

// Runs body in a child with a private /dev as isolate_framebuffer makes it (the plain
// file holds plain_size bytes of 0x5a, one page unless told). A child that cannot have the
// namespace exits kChildSkip with the reason.
inline IsolatedRun run_isolated(FbNode node, const std::function<std::string()> &body,
                                size_t plain_size = 4096) {
    IsolatedRun run;
    const std::string dir = testsupport::MakeTempDir("rotate_test");
    const std::string plain_file = dir + "/plain";
    const std::string report_file = dir + "/report";
    if (dir.empty() ||
        !testsupport::WriteFile(plain_file, std::string(plain_size, '\x5a')).empty()) {
        run.child.err = "cannot make the plain file";
        return run;
    }
    run.child = testsupport::RunChildInNamespaces(testsupport::kPrivateMounts, [&] {
        const std::string why = isolate_framebuffer(node, plain_file);
        if (!why.empty()) {
            testsupport::SkipInChild(why);
        }
        return testsupport::WriteFile(report_file, body()).empty() ? 0 : 126;
    });
    run.report = testsupport::ReadWholeFile(report_file);
    testsupport::RemoveTree(dir);
    return run;
}

// What a run without a framebuffer writes before it stops: the table's corner lines, the
// framebuffer banner and open failure, then the failed pan.
inline const std::string kNoFramebufferRunLines = "x=0,y=0  sx=639,sy=0\n"
                                                  "x=479,y=0  sx=639,sy=479\n"
                                                  "x=0,y=639  sx=0,sy=0\n"
                                                  "x=479,y=639  sx=0,sy=479\n"
                                                  "================= lcd_fb_init ===============\n"
                                                  "cat't open /dev/fb0 \n"
                                                  "s_vinfo.yoffset:0\n"
                                                  "FBIOPAN_DISPLAY fail\n";
