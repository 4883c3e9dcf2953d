// The update flow in-process: the progress reader on real files, and the drawing on a
// real SDL screen (dummy video driver) compared pixel for pixel with the pictures.
#include "update_flow.h"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void write_file(const std::string &path, const std::string &content) {
    FILE *file = fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr) << path;
    ASSERT_EQ(fwrite(content.data(), 1, content.size(), file), content.size());
    fclose(file);
}

struct ProgressCase {
    const char *name;
    bool file_exists;
    std::string content;
    int32_t expected;
};

const ProgressCase kProgressCases[] = {
    {"Missing", false, "", 0},
    {"Empty", true, "", 0},
    {"SpacesNumberNewline", true, "  42\n", 42},
    {"PercentSign", true, "57%", 57},
    {"Letters", true, "abc", 0},
    {"LettersBeforeDigits", true, "x42", 0},
    {"PlusSign", true, "+42", 42},
    {"MinusSign", true, "-5", -5},
    {"SignAlone", true, "- 5", 0},
    {"TextAfterNumber", true, "100 percent done\n", 100},
    {"LongerThan256Bytes", true, "73" + std::string(400, ' ') + "99", 73},
    {"NumberBeyondByte256", true, std::string(290, ' ') + "77", 0},
    {"NumberCutAtByte256", true, std::string(254, ' ') + "12345", 12},
    {"HugePositive", true, "99999999999999999999", INT32_MAX},
    {"HugeNegative", true, "-99999999999999999999", INT32_MIN},
};

class ReadProgress : public testing::TestWithParam<ProgressCase> {
  protected:
    void SetUp() override {
        char pattern[] = "/tmp/update_flow_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr) << strerror(errno);
        dir_ = pattern;
        path_ = dir_ + "/fwupdate_progress";
    }
    void TearDown() override {
        unlink(path_.c_str());
        rmdir(dir_.c_str());
    }
    std::string dir_;
    std::string path_;
};

TEST_P(ReadProgress, ReadsTheLeadingNumber) {
    const ProgressCase &c = GetParam();
    if (c.file_exists) {
        write_file(path_, c.content);
    }
    EXPECT_EQ(read_progress_from(path_.c_str()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Files, ReadProgress, testing::ValuesIn(kProgressCases),
                         [](const auto &info) { return std::string(info.param.name); });

// read_progress itself reads the fixed path, so it is tested in a private /tmp.
TEST(ReadProgressFixedPath, ReadsTmpFwupdateProgress) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "a private /tmp needs root";
    }
    if (unshare(CLONE_NEWNS) != 0) {
        // Under user-mode emulation the process has the emulator's threads, and a
        // process with threads cannot take a mount namespace of its own.
        GTEST_SKIP() << "no private mount namespace here: " << strerror(errno);
    }
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << strerror(errno);
    ASSERT_EQ(mount("tmpfs", "/tmp", "tmpfs", 0, nullptr), 0) << strerror(errno);
    EXPECT_EQ(read_progress(), 0);
    write_file(kProgressPath, "  42\n");
    EXPECT_EQ(read_progress(), 42);
}

uint32_t pixel_at(const SDL_Surface *surface, int column, int row) {
    const auto *bytes = static_cast<const unsigned char *>(surface->pixels);
    return reinterpret_cast<const uint32_t *>(bytes + row * surface->pitch)[column];
}

constexpr uint32_t kRgbMask = 0x00FFFFFF;

// One SDL dummy screen and the three pictures for all drawing tests of the process.
class Drawing : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        testing::internal::CaptureStdout(); // the loader's lines
        open_display(update_);
        load_pictures(update_);
        testing::internal::GetCapturedStdout();
    }
    static void TearDownTestSuite() {
        free_pictures(update_);
        SDL_Quit();
    }
    void SetUp() override {
        ASSERT_NE(update_.screen, nullptr) << SDL_GetError();
        ASSERT_NE(update_.background, nullptr);
        ASSERT_NE(update_.done, nullptr);
        ASSERT_NE(update_.bar, nullptr);
        ASSERT_EQ(update_.screen->w, 480);
        ASSERT_EQ(update_.screen->h, 640);
        ASSERT_EQ(update_.screen->format->BytesPerPixel, 4);
        ASSERT_EQ(update_.screen->format->Rmask, 0x00FF0000u);
        ASSERT_EQ(update_.screen->format->Bmask, 0x000000FFu);
        update_.last_progress = -1;
        update_.flips = 0;
        paint_screen(0x00FF00FF);
    }

    static void paint_screen(uint32_t colour) { SDL_FillRect(update_.screen, nullptr, colour); }

    // Counts screen pixels whose colour differs from what the picture at that place
    // holds: the bar picture's rows inside the covered part of the bar frame
    // (panel columns 346 to 377, rows 440 - fill to 439), the background elsewhere.
    static int pixels_off(int fill) {
        SDL_Surface *screen = update_.screen;
        SDL_LockSurface(screen);
        int off = 0;
        const int first_row = 440 - fill;
        for (int row = 0; row < 640; ++row) {
            for (int column = 0; column < 480; ++column) {
                const bool in_bar =
                    column >= 346 && column <= 377 && row >= first_row && row <= 439;
                const uint32_t expected = in_bar
                                              ? pixel_at(update_.bar, column - 346, row - first_row)
                                              : pixel_at(update_.background, column, row);
                off += ((pixel_at(screen, column, row) ^ expected) & kRgbMask) != 0;
            }
        }
        SDL_UnlockSurface(screen);
        return off;
    }

    static int pixels_not(uint32_t colour) {
        SDL_Surface *screen = update_.screen;
        int off = 0;
        for (int row = 0; row < 640; ++row) {
            for (int column = 0; column < 480; ++column) {
                off += ((pixel_at(screen, column, row) ^ colour) & kRgbMask) != 0;
            }
        }
        return off;
    }

    static UpdateScreen update_;
};

