// The picture loader on the built-in pictures, on bytes that are no picture, and on
// pictures at and beyond the staging buffer's size.
#include "embedded_pictures.h"
#include "image_loader.h"
#include "test_support.h"

#define STBI_NO_STDIO
#include <stb_image.h>
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

namespace {

struct Picture {
    const char *name;
    const unsigned char *data;
    int32_t length;
    int width;
    int height;
};

const Picture kBuiltInPictures[] = {
    {"background_image", background_image, background_image_length, 640, 480},
    {"done_image", done_image, done_image_length, 640, 480},
    {"progress_bar_image", progress_bar_image, progress_bar_image_length, 240, 32},
};

std::string loader_line(const void *data, int width, int height, int channels) {
    char line[64];
    snprintf(line, sizeof line, "%p:%dx%d@%dchn\n", data, width, height, channels);
    return line;
}

// Loads and returns what the loader printed.
SDL_Surface *load_capturing_output(const unsigned char *data, int32_t length, std::string &output) {
    SDL_Surface *surface = nullptr;
    output = testsupport::CaptureStdout([&] { surface = load_embedded_image(data, length); });
    return surface;
}

uint32_t surface_pixel(const SDL_Surface *surface, int column, int row) {
    const auto *bytes = static_cast<const unsigned char *>(surface->pixels);
    return reinterpret_cast<const uint32_t *>(bytes + row * surface->pitch)[column];
}

// The picture as the decoder gives it, packed as 0xAARRGGBB, row after row.
struct Decoded {
    int width = 0;
    int height = 0;
    std::vector<uint32_t> pixels;
    uint32_t at(int x, int y) const { return pixels[size_t(y) * width + x]; }
};

Decoded decode_reference(const unsigned char *data, int32_t length) {
    Decoded decoded;
    int channels = 0;
    stbi_uc *rgba =
        stbi_load_from_memory(data, length, &decoded.width, &decoded.height, &channels, 4);
    if (rgba == nullptr) {
        return decoded;
    }
    const size_t count = size_t(decoded.width) * decoded.height;
    for (size_t i = 0; i < count; ++i) {
        const stbi_uc *p = rgba + 4 * i;
        decoded.pixels.push_back(uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 |
                                 p[2]);
    }
    stbi_image_free(rgba);
    return decoded;
}

void append_bytes(void *context, void *data, int size) {
    auto *bytes = static_cast<std::vector<unsigned char> *>(context);
    const auto *first = static_cast<const unsigned char *>(data);
    bytes->insert(bytes->end(), first, first + size);
}

// An RGB PNG (or, with 4 channels, an RGBA PNG whose alpha varies too) of the given
// size with a pattern that differs at every corner.
std::vector<unsigned char> make_png(int width, int height, int channels = 3) {
    std::vector<unsigned char> pixels(size_t(width) * height * channels);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            unsigned char *p = &pixels[(size_t(y) * width + x) * channels];
            p[0] = static_cast<unsigned char>(x);
            p[1] = static_cast<unsigned char>(y);
            p[2] = static_cast<unsigned char>(x ^ y);
            if (channels == 4) {
                p[3] = static_cast<unsigned char>(x * 7 + y * 3);
            }
        }
    }
    std::vector<unsigned char> png;
    EXPECT_NE(stbi_write_png_to_func(append_bytes, &png, width, height, channels, pixels.data(),
                                     width * channels),
              0);
    return png;
}

void PrintTo(const Picture &picture, std::ostream *out) {
    *out << picture.name;
}

class BuiltInPicture : public testing::TestWithParam<Picture> {};

TEST_P(BuiltInPicture, PrintsItsSizeAndGivesTheTurnedSurface) {
    const Picture &picture = GetParam();
    std::string output;
    SDL_Surface *surface = load_capturing_output(picture.data, picture.length, output);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(output, loader_line(picture.data, picture.width, picture.height, 3));

    EXPECT_EQ(surface->w, picture.height);
    EXPECT_EQ(surface->h, picture.width);
    EXPECT_EQ(surface->flags & SDL_HWSURFACE, 0u);
    EXPECT_EQ(surface->format->BitsPerPixel, 32);
    EXPECT_EQ(surface->format->Rmask, 0x00FF0000u);
    EXPECT_EQ(surface->format->Gmask, 0x0000FF00u);
    EXPECT_EQ(surface->format->Bmask, 0x000000FFu);
    EXPECT_EQ(surface->format->Amask, 0xFF000000u);

    const Decoded decoded = decode_reference(picture.data, picture.length);
    ASSERT_EQ(decoded.width, picture.width);
    const int w = picture.width;
    const int h = picture.height;
    // Corners: top-right to the surface's top-left, top-left to its bottom-left,
    // bottom-left to its bottom-right, bottom-right to its top-right.
    EXPECT_EQ(surface_pixel(surface, 0, 0), decoded.at(w - 1, 0));
    EXPECT_EQ(surface_pixel(surface, 0, w - 1), decoded.at(0, 0));
    EXPECT_EQ(surface_pixel(surface, h - 1, w - 1), decoded.at(0, h - 1));
    EXPECT_EQ(surface_pixel(surface, h - 1, 0), decoded.at(w - 1, h - 1));

    int mismatches = 0;
    int not_opaque = 0;
    for (int row = 0; row < surface->h; ++row) {
        for (int column = 0; column < surface->w; ++column) {
            const uint32_t pixel = surface_pixel(surface, column, row);
            mismatches += pixel != decoded.at(w - 1 - row, column);
            not_opaque += (pixel >> 24) != 255;
        }
    }
    EXPECT_EQ(mismatches, 0) << "pixels not where the quarter turn puts them";
    EXPECT_EQ(not_opaque, 0) << "pixels with alpha below 255";
    SDL_FreeSurface(surface);
}

