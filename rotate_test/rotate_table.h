// Quarter turn of the 640 x 480 landscape frame into the panel's 480 x 640 portrait
// layout through a lookup table built once.
#pragma once

#include <array>
#include <cstdint>

constexpr int kLandscapeWidth = 640;
constexpr int kLandscapeHeight = 480;
constexpr int kPortraitWidth = 480;
constexpr int kPortraitHeight = 640;
constexpr int kFramePixels = kLandscapeWidth * kLandscapeHeight;
static_assert(kFramePixels == kPortraitWidth * kPortraitHeight);

// Entry py * 480 + px holds the landscape index px * 640 + (639 - py).
extern std::array<std::int32_t, kFramePixels> rotate_table90;

// Fills rotate_table90 and logs its four corners.
void make_rotate_table90();
// dst[i] = src[rotate_table90[i]] for every portrait pixel i; logs the last entry.
void rotate_frame90(const std::uint32_t *src, std::uint32_t *dst);
