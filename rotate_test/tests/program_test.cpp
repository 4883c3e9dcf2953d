// The built lcd_rotate_test program, started as a process (through the emulator in
// the device tree).
#include "framebuffer_isolation.h"
#include "lcd_rotate_test_program_test_paths.h"

#include <SDL.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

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

TEST(Program, ExportsGLoopRunInTheDynamicSymbolTable) {
    const std::optional<testsupport::DynamicSymbol> symbol =
        testsupport::DefinedDynamicSymbol(kLcdRotateTestPath, "gLoopRun");
    ASSERT_TRUE(symbol.has_value())
        << "gLoopRun is not a defined dynamic symbol of " << kLcdRotateTestPath;
    // An int object of its own, seen by every program that looks it up.
    EXPECT_EQ(symbol->size, std::to_string(sizeof(int)));
    EXPECT_EQ(symbol->type, "OBJECT");
    EXPECT_EQ(symbol->binding, "GLOBAL");
}

} // namespace