INSTANTIATE_TEST_SUITE_P(Pictures, BuiltInPicture, testing::ValuesIn(kBuiltInPictures),
                         testsupport::kCaseName);

TEST(LoadEmbeddedImage, FullSizePictureFillsTheStagingBufferToItsLastElement) {
    image_staging_buffer.back() = 0x12345678;
    std::string output;
    SDL_Surface *surface = load_capturing_output(background_image, background_image_length, output);
    ASSERT_NE(surface, nullptr);
    const Decoded decoded = decode_reference(background_image, background_image_length);
    EXPECT_EQ(image_staging_buffer.back(), decoded.at(639, 479));
    EXPECT_EQ(image_staging_buffer.front(), decoded.at(0, 0));
    SDL_FreeSurface(surface);
}

TEST(LoadEmbeddedImage, PlainTextIsNoPicture) {
    static const unsigned char text[] = "This is a line of plain English text, not a picture.";
    std::string output;
    SDL_Surface *surface = load_capturing_output(text, sizeof text - 1, output);
    EXPECT_EQ(surface, nullptr);
    EXPECT_EQ(output, loader_line(text, 0, 0, 0) + "load failed\n");
}

TEST(LoadEmbeddedImage, NoBytesIsAFailedLoad) {
    for (int32_t length : {0, -1, INT32_MIN}) {
        std::string output;
        EXPECT_EQ(load_capturing_output(progress_bar_image, length, output), nullptr);
        EXPECT_EQ(output, loader_line(progress_bar_image, 0, 0, 0) + "load failed\n");
    }
}

TEST(LoadEmbeddedImage, DamagedPictureFails) {
    std::string output;
    SDL_Surface *surface =
        load_capturing_output(progress_bar_image, progress_bar_image_length / 2, output);
    EXPECT_EQ(surface, nullptr);
    EXPECT_NE(output.find("\nload failed\n"), std::string::npos) << output;
}

TEST(LoadEmbeddedImage, PictureLargerThanTheStagingBufferGivesNoSurface) {
    // 641 x 480 is one column more than the buffer holds. The buffer must stay as it
    // was: nothing is packed into it, let alone past its end.
    const std::vector<unsigned char> png = make_png(641, 480);
    image_staging_buffer.fill(0xDEADBEEF);
    std::string output;
    SDL_Surface *surface =
        load_capturing_output(png.data(), static_cast<int32_t>(png.size()), output);
    EXPECT_EQ(surface, nullptr);
    EXPECT_EQ(output, loader_line(png.data(), 641, 480, 3));
    int touched = 0;
    for (uint32_t pixel : image_staging_buffer) {
        touched += pixel != 0xDEADBEEF;
    }
    EXPECT_EQ(touched, 0);
}

TEST(LoadEmbeddedImage, PortraitPictureOfTheBufferSizeLoads) {
    // 480 x 640 has exactly the buffer's pixel count in the other shape.
    const std::vector<unsigned char> png = make_png(480, 640);
    std::string output;
    SDL_Surface *surface =
        load_capturing_output(png.data(), static_cast<int32_t>(png.size()), output);
    ASSERT_NE(surface, nullptr);
    EXPECT_EQ(output, loader_line(png.data(), 480, 640, 3));
    EXPECT_EQ(surface->w, 640);
    EXPECT_EQ(surface->h, 480);
    const Decoded decoded = decode_reference(png.data(), static_cast<int32_t>(png.size()));
    EXPECT_EQ(surface_pixel(surface, 0, 0), decoded.at(479, 0));
    EXPECT_EQ(surface_pixel(surface, 639, 479), decoded.at(0, 639));
    SDL_FreeSurface(surface);
}

struct Size {
    int width;
    int height;
    int channels;
};

void PrintTo(const Size &size, std::ostream *out) {
    *out << size.width << " x " << size.height << ", " << size.channels << " channels";
}

class TurnedPicture : public testing::TestWithParam<Size> {};

TEST_P(TurnedPicture, EveryPixelLandsWhereTheQuarterTurnPutsIt) {
    // Sizes that are no multiple of four as well, the largest landscape picture one
    // column short of the limit, and pictures with an alpha channel of their own.
    const Size size = GetParam();
    const std::vector<unsigned char> png = make_png(size.width, size.height, size.channels);
    const auto length = static_cast<int32_t>(png.size());
    std::string output;
    SDL_Surface *surface = load_capturing_output(png.data(), length, output);
    ASSERT_NE(surface, nullptr);
    ASSERT_EQ(surface->w, size.height);
    ASSERT_EQ(surface->h, size.width);
    const Decoded decoded = decode_reference(png.data(), length);
    int mismatches = 0;
    for (int row = 0; row < surface->h; ++row) {
        for (int column = 0; column < surface->w; ++column) {
            mismatches +=
                surface_pixel(surface, column, row) != decoded.at(size.width - 1 - row, column);
        }
    }
    EXPECT_EQ(mismatches, 0);
    SDL_FreeSurface(surface);
}

INSTANTIATE_TEST_SUITE_P(Sizes, TurnedPicture,
                         testing::Values(Size{1, 1, 3}, Size{3, 5, 3}, Size{4, 4, 3},
                                         Size{37, 23, 3}, Size{18, 33, 3}, Size{639, 480, 3},
                                         Size{37, 23, 4}, Size{64, 48, 4}),
                         [](const auto &info) {
                             return "w" + std::to_string(info.param.width) + "_h" +
                                    std::to_string(info.param.height) + "_c" +
                                    std::to_string(info.param.channels);
                         });

} // namespace
