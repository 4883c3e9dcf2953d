// The firmware-update screen: shows the background, starts the update script, draws
// the progress it writes into /tmp until the done marker appears, then shows the
// completion picture, syncs and powers off.
#pragma once

#include "leftover.h"

#include <SDL.h>

#include <cstdint>
#include <sys/types.h>
#include <unistd.h>

inline constexpr int kScreenWidth = 480;  // panel columns
inline constexpr int kScreenHeight = 640; // panel rows
inline constexpr int kScreenBitsPerPixel = 32;
inline constexpr useconds_t kTickMicroseconds = 16666;
inline constexpr int32_t kPollPeriodTicks = 30;
inline constexpr int32_t kBarOffsetX = 122; // bar frame right of the centred position
inline constexpr int32_t kProgressScale = 100;
inline constexpr useconds_t kDonePauseMicroseconds = 500000;
inline constexpr const char *kProgressPath = "/tmp/fwupdate_progress";
inline constexpr const char *kDoneMarkerPath = "/tmp/fwupdate_done";
inline constexpr const char *kScriptPath = "./update_spi_bin.sh";
inline constexpr const char *kScriptCommand = "./update_spi_bin.sh&"; // in the background
inline constexpr int kProgressReadLimit = 256;

// Everything the flow holds from start-up to power-off. Any surface may be missing
// when SDL or a picture failed; the drawing that needs it is then skipped.
struct UpdateScreen {
    SDL_Surface *screen = nullptr; // owned by SDL
    SDL_Surface *background = nullptr;
    SDL_Surface *done = nullptr;
    SDL_Surface *bar = nullptr;
    int32_t last_progress = -1; // no progress file holds -1, so the first poll draws
    int32_t tick = 1;
    int32_t flips = 0;      // screen flips so far
    Leftover stale_done;    // what start-up could not remove at the done marker's path
    HeldFile progress_file; // the update's own files at the two paths, once start-up has
    HeldFile done_file;     // freed them (fd -1 where it could not)
};

// Why the update script must not run, or nullptr: it runs as root, so it must be a regular
// file (not a link) in the working folder, and each of the two must belong to root or this
// program's user and be writable by no one else.
const char *script_refusal();

// The decimal number at the start of the file's first 256 bytes, as "%d" reads it,
// held within the int32_t range; 0 if the file is missing, empty, holds no number or
// is no regular file (a symbolic link is not followed). Never blocks: a FIFO or a device is
// not read. Only the update's own side can have written what is read: the file is the held
// one, or one of this program's user with one name; and no one else may write it. Any other
// reads as 0.
int32_t read_progress_from(const char *path, const HeldFile &held = {});
int32_t read_progress(const HeldFile &held = {});

// SDL_Init, hidden cursor, the 480 x 640 video mode. SIGINT and SIGTERM keep the
// dispositions they had before SDL_Init (SDL would turn them into an event nobody reads);
// SIGHUP is ignored during SDL_Init (the hang-up SDL's giving up of the controlling
// terminal sends a session leader) and keeps its disposition otherwise.
// On failure the screen stays missing and one line with SDL's error goes to standard error.
void open_display(UpdateScreen &update);
// The three built-in pictures, in the order background, done, bar.
void load_pictures(UpdateScreen &update);
void free_pictures(UpdateScreen &update);

// Whether path holds a marker the update's own side made: the held file with its
// modification time changed (only its owner and those who may write it can change that), or
// another regular file (not a link) with one name, owned by this program's effective user,
// which the script shares, and not the leftover.
bool done_marker_present(const char *path, const Leftover &stale, const HeldFile &held = {});

// Background at (0, 0), then the first fill rows of the bar surface into the bar frame,
// fill = p * bar height / 100 with p held within 0 to 100, at least 1.
void draw_progress(SDL_Surface *screen, SDL_Surface *background, SDL_Surface *bar,
                   int32_t progress);
// Background, then the completion picture centred on the screen.
void draw_completion(SDL_Surface *screen, SDL_Surface *background, SDL_Surface *done);

// Draws and flips if progress differs from the last value shown; returns whether it did.
bool show_progress(UpdateScreen &update, int32_t progress);
// One poll: the progress file drawn if changed; true once the done marker exists.
bool poll_progress(UpdateScreen &update);

// Background on the screen, old progress file and done marker removed (by "rm", then
// whatever "rm" left, such as a directory), both paths held with the update's own files,
// the update script started in the background, one tick slept.
void start_update(UpdateScreen &update);
// Sleeps tick after tick, polling every 30th, until a poll sees the done marker.
void watch_until_done(UpdateScreen &update);
// "done", the completion picture, the pause, sync, SDL_Quit, poweroff; returns the
// exit status for the case that poweroff returns.
int finish_update(UpdateScreen &update);

// The whole program: start-up, watching, closing; or, when the script is refused, one line
// saying why and status 1, with nothing else done.
int run_update_screen();
