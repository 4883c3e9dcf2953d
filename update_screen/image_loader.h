// Decodes a built-in picture and turns it a quarter turn into panel layout.
#pragma once

#include <SDL.h>

#include <array>
#include <cstdint>

// Room for one 640 x 480 picture: the limit on the pixels of any picture loaded.
inline constexpr int32_t kImageStagingPixels = 640 * 480;

// Scratch space shared by all loads: the decoded picture as 0xAARRGGBB words, row
// after row, as many words a row as the picture is wide.
extern std::array<uint32_t, kImageStagingPixels> image_staging_buffer;

// Decodes the PNG or JPEG bytes at data and returns a new software surface holding the
// picture turned a quarter turn anticlockwise (a W x H picture gives an H x W surface),
// or nullptr. Prints "<data>:<w>x<h>@<channels>chn" and, if decoding fails, "load failed".
// The caller frees the surface with SDL_FreeSurface.
SDL_Surface *load_embedded_image(const unsigned char *data, int32_t length);
