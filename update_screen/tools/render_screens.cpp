// render_update_screens <folder>: draws the update screen's states through the real
// loader and drawing code on SDL's dummy screen, turns each panel image back into the
// 640 x 480 landscape view the user sees and writes it as a PNG file into <folder>.
#include "update_flow.h"

#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb_image_write.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kViewWidth = 640;
constexpr int kViewHeight = 480;

// Panel column c, row r is seen at X = 639 - r, Y = c.
std::vector<unsigned char> landscape_rgb(SDL_Surface *screen) {
    std::vector<unsigned char> rgb(kViewWidth * kViewHeight * 3);
    SDL_LockSurface(screen);
    const SDL_PixelFormat *format = screen->format;
    for (int y = 0; y < kViewHeight; ++y) {
        for (int x = 0; x < kViewWidth; ++x) {
            const auto *row = static_cast<const unsigned char *>(screen->pixels) +
                              (kViewWidth - 1 - x) * screen->pitch;
            const Uint32 pixel = reinterpret_cast<const Uint32 *>(row)[y];
            unsigned char *out = &rgb[(y * kViewWidth + x) * 3];
            SDL_GetRGB(pixel, const_cast<SDL_PixelFormat *>(format), &out[0], &out[1], &out[2]);
        }
    }
    SDL_UnlockSurface(screen);
    return rgb;
}

bool save_view(SDL_Surface *screen, const std::string &path) {
    const std::vector<unsigned char> rgb = landscape_rgb(screen);
    if (stbi_write_png(path.c_str(), kViewWidth, kViewHeight, 3, rgb.data(), kViewWidth * 3) == 0) {
        fprintf(stderr, "cannot write %s\n", path.c_str());
        return false;
    }
    printf("%s\n", path.c_str());
    return true;
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 2) {
        fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    setenv("SDL_VIDEODRIVER", "dummy", 1);

    UpdateScreen update;
    open_display(update);
    load_pictures(update);
    if (update.screen == nullptr || update.background == nullptr || update.done == nullptr ||
        update.bar == nullptr) {
        fprintf(stderr, "no screen or pictures to render\n");
        return 1;
    }
    bool saved = true;
    for (int32_t progress : {0, 1, 42, 100}) {
        draw_progress(update.screen, update.background, update.bar, progress);
        saved &= save_view(update.screen, folder + "/update_" + std::to_string(progress) + ".png");
    }
    draw_completion(update.screen, update.background, update.done);
    saved &= save_view(update.screen, folder + "/update_done.png");

    free_pictures(update);
    SDL_Quit();
    return saved ? 0 : 1;
}
