// Picture loader: stb_image decodes, the pixels are packed as 0xAARRGGBB into the
// staging buffer, and a new surface receives them turned a quarter turn anticlockwise,
// so that a landscape picture blitted onto the portrait panel is seen upright.
#include "image_loader.h"

#define STBI_NO_STDIO
#include <stb_image.h>

#include <cstdio>

std::array<uint32_t, image_staging_pixels> image_staging_buffer;

namespace {

constexpr Uint32 red_mask = 0x00FF0000;
constexpr Uint32 green_mask = 0x0000FF00;
constexpr Uint32 blue_mask = 0x000000FF;
constexpr Uint32 alpha_mask = 0xFF000000;

// Packs width x height RGBA byte quadruples into the staging buffer.
void pack_pixels(const unsigned char *rgba, int32_t pixel_count) {
    for (int32_t i = 0; i < pixel_count; ++i) {
        const unsigned char *p = rgba + 4 * i;
        image_staging_buffer[i] =
            uint32_t{p[3]} << 24 | uint32_t{p[0]} << 16 | uint32_t{p[1]} << 8 | uint32_t{p[2]};
    }
}

// Surface row k is picture column width - 1 - k read from top to bottom.
void turn_into(SDL_Surface *surface, int32_t width, int32_t height) {
    auto *rows = static_cast<unsigned char *>(surface->pixels);
    for (int32_t k = 0; k < width; ++k) {
        auto *row = reinterpret_cast<uint32_t *>(rows + k * surface->pitch);
        const uint32_t *column = image_staging_buffer.data() + (width - 1 - k);
        for (int32_t j = 0; j < height; ++j) {
            row[j] = column[j * width];
        }
    }
}

} // namespace

SDL_Surface *load_embedded_image(const unsigned char *data, int32_t length) {
    int width = 0;
    int height = 0;
    int channels = 0;
    stbi_uc *rgba = stbi_load_from_memory(data, length, &width, &height, &channels, 4);
    printf("%p:%dx%d@%dchn\n", static_cast<const void *>(data), width, height, channels);
    if (rgba == nullptr) {
        puts("load failed");
        return nullptr;
    }
    // A picture must fit the staging buffer; the product is taken in 64 bits so that no
    // reported size can wrap around.
    const int64_t pixel_count = int64_t{width} * int64_t{height};
    if (width < 1 || height < 1 || pixel_count > image_staging_pixels) {
        stbi_image_free(rgba);
        return nullptr;
    }
    pack_pixels(rgba, static_cast<int32_t>(pixel_count));
    stbi_image_free(rgba);

    SDL_Surface *surface =
        SDL_CreateRGBSurface(0, height, width, 32, red_mask, green_mask, blue_mask, alpha_mask);
    if (surface == nullptr) {
        return nullptr;
    }
    turn_into(surface, width, height);
    return surface;
}
