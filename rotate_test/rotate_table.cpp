#include "rotate_table.h"

#include <cstdio>

alignas(64) std::array<std::int32_t, kFramePixels> rotate_table90;

namespace {

bool is_corner(int px, int py) {
    return (px == 0 || px == kPortraitWidth - 1) && (py == 0 || py == kPortraitHeight - 1);
}

} // namespace

void make_rotate_table90() {
    for (int py = 0; py < kPortraitHeight; ++py) {
        for (int px = 0; px < kPortraitWidth; ++px) {
            const int sx = kLandscapeWidth - 1 - py;
            const int sy = px;
            rotate_table90[py * kPortraitWidth + px] = sy * kLandscapeWidth + sx;
            if (is_corner(px, py)) {
                std::printf("x=%d,y=%d  sx=%d,sy=%d\n", px, py, sx, sy);
            }
        }
    }
}

// The portrait frame is walked in strips one cache line (16 pixels) wide, from top to
// bottom, in blocks of 16 rows. The 16 landscape rows that feed a strip are read
// backwards from their right end, so each landscape line fetched serves 16 portrait
// rows before it is left. Ahead of the walk the lines of the table and of the portrait
// frame 8 rows further down are requested, and before a block the 16 landscape lines
// that the next block reads. The frames and the table never overlap (__restrict), so
// the compiler may keep the 16 words of a strip row in registers and store them
// together.
namespace {
constexpr int kStripWidth = 16;
constexpr int kBlockRows = 16;
constexpr int kBlocks = kPortraitHeight / kBlockRows;
constexpr int kPrefetchDistance = 8 * kPortraitWidth;
static_assert(kPortraitWidth % kStripWidth == 0 && kPortraitHeight % kBlockRows == 0);

inline void gather_strip_row(const std::uint32_t *__restrict src,
                             const std::int32_t *__restrict entry, std::uint32_t *__restrict out) {
#pragma GCC unroll 16
    for (int k = 0; k < kStripWidth; ++k) {
        out[k] = src[entry[k]];
    }
}

inline void request_rows_ahead(const std::int32_t *table, std::uint32_t *dst, int i) {
    if (i < kFramePixels - kPrefetchDistance) {
        __builtin_prefetch(table + i + kPrefetchDistance, 0);
        __builtin_prefetch(dst + i + kPrefetchDistance, 1);
    }
}

void gather_strip_block(const std::uint32_t *__restrict src, std::uint32_t *__restrict dst,
                        int column, int block) {
    const std::int32_t *__restrict table = rotate_table90.data();
    // The landscape lines of the next block: rows column to column + 15, the 16
    // columns before those of this block. (In this body: GCC takes a function of
    // prefetches alone for a pure one and drops its calls.)
    if (block + 1 < kBlocks) {
        int line = column * kLandscapeWidth + (kLandscapeWidth - kBlockRows * (block + 2));
        for (int k = 0; k < kStripWidth; ++k, line += kLandscapeWidth) {
            __builtin_prefetch(src + line, 0);
        }
    }
    const int first = block * kBlockRows * kPortraitWidth + column;
    for (int i = first; i < first + kBlockRows * kPortraitWidth; i += kPortraitWidth) {
        request_rows_ahead(table, dst, i);
        gather_strip_row(src, table + i, dst + i);
    }
}
} // namespace

void rotate_frame90(const std::uint32_t *src, std::uint32_t *dst) {
    for (int column = 0; column < kPortraitWidth; column += kStripWidth) {
        for (int block = 0; block < kBlocks; ++block) {
            gather_strip_block(src, dst, column, block);
        }
    }
    const int last = kFramePixels - 1;
    std::printf("%d, src %d, value %x\n", last, rotate_table90[last],
                static_cast<unsigned>(src[rotate_table90[last]]));
}
