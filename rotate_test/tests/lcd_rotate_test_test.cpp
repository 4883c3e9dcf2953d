/*
 * Runs the rotation code inside the test process on SDL's dummy video driver and checks its
 * printed lines, the two BMP files and the displayed frame. Events are queued before run_cycles or
 * show_test_pattern is called, because the call runs on the test's own thread and the release of
 * Escape is what ends it. The fixture gives each test a fresh working directory, since the BMP
 * paths are relative, and sets gLoopRun back to 1, which a finished run leaves at 0. The last test
 * needs /dev/fb0 to be missing, so it runs in an isolated child process and gets its findings back
 * as a string.
 */
#include "lcd_rotate_test.h"

#include "framebuffer_isolation.h"
#include "lcd_fb.h"
#include "rotate_table.h"

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <vector>

namespace {

// Line of one rotation: 307199 is the last portrait index (480 * 640 - 1) and 306560 its source,
// the landscape's bottom-left pixel (479 * 640). That pixel lies in the red band, hence ff0000.
const char kRotateLine[] = "307199, src 306560, value ff0000\n";
// The numbers match the red band of the landscape picture: 20 columns from x 0, over its 480 rows.
const char kFlipLine[] = "sdl_flip 0,0 20x480\n";

// The state follows from the type, so a press and its release differ in both fields, as in real
// SDL events. Fields not set here stay zero.
SDL_Event key_event(Uint8 type, SDLKey sym) {
    SDL_Event event = {};
    event.type = type;
    event.key.type = type;
    event.key.state = type == SDL_KEYDOWN ? SDL_PRESSED : SDL_RELEASED;
    event.key.keysym.sym = sym;
    return event;
}

// Queue filler: together with the button, focus and user events below it must pass through
// run_cycles without starting a cycle.
SDL_Event motion_event() {
    SDL_Event event = {};
    event.type = SDL_MOUSEMOTION;
    event.motion.type = SDL_MOUSEMOTION;
    event.motion.x = 100;
    event.motion.y = 200;
    event.motion.xrel = 5;
    return event;
}

SDL_Event button_event(Uint8 type) {
    SDL_Event event = {};
    event.type = type;
    event.button.type = type;
    event.button.button = SDL_BUTTON_LEFT;
    return event;
}

SDL_Event active_event() {
    SDL_Event event = {};
    event.type = SDL_ACTIVEEVENT;
    event.active.gain = 1;
    event.active.state = SDL_APPINPUTFOCUS;
    return event;
}

SDL_Event user_event() {
    SDL_Event event = {};
    event.type = SDL_USEREVENT;
    return event;
}

// Reads one BMP back as 32-bit pixels with red in bits 16 to 23.
struct Picture {
    int width = 0;
    int height = 0;
    std::vector<Uint32> pixels;
};

// A failed load or conversion gives a 0x0 picture. Callers must assert the size first, because
// wrong_pixels finds nothing wrong in an empty picture.
Picture load_picture(const char *path) {
    Picture picture;
    SDL_Surface *loaded = SDL_LoadBMP(path);
    if (loaded == nullptr) {
        return picture;
    }
    // Bshift stays 0, which is right for blue in the lowest byte, and the zero alpha mask leaves
    // the top byte without meaning.
    SDL_PixelFormat format = {};
    format.BitsPerPixel = 32;
    format.BytesPerPixel = 4;
    format.Rmask = 0x00ff0000;
    format.Gmask = 0x0000ff00;
    format.Bmask = 0x000000ff;
    format.Rshift = 16;
    format.Gshift = 8;
    format.alpha = 255;
    SDL_Surface *converted = SDL_ConvertSurface(loaded, &format, SDL_SWSURFACE);
    // The conversion made a surface of its own, so the loaded one can go before the result is even
    // checked.
    SDL_FreeSurface(loaded);
    if (converted == nullptr) {
        return picture;
    }
    picture.width = converted->w;
    picture.height = converted->h;
    // Rows are copied one at a time because pitch counts bytes and may be larger than width * 4;
    // the copy in pixels has no padding.
    for (int y = 0; y < converted->h; ++y) {
        const auto *row = reinterpret_cast<const Uint32 *>(
            static_cast<const Uint8 *>(converted->pixels) + y * converted->pitch);
        picture.pixels.insert(picture.pixels.end(), row, row + converted->w);
    }
    SDL_FreeSurface(converted);
    return picture;
}

// Pixels that differ from red where red_at says so and from black elsewhere.
template <typename RedAt> int wrong_pixels(const Picture &picture, RedAt red_at) {
    int wrong = 0;
    for (int y = 0; y < picture.height; ++y) {
        for (int x = 0; x < picture.width; ++x) {
            const Uint32 want = red_at(x, y) ? 0x00ff0000u : 0u;
            // The mask drops the top byte, which carries no colour. The comparison adds 1 for a
            // wrong pixel and 0 for a right one.
            wrong += (picture.pixels[y * picture.width + x] & 0x00ffffff) != want;
        }
    }
    return wrong;
}

class RotateProgram : public ::testing::Test {
  protected:
    // Fills the rotate table once for the suite. run_cycles and show_test_pattern print no corner
    // lines in these tests, so the table has to be ready before them; the capture keeps its lines
    // out of the test log.
    static void SetUpTestSuite() { testsupport::CaptureStdout(make_rotate_table90); }

