// Freeing the fixed paths of an earlier update without ever following a link: whatever is
// still at a path is renamed aside in its own folder, which frees the path at once, and the
// renamed tree is then removed through directory descriptors only. Then holding them: the
// update puts files of its own there, which in a sticky /tmp no other user may remove,
// rename, replace or write, so that what the script writes through the paths lands in them
// and no one else can take the paths while the update runs.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <ctime>

// Whatever was still at a path after the start-up removal: that one object, until it
// is replaced, is not this update's file.
struct Leftover {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
};

// Directories of a renamed tree held open at once; a directory below that depth is moved up
// to the tree's top, so that any depth is removed with this many descriptors.
inline constexpr int kLeftoverMaxDepth = 32;
// Entries one removal looks at, at most: a tree that keeps growing, or is larger than an
// update ever leaves, stays under its new name once this is spent.
inline constexpr long kLeftoverWorkLimit = 250000;
// Renames aside of a path that is taken again at once, at most.
inline constexpr int kLeftoverFreeAttempts = 3;
// Tries to put a held file in place, at most: each fails only when the path was emptied just
// before and taken again just after.
inline constexpr long kHoldAttempts = 1000;

// Frees path: what is there is renamed to "<name>.old-<pid>-<n>" in the same folder and then
// removed, a directory with everything in it, without following symbolic links and without
// entering another mount (a same-file-system bind mount included), which stays whole with the
// folders above it. Returns what is still at path; when that is something, one line on
// standard error says why it could not be moved.
Leftover remove_leftover(const char *path);

// A file the update made and holds at a fixed path.
struct HeldFile {
    int fd = -1; // open for the program's life, so that its inode is never used again
    dev_t device = 0;
    ino_t inode = 0;
    timespec modified{}; // as set when it was made: the epoch where the file system has it
};

// Puts a new empty file of this program's user (mode 0644 at most) at path: made under a
// fresh name "<name>.new-<pid>-<n>" beside it, its times set to the epoch, then exchanged
// with whatever is at path in one step, and what that was removed as remove_leftover does.
// Returns the file, or one with fd -1 when the path could not be taken; one line on standard
// error then says why.
HeldFile hold_file(const char *path);

// Whether status (of lstat or fstat) is the held file's.
bool is_held(const HeldFile &held, const struct stat &status);
