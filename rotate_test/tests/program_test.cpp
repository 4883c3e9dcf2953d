// The built lcd_rotate_test program, started as a process (through the emulator in
// the device tree).
#include "framebuffer_isolation.h"
#include "lcd_rotate_test_program_test_paths.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace {

// The program in a private /dev without a framebuffer, with SDL's video driver set.
testsupport::ChildResult run_without_framebuffer(const char *video_driver) {
    return testsupport::RunProgram(
        kLcdRotateTestPath, {.env = {std::string("SDL_VIDEODRIVER=") + video_driver},
                             .namespaces = testsupport::kPrivateMounts,
                             .setup = [] { return isolate_framebuffer(FbNode::kMissing, ""); }});
}

TEST(Program, SdlInitFailureWritesOnlyTheMessage) {
    // The reason SDL gives for the same driver in this process.
    setenv("SDL_VIDEODRIVER", "nonexistent", 1);
    ASSERT_LT(SDL_Init(SDL_INIT_VIDEO), 0);
    const std::string reason = SDL_GetError();
    SDL_Quit();

    const testsupport::ChildResult run = run_without_framebuffer("nonexistent");
    SKIP_IF_CHILD_SKIPPED(run);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "Couldn't initialize SDL: " + reason + "\n");
}

TEST(Program, WithoutFramebufferStopsAfterFailedPan) {
    const testsupport::ChildResult run = run_without_framebuffer("dummy");
    SKIP_IF_CHILD_SKIPPED(run);
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(run.out, kNoFramebufferRunLines);
    EXPECT_EQ(run.err, "");
}

// The fields of readelf's row for name in the dynamic symbol table of path ("Num:",
// value, size, type, binding, visibility, section, name); empty if there is none.
std::vector<std::string> dynamic_symbol_row(const std::string &path, const std::string &name) {
    const testsupport::ChildResult run =
        testsupport::RunCommand({testsupport::kReadelfPath, "--dyn-syms", "--wide", path});
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::vector<std::string> fields;
        for (std::string field; words >> field;) {
            fields.push_back(field);
        }
        if (fields.size() == 8 && fields[7] == name) {
            return fields;
        }
    }
    return {};
}

TEST(Program, ExportsGLoopRunInTheDynamicSymbolTable) {
    ASSERT_TRUE(testsupport::HasDynamicSymbol(kLcdRotateTestPath, "gLoopRun"))
        << "gLoopRun is not a defined dynamic symbol of " << kLcdRotateTestPath;
    // An int object of its own, seen by every program that looks it up.
    const std::vector<std::string> row = dynamic_symbol_row(kLcdRotateTestPath, "gLoopRun");
    ASSERT_EQ(row.size(), 8u);
    EXPECT_EQ(row[2], std::to_string(sizeof(int)));
    EXPECT_EQ(row[3], "OBJECT");
    EXPECT_EQ(row[4], "GLOBAL");
}

} // namespace
