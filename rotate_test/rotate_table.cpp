#include "rotate_table.h"

#include <cstdio>

std::array<std::int32_t, kFramePixels> rotate_table90;

static bool is_corner(int px, int py) {
    return (px == 0 || px == kPortraitWidth - 1) && (py == 0 || py == kPortraitHeight - 1);
}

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

// The portrait frame is walked in strips one cache line (16 pixels) wide, top to
// bottom. Within a strip the 16 landscape rows that feed it are read backwards from
// their right end, so every landscape line fetched is used for 16 portrait rows before
// it is left, while the table and the portrait frame advance one line a row. Lines of
// the table and of the portrait frame a few rows ahead are requested in advance.
namespace {
constexpr int kStripWidth = 16;
constexpr int kPrefetchRows = 8;
constexpr int kPrefetchDistance = kPrefetchRows * kPortraitWidth;

inline void gather_strip_row(const std::uint32_t *src, const std::int32_t *entry,
                             std::uint32_t *out) {
#pragma GCC unroll 16
    for (int k = 0; k < kStripWidth; ++k) {
        out[k] = src[entry[k]];
    }
}
} // namespace

void rotate_frame90(const std::uint32_t *src, std::uint32_t *dst) {
    const std::int32_t *table = rotate_table90.data();
    for (int column = 0; column < kPortraitWidth; column += kStripWidth) {
        int i = column;
        for (; i < kFramePixels - kPrefetchDistance; i += kPortraitWidth) {
            __builtin_prefetch(table + i + kPrefetchDistance, 0);
            __builtin_prefetch(dst + i + kPrefetchDistance, 1);
            gather_strip_row(src, table + i, dst + i);
        }
        for (; i < kFramePixels; i += kPortraitWidth) {
            gather_strip_row(src, table + i, dst + i);
        }
    }
    const int last = kFramePixels - 1;
    std::printf("%d, src %d, value %x\n", last, rotate_table90[last],
                static_cast<unsigned>(src[rotate_table90[last]]));
}