UpdateScreen Drawing::update_;

struct FillCase {
    int32_t progress;
    int fill; // bar frame columns covered, landscape X 200 to 199 + fill
};

class DrawingProgress : public Drawing, public testing::WithParamInterface<FillCase> {};

TEST_P(DrawingProgress, ShowsTheBarPictureOverFillRowsOfTheFrame) {
    const FillCase c = GetParam();
    draw_progress(update_.screen, update_.background, update_.bar, c.progress);
    EXPECT_EQ(pixels_off(c.fill), 0) << "p = " << c.progress;
}

INSTANTIATE_TEST_SUITE_P(Values, DrawingProgress,
                         testing::Values(FillCase{0, 1}, FillCase{1, 2}, FillCase{42, 100},
                                         FillCase{50, 120}, FillCase{99, 237}, FillCase{100, 240},
                                         FillCase{-5, 1}, FillCase{250, 240},
                                         FillCase{INT32_MAX, 240}, FillCase{INT32_MIN, 1}),
                         [](const auto &info) {
                             const int32_t p = info.param.progress;
                             return (p < 0 ? "p_minus" + std::to_string(-int64_t{p})
                                           : "p" + std::to_string(p));
                         });

TEST_F(Drawing, FirstValueDrawsAndFlipsTheSameValueAgainDoesNothing) {
    EXPECT_TRUE(show_progress(update_, 42));
    EXPECT_EQ(update_.flips, 1);
    EXPECT_EQ(pixels_off(100), 0);

    paint_screen(0x00123456);
    EXPECT_FALSE(show_progress(update_, 42));
    EXPECT_EQ(update_.flips, 1);
    EXPECT_EQ(pixels_not(0x00123456), 0) << "the repeated value was drawn";
    EXPECT_EQ(update_.last_progress, 42);
}

TEST_F(Drawing, NoProgressFileAtTheFirstPollDrawsTheSliver) {
    // The starting -1 differs from the 0 a missing file gives.
    EXPECT_TRUE(show_progress(update_, 0));
    EXPECT_EQ(update_.flips, 1);
    EXPECT_EQ(pixels_off(1), 0);
}

TEST_F(Drawing, ValuesThatLookTheSameButDifferAreDrawnAgain) {
    // -5 and 0 look alike, as do 250 and 100; the values read still differ.
    EXPECT_TRUE(show_progress(update_, -5));
    EXPECT_TRUE(show_progress(update_, 0));
    EXPECT_TRUE(show_progress(update_, 250));
    EXPECT_TRUE(show_progress(update_, 100));
    EXPECT_EQ(update_.flips, 4);
    EXPECT_EQ(pixels_off(240), 0);
}

TEST_F(Drawing, CompletionPictureCoversTheScreen) {
    draw_progress(update_.screen, update_.background, update_.bar, 42);
    draw_completion(update_.screen, update_.background, update_.done);
    int off = 0;
    for (int row = 0; row < 640; ++row) {
        for (int column = 0; column < 480; ++column) {
            off += ((pixel_at(update_.screen, column, row) ^ pixel_at(update_.done, column, row)) &
                    kRgbMask) != 0;
        }
    }
    EXPECT_EQ(off, 0);
}

TEST_F(Drawing, MissingPicturesAreSkipped) {
    // Without a bar only the background is drawn; without a completion picture the
    // background stays; without a screen nothing happens at all.
    draw_progress(update_.screen, update_.background, nullptr, 42);
    EXPECT_EQ(pixels_off(0), 0);
    draw_completion(update_.screen, update_.background, nullptr);
    EXPECT_EQ(pixels_off(0), 0);

    paint_screen(0x00123456);
    draw_progress(update_.screen, nullptr, update_.bar, 100);
    EXPECT_EQ(pixels_not(0x00123456), 32 * 240);

    UpdateScreen headless;
    headless.background = update_.background;
    headless.bar = update_.bar;
    EXPECT_TRUE(show_progress(headless, 42));
    EXPECT_EQ(headless.flips, 0);
    draw_completion(nullptr, update_.background, update_.done);
}

} // namespace
