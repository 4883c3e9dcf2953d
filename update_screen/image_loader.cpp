// Picture loader: stb_image decodes, the pixels are packed as 0xAARRGGBB into the
// staging buffer, and a new surface receives them turned a quarter turn anticlockwise,
// so that a landscape picture blitted onto the portrait panel is seen upright.
#include "image_loader.h"

#define STBI_NO_STDIO
#include <stb_image.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

std::array<uint32_t, kImageStagingPixels> image_staging_buffer;

namespace {

constexpr Uint32 kRedMask = 0x00FF0000;
constexpr Uint32 kGreenMask = 0x0000FF00;
constexpr Uint32 kBlueMask = 0x000000FF;
constexpr Uint32 kAlphaMask = 0xFF000000;

// The turn moves four pixels at a time: the compiler maps this onto the machine's
// vector registers where it has them and onto plain words where it does not.
using Pixels4 = uint32_t __attribute__((vector_size(16)));

#if defined(__clang__)
#define SHUFFLE4(a, b, i0, i1, i2, i3) __builtin_shufflevector(a, b, i0, i1, i2, i3)
#else
#define SHUFFLE4(a, b, i0, i1, i2, i3) __builtin_shuffle(a, b, Pixels4{i0, i1, i2, i3})
#endif

Pixels4 load4(const void *from) {
    Pixels4 pixels;
    memcpy(&pixels, from, sizeof pixels);
    return pixels;
}

void store4(void *to, Pixels4 pixels) {
    memcpy(to, &pixels, sizeof pixels);
}

// 0xAARRGGBB from the decoder's bytes red, green, blue, alpha.
uint32_t packed(const unsigned char *p) {
    return uint32_t{p[3]} << 24 | uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | uint32_t{p[2]};
}

// Packs the decoder's RGBA byte quadruples into 0xAARRGGBB words in the staging buffer.
// On a little-endian machine a quadruple read as one word is 0xAABBGGRR: turning the
// word by 16 bits brings red and blue into their places. The loop is kept plain, its
// pointers marked as not overlapping and its count a multiple of 8, so that the
// compiler runs it on vector registers where the machine has them, two at a time.
void pack_pixels(const unsigned char *__restrict rgba, int32_t pixel_count) {
    uint32_t *__restrict staged = image_staging_buffer.data();
    int32_t i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        const int32_t count8 = pixel_count / 8 * 8;
#pragma GCC unroll 2
        for (; i < count8; ++i) {
            uint32_t abgr;
            memcpy(&abgr, rgba + 4 * i, sizeof abgr);
            staged[i] = (abgr & 0xFF00FF00) | (std::rotl(abgr, 16) & 0x00FF00FF);
        }
    }
    for (; i < pixel_count; ++i) {
        staged[i] = packed(rgba + 4 * i);
    }
}

// The turn works through bands of this many picture rows (surface columns): a band's
// rows stay in the cache while the band is read column after column, and each surface
// row receives one run of that many pixels.
constexpr int32_t kTurnBand = 16;

// The 4 x 4 pixels at surface rows k to k + 3, columns j to j + 3: staged rows j to
// j + 3, columns width - 4 - k to width - 1 - k, transposed in registers. Surface row
// k + m takes staged column width - 1 - k - m, the transpose's row 3 - m.
void turn_4x4(uint32_t *target, int32_t target_pitch, const uint32_t *source, int32_t width) {
    // rn holds staged row j + n from its column width - 4 - k to width - 1 - k.
    const Pixels4 r0 = load4(source);
    const Pixels4 r1 = load4(source + width);
    const Pixels4 r2 = load4(source + 2 * width);
    const Pixels4 r3 = load4(source + 3 * width);
    const Pixels4 low01 = SHUFFLE4(r0, r1, 0, 4, 1, 5);
    const Pixels4 low23 = SHUFFLE4(r2, r3, 0, 4, 1, 5);
    const Pixels4 high01 = SHUFFLE4(r0, r1, 2, 6, 3, 7);
    const Pixels4 high23 = SHUFFLE4(r2, r3, 2, 6, 3, 7);
    store4(target, SHUFFLE4(high01, high23, 2, 3, 6, 7));
    store4(target + target_pitch, SHUFFLE4(high01, high23, 0, 1, 4, 5));
    store4(target + 2 * target_pitch, SHUFFLE4(low01, low23, 2, 3, 6, 7));
    store4(target + 3 * target_pitch, SHUFFLE4(low01, low23, 0, 1, 4, 5));
}

// Surface row k is picture column width - 1 - k read from top to bottom, that is
// surface pixel (j, k) = staged pixel j * width + (width - 1 - k).
void turn_into(SDL_Surface *surface, int32_t width, int32_t height) {
    auto *target = static_cast<uint32_t *>(surface->pixels);
    const int32_t pitch = surface->pitch / 4;
    const uint32_t *staged = image_staging_buffer.data();
    const int32_t width4 = width / 4 * 4;
    const int32_t height4 = height / 4 * 4;
    for (int32_t j0 = 0; j0 < height4; j0 += kTurnBand) {
        const int32_t j_end = std::min(j0 + kTurnBand, height4);
        for (int32_t k = 0; k < width4; k += 4) {
            for (int32_t j = j0; j < j_end; j += 4) {
                turn_4x4(target + k * pitch + j, pitch, staged + j * width + (width - 4 - k),
                         width);
            }
        }
    }
    // What the 4 x 4 blocks leave: the last rows and the last columns of the surface.
    for (int32_t k = 0; k < width; ++k) {
        const int32_t j_first = k < width4 ? height4 : 0;
        for (int32_t j = j_first; j < height; ++j) {
            target[k * pitch + j] = staged[j * width + (width - 1 - k)];
        }
    }
}

} // namespace

SDL_Surface *load_embedded_image(const unsigned char *data, int32_t length) {
    int width = 0;
    int height = 0;
    int channels = 0;
    // No bytes, or a negative length, is a failed decode; the decoder is not asked.
    stbi_uc *rgba = data == nullptr || length < 1
                        ? nullptr
                        : stbi_load_from_memory(data, length, &width, &height, &channels, 4);
    printf("%p:%dx%d@%dchn\n", static_cast<const void *>(data), width, height, channels);
    if (rgba == nullptr) {
        puts("load failed");
        return nullptr;
    }
    // A picture must fit the staging buffer; the product is taken in 64 bits so that no
    // reported size can wrap around.
    const int64_t pixel_count = int64_t{width} * int64_t{height};
    if (width < 1 || height < 1 || pixel_count > kImageStagingPixels) {
        stbi_image_free(rgba);
        return nullptr;
    }
    pack_pixels(rgba, static_cast<int32_t>(pixel_count));
    stbi_image_free(rgba);

    SDL_Surface *surface =
        SDL_CreateRGBSurface(0, height, width, 32, kRedMask, kGreenMask, kBlueMask, kAlphaMask);
    if (surface == nullptr) {
        return nullptr;
    }
    turn_into(surface, width, height);
    return surface;
}
