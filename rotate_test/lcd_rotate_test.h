// The rotation test: draws the landscape test pattern, shows it turned on the panel,
// dumps both frames as BMP files and repeats on every key release until Escape.
#pragma once

#include <SDL.h>

// The main loop runs while this is non-zero; the release of Escape clears it.
extern "C" int gLoopRun;

struct TestSurfaces {
    SDL_Surface *screen;    // display surface, 480 x 640
    SDL_Surface *landscape; // test pattern, 640 x 480
    SDL_Surface *portrait;  // the turned frame, 480 x 640
};

// Sets the video mode and creates both working surfaces with the display's masks.
// On failure writes one line with SDL's error on stderr, frees what it made, -1.
int open_surfaces(TestSurfaces *surfaces);
// Frees the landscape, the portrait and the display surface, in that order.
void free_surfaces(TestSurfaces *surfaces);
// One cycle: draw, turn, show, save both BMP files, flip and log.
void draw_cycle(const TestSurfaces &surfaces);
// Blocks until a key is released; the release of Escape clears gLoopRun.
void wait_key_release();
// Cycles while gLoopRun is set.
void run_cycles(const TestSurfaces &surfaces);
// Everything after the framebuffer set-up: surfaces, cycles, freeing. Exit status.
int show_test_pattern();
// The whole program from SDL_Init to the shut-down. Exit status.
int lcd_rotate_test_main();