    void SetUp() override {
        char here[4096];
        ASSERT_NE(getcwd(here, sizeof here), nullptr);
        // Saved before the chdir below, so that TearDown can go back.
        old_cwd_ = here;
        work_dir_ = testsupport::MakeTempDir("rotate_test");
        ASSERT_FALSE(work_dir_.empty());
        ASSERT_EQ(chdir(work_dir_.c_str()), 0);
        // SDL reads this variable when video starts, so it must be set before SDL_Init. The dummy
        // driver needs no display.
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        gLoopRun = 1;
    }

    // SDL is shut down first, then the process leaves the directory before it is removed;
    // otherwise the next SetUp would call getcwd in a deleted directory and fail.
    void TearDown() override {
        SDL_Quit();
        if (chdir(old_cwd_.c_str()) != 0) {
            ADD_FAILURE() << "cannot return to " << old_cwd_;
        }
        testsupport::RemoveTree(work_dir_);
    }

    // Returns void because gtest's ASSERT macros leave the function without a value; the surfaces
    // come back through the pointer.
    void open_display(TestSurfaces *surfaces) {
        ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
        ASSERT_EQ(open_surfaces(surfaces), 0) << SDL_GetError();
    }

    std::string old_cwd_;
    std::string work_dir_;
};

TEST_F(RotateProgram, SurfacesShareTheDisplayMasksAndArePacked) {
    TestSurfaces surfaces;
    open_display(&surfaces);
    const SDL_PixelFormat *screen = surfaces.screen->format;
    EXPECT_EQ(surfaces.screen->w, 480);
    EXPECT_EQ(surfaces.screen->h, 640);
    EXPECT_EQ(screen->BitsPerPixel, 32);
    // Equal masks let pixel words move between the surfaces unchanged. The pitches checked below,
    // 640 * 4 = 2560 and 480 * 4 = 1920, mean rows without padding, as needed when a frame is
    // addressed as one array by y * width + x.
    for (const SDL_Surface *work : {surfaces.landscape, surfaces.portrait}) {
        EXPECT_EQ(work->flags & SDL_HWSURFACE, 0u);
        EXPECT_EQ(work->format->BitsPerPixel, 32);
        EXPECT_EQ(work->format->Rmask, screen->Rmask);
        EXPECT_EQ(work->format->Gmask, screen->Gmask);
        EXPECT_EQ(work->format->Bmask, screen->Bmask);
        EXPECT_EQ(work->format->Amask, screen->Amask);
    }
    EXPECT_EQ(surfaces.landscape->w, 640);
    EXPECT_EQ(surfaces.landscape->h, 480);
    EXPECT_EQ(surfaces.landscape->pitch, 2560);
    EXPECT_EQ(surfaces.portrait->w, 480);
    EXPECT_EQ(surfaces.portrait->h, 640);
    EXPECT_EQ(surfaces.portrait->pitch, 1920);
    free_surfaces(&surfaces);
}

// Only a key release starts the next cycle; the release of Escape ends the loop after
// the cycle it interrupts has written its files and lines. Each cycle writes both files
// and both lines again.
TEST_F(RotateProgram, CyclesRunUntilEscapeIsReleased) {
    struct Case {
        const char *name;
        std::vector<SDL_Event> events;
        // The number of key releases up to and including that of Escape: in the third case the
        // release of a ends cycle 1 and that of Escape cycle 2.
        int cycles;
    };
    const Case cases[] = {
        {"Escape released", {key_event(SDL_KEYUP, SDLK_ESCAPE)}, 1},
        {"Escape pressed, then released",
         {key_event(SDL_KEYDOWN, SDLK_ESCAPE), key_event(SDL_KEYUP, SDLK_ESCAPE)},
         1},
        {"presses, mouse and other events between",
         {key_event(SDL_KEYDOWN, SDLK_a), motion_event(), active_event(),
          button_event(SDL_MOUSEBUTTONDOWN), button_event(SDL_MOUSEBUTTONUP),
          key_event(SDL_KEYDOWN, SDLK_ESCAPE), user_event(), key_event(SDL_KEYUP, SDLK_a),
          motion_event(), key_event(SDL_KEYUP, SDLK_ESCAPE)},
         2},
        {"three other releases",
         {key_event(SDL_KEYUP, SDLK_a), key_event(SDL_KEYUP, SDLK_SPACE),
          key_event(SDL_KEYUP, SDLK_RETURN), key_event(SDL_KEYUP, SDLK_ESCAPE)},
         4},
    };
    TestSurfaces surfaces;
    open_display(&surfaces);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        gLoopRun = 1;
        // Copied by value because SDL_PushEvent takes a pointer to a non-const event.
        for (SDL_Event event : c.events) {
            ASSERT_EQ(SDL_PushEvent(&event), 0);
        }
        // Non-blocking, so that the read loop below stops when no event is left instead of
        // waiting. The watch is set before the run and reports a file when its writer closes it.
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, ".", IN_CLOSE_WRITE), 0);

        const std::string out = testsupport::CaptureStdout([&] { run_cycles(surfaces); });

        std::string written;
        // Aligned because the bytes are read in place as inotify_event records.
        alignas(inotify_event) char buffer[8192];
        ssize_t got;
        while ((got = read(watch, buffer, sizeof buffer)) > 0) {
            for (char *at = buffer; at < buffer + got;) {
                const auto *event = reinterpret_cast<const inotify_event *>(at);
                written += std::string(event->name) + " ";
                // Records vary in length: len counts the name with its padding zeros, and the
                // string built above stops at the first of them.
                at += sizeof(inotify_event) + event->len;
            }
        }
        close(watch);

        std::string want_out, want_written;
        // Two cycles must give testm, testr, testm, testr. inotify merges identical neighbouring
        // events, but the alternating names keep each write visible.
        for (int i = 0; i < c.cycles; ++i) {
            want_out += std::string(kRotateLine) + kFlipLine;
            want_written += "testm.bmp testr.bmp ";
        }
        EXPECT_EQ(out, want_out);
        EXPECT_EQ(written, want_written);
        EXPECT_EQ(gLoopRun, 0);
    }
    free_surfaces(&surfaces);
}

