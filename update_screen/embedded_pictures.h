// The update screen's pictures, compiled into the program as the bytes of complete
// JPEG and PNG files.
#pragma once

#include <cstdint>

// 640 x 480 baseline JPEG: the screen during the update.
extern const unsigned char background_image[];
extern const int32_t background_image_length;

// 640 x 480 baseline JPEG: the completion screen.
extern const unsigned char done_image[];
extern const int32_t done_image_length;

// 240 x 32 RGB PNG: the progress bar strip.
extern const unsigned char progress_bar_image[];
extern const int32_t progress_bar_image_length;
