// Freeing the fixed paths of an earlier update without ever following a link: whatever is
// still at a path is renamed aside in its own folder, which frees the path at once, and the
// renamed tree is then removed through directory descriptors only.
#pragma once

#include <sys/types.h>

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

// Frees path: what is there is renamed to "<name>.old-<pid>-<n>" in the same folder and then
// removed, a directory with everything in it, without following symbolic links and without
// entering another mount (a same-file-system bind mount included), which stays whole with the
// folders above it. Returns what is still at path; when that is something, one line on
// standard error says why it could not be moved.
Leftover remove_leftover(const char *path);
