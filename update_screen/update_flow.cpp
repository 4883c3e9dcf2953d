// Control flow of the firmware-update screen.
#include "update_flow.h"

#include "embedded_pictures.h"
#include "image_loader.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// The first bytes of path, if it is a regular file, into text; text stays as it was
// otherwise. O_NONBLOCK keeps the open of a FIFO without a writer, or of a device,
// from waiting.
void read_file_start(const char *path, std::array<char, kProgressReadLimit + 1> &text) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
        const ssize_t bytes_read = read(fd, text.data(), kProgressReadLimit);
        static_cast<void>(bytes_read); // a short or failed read leaves zeros
    }
    close(fd);
}

Leftover leftover_at(const char *path) {
    struct stat status {};
    if (lstat(path, &status) != 0) {
        return {};
    }
    return {true, status.st_dev, status.st_ino};
}

// Whether the directory holding path lies on the given device. A fixed buffer keeps the
// program free of the C++ runtime's allocation.
bool on_parent_device(const char *path, dev_t device) {
    std::array<char, PATH_MAX> parent{'.'};
    const char *slash = strrchr(path, '/');
    if (slash != nullptr) {
        const size_t length = std::max<size_t>(static_cast<size_t>(slash - path), 1);
        if (length >= parent.size()) {
            return false;
        }
        memcpy(parent.data(), path, length);
    }
    struct stat status {};
    return stat(parent.data(), &status) == 0 && status.st_dev == device;
}

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    // What cannot be removed stays, and the walk goes on with the rest.
    static_cast<void>(remove(path));
    return 0;
}

} // namespace

int32_t read_progress_from(const char *path) {
    std::array<char, kProgressReadLimit + 1> text{};
    read_file_start(path, text);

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
    return read_progress_from(kProgressPath);
}

Leftover remove_leftover(const char *path) {
    const Leftover found = leftover_at(path);
    if (!found.present || !on_parent_device(path, found.device)) {
        return found; // nothing there, or another file system mounted there
    }
    // Children first, symbolic links removed rather than followed, and nothing
    // below a mount point touched.
    static_cast<void>(nftw(path, remove_entry, 16, FTW_DEPTH | FTW_PHYS | FTW_MOUNT));
    return leftover_at(path);
}

bool done_marker_present(const char *path, const Leftover &stale) {
    if (access(path, F_OK) != 0) {
        return false;
    }
    if (!stale.present) {
        return true;
    }
    const Leftover now = leftover_at(path);
    return now.present && (now.device != stale.device || now.inode != stale.inode);
}

void open_display(UpdateScreen &update) {
    if (SDL_Init(SDL_INIT_VIDEO) != 0) {
        fprintf(stderr, "SDL_Init failed: %s\n", SDL_GetError());
        return;
    }
    SDL_ShowCursor(SDL_DISABLE);
    update.screen = SDL_SetVideoMode(kScreenWidth, kScreenHeight, kScreenBitsPerPixel,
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
    const int32_t shown = std::clamp<int32_t>(progress, 0, kProgressScale);
    auto fill = static_cast<Uint16>(shown * bar->h / kProgressScale);
    if (fill == 0) {
        fill = 1;
    }
    SDL_Rect source{0, 0, static_cast<Uint16>(bar->w), fill};
    SDL_Rect destination{
        static_cast<Sint16>((screen->w - bar->w) / 2 + kBarOffsetX),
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
    return done_marker_present(kDoneMarkerPath, update.stale_done);
}

void start_update(UpdateScreen &update) {
    blit_whole(update.background, update.screen, 0, 0);
    run_command("rm /tmp/fwupdate_progress");
    run_command("rm /tmp/fwupdate_done");
    // "rm" leaves a directory, and anything else it cannot remove, in place: what was
    // there before the script starts must not stand for this update's files.
    remove_leftover(kProgressPath);
    update.stale_done = remove_leftover(kDoneMarkerPath);
    run_command("./update_spi_bin.sh&");
    usleep(kTickMicroseconds);
}

void watch_until_done(UpdateScreen &update) {
    for (;;) {
        ++update.tick;
        usleep(kTickMicroseconds);
        if (update.tick % kPollPeriodTicks != 0) {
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
    usleep(kDonePauseMicroseconds);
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
