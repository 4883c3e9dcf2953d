/*
 * Checks the quarter-turn lookup table and the frame copy built on it, using plain pixel vectors
 * without SDL. The table is filled once for the suite; the lines printed meanwhile are kept in
 * g_table_log for the first test, and the others rely on the filled table. Portrait pixel (px, py)
 * takes landscape pixel (639 - py, px), and the tests check this rule by single entries, by a
 * frame of indices, by the red band and by marked corners. rotate_frame90 prints a line as well,
 * so its calls run under a capture.
 */
#include "rotate_table.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <vector>

namespace {

constexpr std::uint32_t kRed = 0x00ff0000; // red in bits 16 to 23, no alpha

std::string g_table_log;

class RotateTable : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { g_table_log = testsupport::CaptureStdout(make_rotate_table90); }

    // Landscape frame, black but for the band lx = 0 to 19 in every row.
    static std::vector<std::uint32_t> banded_frame() {
        std::vector<std::uint32_t> frame(kFramePixels, 0);
        for (int ly = 0; ly < kLandscapeHeight; ++ly) {
            for (int lx = 0; lx < 20; ++lx) {
                frame[ly * kLandscapeWidth + lx] = kRed;
            }
        }
        return frame;
    }

    // dst must already hold kFramePixels words, because rotate_frame90 gets a bare pointer and
    // cannot grow it. Returns the line the call printed.
    static std::string rotate_logged(const std::vector<std::uint32_t> &src,
                                     std::vector<std::uint32_t> &dst) {
        return testsupport::CaptureStdout([&] { rotate_frame90(src.data(), dst.data()); });
    }
};

// Follows sx = 639 - y and sy = x: for x=479, y=0 this gives sx=639, sy=479. y is the outer loop,
// so both corners of the top row come first.
TEST_F(RotateTable, CornerLinesInLoopOrder) {
    EXPECT_EQ(g_table_log, "x=0,y=0  sx=639,sy=0\n"
                           "x=479,y=0  sx=639,sy=479\n"
                           "x=0,y=639  sx=0,sy=0\n"
                           "x=479,y=639  sx=0,sy=479\n");
}

TEST_F(RotateTable, TellingEntries) {
    // Entry y * 480 + x holds sy * 640 + sx. Entry 479 (x=479, y=0) is 479 * 640 + 639 = 307199,
    // and entry 306720 (x=0, y=639) is 0.
    EXPECT_EQ(rotate_table90[0], 639);
    EXPECT_EQ(rotate_table90[479], 307199);
    EXPECT_EQ(rotate_table90[306720], 0);
    EXPECT_EQ(rotate_table90[307199], 306560);
}

// Every word of the source holds its own index: the result must hold each landscape
// index once, each at the place the quarter turn puts it.
TEST_F(RotateTable, RotationIsThePermutationOfTheQuarterTurn) {
    std::vector<std::uint32_t> src(kFramePixels);
    for (int i = 0; i < kFramePixels; ++i) {
        src[i] = static_cast<std::uint32_t>(i);
    }
    // The fill value is far above the largest index, so a word the rotation left out trips the
    // range check below. That check also keeps got within seen.
    std::vector<std::uint32_t> dst(kFramePixels, 0xdeadbeef);
    rotate_logged(src, dst);

    std::vector<int> seen(kFramePixels, 0);
    int misplaced = 0;
    for (int py = 0; py < kPortraitHeight; ++py) {
        for (int px = 0; px < kPortraitWidth; ++px) {
            const std::uint32_t got = dst[py * kPortraitWidth + px];
            ASSERT_LT(got, static_cast<std::uint32_t>(kFramePixels));
            ++seen[got];
            // For px=1, py=0 this is 1 * 640 + 639 = 1279, the right end of landscape row 1.
            const std::uint32_t want = px * kLandscapeWidth + (kLandscapeWidth - 1 - py);
            misplaced += got != want;
        }
    }
    EXPECT_EQ(misplaced, 0);
    int not_once = 0;
    for (int count : seen) {
        not_once += count != 1;
    }
    EXPECT_EQ(not_once, 0);
}

TEST_F(RotateTable, BandAlongLeftEdgeBecomesBottomRows) {
    // Filled with a value that is neither red nor black, so that an unwritten word counts as
    // wrong.
    std::vector<std::uint32_t> dst(kFramePixels, 0x12345678);
    const std::string line = rotate_logged(banded_frame(), dst);
    int wrong = 0;
    for (int py = 0; py < kPortraitHeight; ++py) {
        for (int px = 0; px < kPortraitWidth; ++px) {
            const std::uint32_t want = py >= 620 ? kRed : 0;
            wrong += dst[py * kPortraitWidth + px] != want;
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_EQ(line, "307199, src 306560, value ff0000\n");
}

TEST_F(RotateTable, CornersOfThePicture) {
    struct Corner {
        int lx, ly, px, py;
    };
    const Corner corners[] = {
        {639, 0, 0, 0},     // top-right to top-left
        {0, 0, 0, 639},     // top-left to bottom-left
        {0, 479, 479, 639}, // bottom-left to bottom-right
        {639, 479, 479, 0}, // bottom-right to top-right
    };
    std::vector<std::uint32_t> src(kFramePixels, 0);
    // The marks 1 to 4 differ from each other and from the zero background, so a swapped corner
    // shows as well as a lost one.
    std::uint32_t mark = 1;
    for (const Corner &c : corners) {
        src[c.ly * kLandscapeWidth + c.lx] = mark++;
    }
    std::vector<std::uint32_t> dst(kFramePixels, 0);
    rotate_logged(src, dst);
    mark = 1;
    for (const Corner &c : corners) {
        EXPECT_EQ(dst[c.py * kPortraitWidth + c.px], mark++)
            << "landscape (" << c.lx << "," << c.ly << ")";
    }
}

// The line shows the landscape's bottom-left word in plain lower-case hexadecimal, on
// every call.
TEST_F(RotateTable, LineOfEveryCall) {
    struct Case {
        std::uint32_t bottom_left;
        const char *line;
    };
    const Case cases[] = {
        {0x00ff0000, "307199, src 306560, value ff0000\n"},
        {0, "307199, src 306560, value 0\n"},
        {0xffffffff, "307199, src 306560, value ffffffff\n"},
        {0x00000abc, "307199, src 306560, value abc\n"},
    };
    // The other words hold 7, which no case expects, so the printed value must come from the
    // bottom-left word.
    std::vector<std::uint32_t> src(kFramePixels, 7);
    std::vector<std::uint32_t> dst(kFramePixels);
    for (const Case &c : cases) {
        src[(kLandscapeHeight - 1) * kLandscapeWidth] = c.bottom_left;
        EXPECT_EQ(rotate_logged(src, dst), c.line);
    }
    // src still holds abc from the last case, and two calls in one capture must print two full
    // lines.
    EXPECT_EQ(testsupport::CaptureStdout([&] {
                  rotate_frame90(src.data(), dst.data());
                  rotate_frame90(src.data(), dst.data());
              }),
              "307199, src 306560, value abc\n307199, src 306560, value abc\n");
}

} // namespace