TEST_F(RotateProgram, DumpsAndScreenShowTheBand) {
    TestSurfaces surfaces;
    open_display(&surfaces);
    SDL_Event release = key_event(SDL_KEYUP, SDLK_ESCAPE);
    ASSERT_EQ(SDL_PushEvent(&release), 0);
    testsupport::CaptureStdout([&] { run_cycles(surfaces); });

    const Picture landscape = load_picture("./testm.bmp");
    ASSERT_EQ(landscape.width, 640);
    ASSERT_EQ(landscape.height, 480);
    EXPECT_EQ(wrong_pixels(landscape, [](int x, int) { return x < 20; }), 0);

    const Picture portrait = load_picture("./testr.bmp");
    ASSERT_EQ(portrait.width, 480);
    ASSERT_EQ(portrait.height, 640);
    // The turn sends landscape column x to portrait row 639 - x, so columns 0 to 19 become rows
    // 639 down to 620.
    EXPECT_EQ(wrong_pixels(portrait, [](int, int y) { return y >= 620; }), 0);

    // The display got the portrait frame: red along its bottom edge.
    SDL_Surface *screen = surfaces.screen;
    ASSERT_EQ(SDL_LockSurface(screen), 0);
    Picture shown;
    shown.width = screen->w;
    shown.height = screen->h;
    for (int y = 0; y < screen->h; ++y) {
        const auto *row = reinterpret_cast<const Uint32 *>(
            static_cast<const Uint8 *>(screen->pixels) + y * screen->pitch);
        for (int x = 0; x < screen->w; ++x) {
            Uint8 r, g, b;
            // The display may order its colours differently, so each pixel is decoded with its
            // format and packed into the layout wrong_pixels expects.
            SDL_GetRGB(row[x], screen->format, &r, &g, &b);
            shown.pixels.push_back(Uint32(r) << 16 | Uint32(g) << 8 | b);
        }
    }
    SDL_UnlockSurface(screen);
    EXPECT_EQ(wrong_pixels(shown, [](int, int y) { return y >= 620; }), 0);
    free_surfaces(&surfaces);
}

