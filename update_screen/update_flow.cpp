// Control flow of the firmware-update screen.
#include "update_flow.h"

#include "embedded_pictures.h"
#include "image_loader.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>

namespace {

void run_command(const char *command) {
    // The shell's result is of no use here: a missing file or a failing command
    // changes nothing in the flow.
    const int status = system(command);
    static_cast<void>(status);
}

void blit_whole(SDL_Surface *source, SDL_Surface *screen, int x, int y) {
    if (source == nullptr || screen == nullptr) {
        return;
    }
    SDL_Rect destination{static_cast<Sint16>(x), static_cast<Sint16>(y), 0, 0};
    SDL_UpperBlit(source, nullptr, screen, &destination);
}

void flip_screen(UpdateScreen &update) {
    if (update.screen == nullptr) {
        return;
    }
    SDL_Flip(update.screen);
    ++update.flips;
}

SDL_Surface *load_picture(const char *name, const unsigned char *data, int32_t length) {
    SDL_Surface *surface = load_embedded_image(data, length);
    if (surface == nullptr) {
        fprintf(stderr, "%s: no surface: %s\n", name, SDL_GetError());
    }
    return surface;
}

} // namespace

int32_t read_progress_from(const char *path) {
    FILE *file = fopen(path, "rb");
    if (file == nullptr) {
        return 0;
    }
    std::array<char, progress_read_limit + 1> text{};
    const size_t bytes_read = fread(text.data(), 1, progress_read_limit, file);
    static_cast<void>(bytes_read); // a short read leaves zeros
    fclose(file);

    // strtol reads what "%d" reads (white space, a sign, decimal digits) but has a
    // defined result for numbers too large for an int: the nearest representable one.
    char *end = nullptr;
    const long value = strtol(text.data(), &end, 10);
    if (end == text.data()) {
        return 0;
    }
    return static_cast<int32_t>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
}

int32_t read_progress() {
    return read_progress_from(progress_path);
}

void open_display(UpdateScreen &update) {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
        return;
    }
    SDL_ShowCursor(SDL_DISABLE);
    update.screen = SDL_SetVideoMode(screen_width, screen_height, screen_bits_per_pixel,
                                     SDL_HWSURFACE | SDL_DOUBLEBUF);
    if (update.screen == nullptr) {
        fprintf(stderr, "SDL_SetVideoMode failed: %s\n", SDL_GetError());
    }
}

void load_pictures(UpdateScreen &update) {
    update.background = load_picture("background_image", background_image, background_image_length);
    update.done = load_picture("done_image", done_image, done_image_length);
    update.bar = load_picture("progress_bar_image", progress_bar_image, progress_bar_image_length);
}

void free_pictures(UpdateScreen &update) {
    for (SDL_Surface **picture : {&update.background, &update.done, &update.bar}) {
        SDL_FreeSurface(*picture);
        *picture = nullptr;
    }
}

void draw_progress(SDL_Surface *screen, SDL_Surface *background, SDL_Surface *bar,
                   int32_t progress) {
    if (screen == nullptr) {
        return;
    }
    blit_whole(background, screen, 0, 0);
    if (bar == nullptr) {
        return;
    }
    // Values outside a percentage are shown as its nearest end; the product then stays
    // far inside the int32_t range.
    const int32_t shown = std::clamp<int32_t>(progress, 0, progress_scale);
    auto fill = static_cast<Uint16>(shown * bar->h / progress_scale);
    if (fill == 0) {
        fill = 1;
    }
    SDL_Rect source{0, 0, static_cast<Uint16>(bar->w), fill};
    SDL_Rect destination{
        static_cast<Sint16>((screen->w - bar->w) / 2 + bar_offset_x),
        static_cast<Sint16>((screen->h - bar->h) / 2 + bar->h - fill),
        static_cast<Uint16>(bar->w),
        fill,
    };
    SDL_UpperBlit(bar, &source, screen, &destination);
}

void draw_completion(SDL_Surface *screen, SDL_Surface *background, SDL_Surface *done) {
    if (screen == nullptr) {
        return;
    }
    blit_whole(background, screen, 0, 0);
    if (done != nullptr) {
        blit_whole(done, screen, (screen->w - done->w) / 2, (screen->h - done->h) / 2);
    }
}

bool show_progress(UpdateScreen &update, int32_t progress) {
    const bool changed = progress != update.last_progress;
    if (changed) {
        draw_progress(update.screen, update.background, update.bar, progress);
        flip_screen(update);
    }
    update.last_progress = progress;
    return changed;
}

bool poll_progress(UpdateScreen &update) {
    show_progress(update, read_progress());
    return access(done_marker_path, F_OK) == 0;
}

void start_update(UpdateScreen &update) {
    blit_whole(update.background, update.screen, 0, 0);
    run_command("rm /tmp/fwupdate_progress");
    run_command("rm /tmp/fwupdate_done");
    run_command("./update_spi_bin.sh&");
    usleep(tick_microseconds);
}

void watch_until_done(UpdateScreen &update) {
    for (;;) {
        ++update.tick;
        usleep(tick_microseconds);
        if (update.tick % poll_period_ticks != 0) {
            continue;
        }
        // Only the count modulo the poll period matters; restarting it keeps a screen
        // that polls for years from running the counter past its range.
        update.tick = 0;
        if (poll_progress(update)) {
            return;
        }
    }
}

int finish_update(UpdateScreen &update) {
    puts("done");
    draw_completion(update.screen, update.background, update.done);
    flip_screen(update);
    usleep(done_pause_microseconds);
    run_command("sync");
    SDL_Quit();
    update.screen = nullptr;
    run_command("poweroff");
    free_pictures(update);
    return 0;
}

int run_update_screen() {
    UpdateScreen update;
    open_display(update);
    load_pictures(update);
    start_update(update);
    watch_until_done(update);
    return finish_update(update);
}
