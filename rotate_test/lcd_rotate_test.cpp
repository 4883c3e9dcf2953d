#include "lcd_rotate_test.h"

#include "lcd_fb.h"
#include "rotate_table.h"

#include <cstdint>
#include <cstdio>

extern "C" {
int gLoopRun = 1;
}

int open_surfaces(TestSurfaces *surfaces) {
    *surfaces = {};
    surfaces->screen =
        SDL_SetVideoMode(kPortraitWidth, kPortraitHeight, 32, SDL_HWSURFACE | SDL_DOUBLEBUF);
    if (surfaces->screen == nullptr) {
        std::fprintf(stderr, "Couldn't set video mode: %s\n", SDL_GetError());
        return -1;
    }
    const SDL_PixelFormat *format = surfaces->screen->format;
    surfaces->landscape =
        SDL_CreateRGBSurface(SDL_SWSURFACE, kLandscapeWidth, kLandscapeHeight, 32, format->Rmask,
                             format->Gmask, format->Bmask, format->Amask);
    surfaces->portrait =
        SDL_CreateRGBSurface(SDL_SWSURFACE, kPortraitWidth, kPortraitHeight, 32, format->Rmask,
                             format->Gmask, format->Bmask, format->Amask);
    if (surfaces->landscape == nullptr || surfaces->portrait == nullptr) {
        std::fprintf(stderr, "Couldn't create surface: %s\n", SDL_GetError());
        free_surfaces(surfaces);
        return -1;
    }
    return 0;
}

void free_surfaces(TestSurfaces *surfaces) {
    SDL_FreeSurface(surfaces->landscape);
    SDL_FreeSurface(surfaces->portrait);
    SDL_FreeSurface(surfaces->screen);
    *surfaces = {};
}

namespace {

void draw_pattern(SDL_Surface *screen, SDL_Surface *landscape, SDL_Rect *band) {
    const Uint32 black = SDL_MapRGB(screen->format, 0, 0, 0);
    const Uint32 red = SDL_MapRGB(screen->format, 255, 0, 0);
    SDL_FillRect(landscape, nullptr, black);
    SDL_FillRect(landscape, band, red);
}

void turn_frame(SDL_Surface *landscape, SDL_Surface *portrait) {
    SDL_LockSurface(landscape);
    SDL_LockSurface(portrait);
    rotate_frame90(static_cast<const std::uint32_t *>(landscape->pixels),
                   static_cast<std::uint32_t *>(portrait->pixels));
    SDL_UnlockSurface(portrait);
    SDL_UnlockSurface(landscape);
}

} // namespace

void draw_cycle(const TestSurfaces &surfaces) {
    SDL_Rect band = {0, 0, 20, 480};
    draw_pattern(surfaces.screen, surfaces.landscape, &band);
    turn_frame(surfaces.landscape, surfaces.portrait);
    SDL_BlitSurface(surfaces.portrait, nullptr, surfaces.screen, nullptr);
    SDL_SaveBMP(surfaces.landscape, "./testm.bmp");
    SDL_SaveBMP(surfaces.portrait, "./testr.bmp");
    SDL_Flip(surfaces.screen);
    std::printf("sdl_flip %d,%d %dx%d\n", band.x, band.y, band.w, band.h);
}

void wait_key_release() {
    for (;;) {
        SDL_Event event = {};
        SDL_WaitEvent(&event);
        if (event.type == SDL_KEYUP) {
            if (event.key.keysym.sym == SDLK_ESCAPE) {
                gLoopRun = 0;
            }
            return;
        }
    }
}

void run_cycles(const TestSurfaces &surfaces) {
    while (gLoopRun != 0) {
        draw_cycle(surfaces);
        wait_key_release();
    }
}

int show_test_pattern() {
    TestSurfaces surfaces;
    if (open_surfaces(&surfaces) < 0) {
        return 1;
    }
    run_cycles(surfaces);
    free_surfaces(&surfaces);
    return 0;
}

namespace {

// SDL, then the framebuffer module; the framebuffer is released only when it is open.
void shut_down() {
    SDL_Quit();
    if (s_fd != -1) {
        lcd_fb_release();
    }
}

} // namespace

int lcd_rotate_test_main() {
    if (SDL_Init(SDL_INIT_VIDEO) < 0) {
        std::fprintf(stderr, "Couldn't initialize SDL: %s\n", SDL_GetError());
        return 1;
    }
    make_rotate_table90();
    lcd_fb_init();
    int status = 1;
    if (lcd_fb_pan() == 0) {
        status = show_test_pattern();
    }
    shut_down();
    return status;
}