TEST_F(RotateProgram, ShowTestPatternEndsWithZeroAfterEscape) {
    // SDL must be up before events can be queued. show_test_pattern takes no surfaces, so none are
    // opened here.
    ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
    SDL_Event press = key_event(SDL_KEYDOWN, SDLK_ESCAPE);
    SDL_Event release = key_event(SDL_KEYUP, SDLK_ESCAPE);
    ASSERT_EQ(SDL_PushEvent(&press), 0);
    ASSERT_EQ(SDL_PushEvent(&release), 0);
    int status = -1;
    const std::string out = testsupport::CaptureStdout([&] { status = show_test_pattern(); });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, std::string(kRotateLine) + kFlipLine);
    EXPECT_EQ(access("./testm.bmp", F_OK), 0);
    EXPECT_EQ(access("./testr.bmp", F_OK), 0);
}

// A video mode that cannot be set ends the run with status 1 and SDL's reason on
// standard error, without a cycle.
TEST_F(RotateProgram, VideoModeFailureIsReported) {
    // Replaces the dummy driver for this test; the next SetUp sets it again.
    setenv("SDL_VIDEODRIVER", "nonexistent", 1);
    int status = -1;
    std::string sdl_error;
    const testsupport::CapturedOutput output = testsupport::CaptureOutput([&] {
        status = show_test_pattern();
        // Read right after the call, before another SDL call can replace the message.
        sdl_error = SDL_GetError();
    });
    EXPECT_EQ(status, 1);
    EXPECT_EQ(output.out, "");
    EXPECT_FALSE(sdl_error.empty());
    EXPECT_EQ(output.err, "Couldn't set video mode: " + sdl_error + "\n");
    EXPECT_NE(access("./testm.bmp", F_OK), 0);
}

// Without a framebuffer the program stops after the failed pan with status 1, and SDL
// is shut down before it returns.
TEST(RotateProgramMain, FailedPanShutsDownAndReturnsOne) {
    // The child's memory is gone when it ends, so its findings travel in the returned string:
    // sdl=0 means no subsystem is still initialised, fd=-1 that no framebuffer descriptor is held.
    const IsolatedRun run = run_isolated(FbNode::kMissing, [] {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        const int status = lcd_rotate_test_main();
        return "status=" + std::to_string(status) +
               " sdl=" + std::to_string(SDL_WasInit(SDL_INIT_EVERYTHING)) +
               " fd=" + std::to_string(s_fd);
    });
    SKIP_IF_CHILD_SKIPPED(run.child);
    EXPECT_EQ(run.report, "status=1 sdl=0 fd=-1");
    EXPECT_EQ(run.child.out, kNoFramebufferRunLines);
    EXPECT_EQ(run.child.err, "");
}

} // namespace
