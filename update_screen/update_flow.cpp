// Control flow of the firmware-update screen.
#include "update_flow.h"

#include "embedded_pictures.h"
#include "image_loader.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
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

bool others_may_write(const struct stat &status) {
    return (status.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

bool owned_by_this_user(const struct stat &status) {
    return status.st_uid == geteuid();
}

// A progress file only the update's own side can have written.
bool trusted_progress(const struct stat &status, const HeldFile &held) {
    return S_ISREG(status.st_mode) && !others_may_write(status) &&
           (is_held(held, status) || (owned_by_this_user(status) && status.st_nlink == 1));
}

// The first bytes of path, if it is a trusted progress file, into text; text stays as it was
// otherwise. O_NOFOLLOW keeps a link from leading anywhere else (another user's file, a
// device whose open does something); O_NONBLOCK keeps the open of a FIFO without a writer
// from waiting.
void read_file_start(const char *path, const HeldFile &held,
                     std::array<char, kProgressReadLimit + 1> &text) {
    const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        return;
    }
    struct stat status {};
    if (fstat(fd, &status) == 0 && trusted_progress(status, held)) {
        const ssize_t bytes_read = read(fd, text.data(), kProgressReadLimit);
        static_cast<void>(bytes_read); // a short or failed read leaves zeros
    }
    close(fd);
}

// The dispositions of the signals that SDL 1.2 takes over, to be put back after SDL_Init.
constexpr int kStopSignals[] = {SIGINT, SIGTERM};
struct sigaction s_stop_actions[std::size(kStopSignals)];

void save_stop_signals() {
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
        sigaction(kStopSignals[i], nullptr, &s_stop_actions[i]);
    }
}

void restore_stop_signals() {
    for (size_t i = 0; i < std::size(kStopSignals); ++i) {
        sigaction(kStopSignals[i], &s_stop_actions[i], nullptr);
    }
}

// SDL's framebuffer driver gives up the controlling terminal it finds (TIOCNOTTY) after
// opening a virtual terminal of its own. For a session leader, as a systemd service is,
// the kernel answers with SIGHUP to the terminal's foreground process group: this
// program's own, which the signal would end before it has drawn anything. SIGHUP is
// ignored while SDL sets up, and has its own disposition again afterwards.
struct sigaction s_hangup_action;

void ignore_hangup() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGHUP, &ignore, &s_hangup_action);
}

void restore_hangup() {
    sigaction(SIGHUP, &s_hangup_action, nullptr);
}

} // namespace

const char *script_refusal() {
    const auto root_or_this_user = [](const struct stat &status) {
        return status.st_uid == 0 || owned_by_this_user(status);
    };
    // The script is named relative to the working folder, which the process holds: folders
    // above it do not matter.
    struct stat folder {};
    struct stat script {};
    if (stat(".", &folder) != 0) {
        return strerror(errno);
    }
    if (!root_or_this_user(folder)) {
        return "its folder belongs to another user";
    }
    if (others_may_write(folder)) {
        return "another user may write its folder";
    }
    if (lstat(kScriptPath, &script) != 0) {
        return strerror(errno);
    }
    // A link names the script through further folders, each of which would have to be
    // checked as the shell meets it.
    if (S_ISLNK(script.st_mode)) {
        return "it is a symbolic link";
    }
    if (!S_ISREG(script.st_mode)) {
        return "it is no regular file";
    }
    if (!root_or_this_user(script)) {
        return "it belongs to another user";
    }
    return others_may_write(script) ? "another user may write it" : nullptr;
}

int32_t read_progress_from(const char *path, const HeldFile &held) {
    std::array<char, kProgressReadLimit + 1> text{};
    read_file_start(path, held, text);

    // strtol reads what "%d" reads (white space, a sign, decimal digits) but has a
    // defined result for numbers too large for an int: the nearest representable one.
    char *end = nullptr;
    const long value = strtol(text.data(), &end, 10);
    if (end == text.data()) {
        return 0;
    }
    return static_cast<int32_t>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
}

int32_t read_progress(const HeldFile &held) {
    return read_progress_from(kProgressPath, held);
}

bool done_marker_present(const char *path, const Leftover &stale, const HeldFile &held) {
    struct stat status {};
    if (lstat(path, &status) != 0 || !S_ISREG(status.st_mode)) {
        return false;
    }
    // Another user may give the held file a second name, never a new modification time.
    if (is_held(held, status)) {
        return status.st_mtim.tv_sec != held.modified.tv_sec ||
               status.st_mtim.tv_nsec != held.modified.tv_nsec;
    }
    if (status.st_nlink != 1 || !owned_by_this_user(status)) {
        return false;
    }
    return !stale.present || status.st_dev != stale.device || status.st_ino != stale.inode;
}

void open_display(UpdateScreen &update) {
    save_stop_signals();
    ignore_hangup();
    const int initialised = SDL_Init(SDL_INIT_VIDEO);
    restore_hangup();
    // SDL installs handlers that turn SIGINT and SIGTERM into an SDL_QUIT event; this
    // program reads no events, so they would be lost. They end it as they would without SDL.
    restore_stop_signals();
    if (initialised != 0) {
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
    show_progress(update, read_progress(update.progress_file));
    return done_marker_present(kDoneMarkerPath, update.stale_done, update.done_file);
}

void start_update(UpdateScreen &update) {
    blit_whole(update.background, update.screen, 0, 0);
    run_command("rm /tmp/fwupdate_progress");
    run_command("rm /tmp/fwupdate_done");
    // "rm" leaves a directory, and anything else it cannot remove, in place: what was
    // there before the script starts must not stand for this update's files. It is moved
    // aside, so that the paths are free whatever it holds.
    remove_leftover(kProgressPath);
    update.stale_done = remove_leftover(kDoneMarkerPath);
    // From here on no one else can take the paths: the script's "echo N >" writes into the
    // held progress file, and its "touch" gives the held marker a new time.
    update.progress_file = hold_file(kProgressPath);
    update.done_file = hold_file(kDoneMarkerPath);
    run_command(kScriptCommand);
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
    const char *refusal = script_refusal();
    if (refusal != nullptr) {
        printf("not running %s: %s\n", kScriptPath, refusal);
        return EXIT_FAILURE;
    }
    UpdateScreen update;
    open_display(update);
    load_pictures(update);
    start_update(update);
    watch_until_done(update);
    return finish_update(update);
}
