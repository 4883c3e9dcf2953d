// Removal of an earlier update's files. Another user may own what is found and change it
// while it is removed, so nothing here uses a path of more than one name: every step is an
// *at call on a directory descriptor whose device, inode and mount were checked, and no name
// is followed if it is a symbolic link. Fixed buffers only: the program carries no C++
// runtime.
#include "leftover.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

using Name = std::array<char, NAME_MAX + 1>;

// One directory of the walk: its descriptor (owned by the stream), its name in the one
// above, and whether anything below it was left on purpose.
struct WalkFrame {
    DIR *stream = nullptr;
    int fd = -1;
    Name name{};
    bool kept = false;
};

struct Walk {
    int parent_fd = -1; // the folder that holds the renamed tree
    uint64_t mount_id = 0;
    dev_t device = 0;
    long work_left = 0;
    unsigned moved_up = 0; // names made for directories moved to the top
    int depth = 0;
};

std::array<WalkFrame, kLeftoverMaxDepth> s_frames;

Leftover leftover_at(int folder_fd, const char *name) {
    struct stat status {};
    if (fstatat(folder_fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return {};
    }
    return {true, status.st_dev, status.st_ino};
}

bool is_dot_entry(const char *name) {
    return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

bool copy_name(const char *name, Name &out) {
    const size_t length = strlen(name);
    if (length >= out.size()) {
        return false;
    }
    memcpy(out.data(), name, length + 1);
    return true;
}

// The mount id of what fd is open on, from statx where the kernel gives it, else from
// /proc/self/fdinfo. 0 when neither tells it (no mount has id 0).
uint64_t mount_id_of(int fd) {
#ifdef STATX_MNT_ID
    struct statx extended {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW, STATX_MNT_ID, &extended) == 0 &&
        (extended.stx_mask & STATX_MNT_ID) != 0 && extended.stx_mnt_id != 0) {
        return extended.stx_mnt_id;
    }
#endif
    std::array<char, 64> path{};
    snprintf(path.data(), path.size(), "/proc/self/fdinfo/%d", fd);
    const int info = open(path.data(), O_RDONLY | O_CLOEXEC);
    if (info < 0) {
        return 0;
    }
    std::array<char, 512> text{};
    const ssize_t length = read(info, text.data(), text.size() - 1);
    close(info);
    const char *field = length > 0 ? strstr(text.data(), "mnt_id:") : nullptr;
    return field == nullptr ? 0 : strtoull(field + strlen("mnt_id:"), nullptr, 10);
}

// rename with RENAME_NOREPLACE; where the kernel or file system lacks it, a plain rename
// once nothing is seen at the new name.
int rename_no_replace(int old_dir, const char *old_name, int new_dir, const char *new_name) {
    if (renameat2(old_dir, old_name, new_dir, new_name, RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return -1;
    }
    struct stat taken {};
    if (fstatat(new_dir, new_name, &taken, AT_SYMLINK_NOFOLLOW) == 0) {
        errno = EEXIST;
        return -1;
    }
    return renameat(old_dir, old_name, new_dir, new_name);
}

// A name of its own beside name, "<name>.<tag>-<pid>-<n>": the process id and a clock
// reading make it hard to guess and to take first; a taken one is passed over.
void fresh_name(const char *name, const char *tag, int attempt, Name &out) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    snprintf(out.data(), out.size(), "%.200s.%s-%d-%lx%x", name, tag, static_cast<int>(getpid()),
             static_cast<unsigned long>(now.tv_nsec), static_cast<unsigned>(attempt));
}

// Opens the directory name below parent_fd as the next frame when it is the object seen, on
// the walk's mount. Sets kept when it is left there for good (another mount, no descriptor);
// a name that changed since it was seen is left for the next pass.
void enter(Walk &walk, int parent_fd, const char *name, const struct stat &seen, bool &kept) {
    const int fd = openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        kept |= errno != ELOOP && errno != ENOTDIR && errno != ENOENT;
        return;
    }
    struct stat opened {};
    const bool same = fstat(fd, &opened) == 0 && opened.st_dev == seen.st_dev &&
                      opened.st_ino == seen.st_ino && opened.st_dev == walk.device;
    WalkFrame &frame = s_frames[walk.depth];
    frame.stream = nullptr;
    if (same && mount_id_of(fd) == walk.mount_id && copy_name(name, frame.name)) {
        frame.stream = fdopendir(fd);
    }
    if (frame.stream == nullptr) {
        close(fd);
        kept |= same;
        return;
    }
    frame.fd = fd;
    frame.kept = false;
    ++walk.depth;
}

// The directory name below dir_fd, at the deepest level held, moved to the top of the tree
// under a new name, where the walk meets it again with its depth reduced.
void move_up(Walk &walk, int dir_fd, const char *name, bool &kept) {
    Name new_name{};
    for (;;) {
        snprintf(new_name.data(), new_name.size(), ".up-%u", walk.moved_up++);
        if (rename_no_replace(dir_fd, name, s_frames[0].fd, new_name.data()) == 0) {
            return;
        }
        if (errno != EEXIST || --walk.work_left <= 0) {
            kept |= errno != ENOENT; // a mount point, or refused
            return;
        }
    }
}

void handle_entry(Walk &walk, WalkFrame &frame, const char *name) {
    struct stat seen {};
    if (fstatat(frame.fd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        return; // gone already
    }
    if (!S_ISDIR(seen.st_mode)) {
        // unlinkat removes the name itself, whatever it names; a directory put in its place
        // meanwhile (EISDIR) is met on the next pass.
        frame.kept |= unlinkat(frame.fd, name, 0) != 0 && errno != ENOENT && errno != EISDIR;
        return;
    }
    if (seen.st_dev != walk.device) {
        frame.kept = true; // another file system is mounted there
        return;
    }
    if (walk.depth == kLeftoverMaxDepth) {
        move_up(walk, frame.fd, name, frame.kept);
        return;
    }
    enter(walk, frame.fd, name, seen, frame.kept);
}

// At the end of the deepest directory's entries: removes it from the one above, or reads it
// again when entries were added meanwhile, or leaves it when something below it was kept.
void leave(Walk &walk) {
    WalkFrame &frame = s_frames[walk.depth - 1];
    const int above_fd = walk.depth > 1 ? s_frames[walk.depth - 2].fd : walk.parent_fd;
    bool kept = frame.kept;
    if (!kept && unlinkat(above_fd, frame.name.data(), AT_REMOVEDIR) != 0) {
        if (errno == ENOTEMPTY) {
            rewinddir(frame.stream);
            --walk.work_left;
            return;
        }
        // ENOTDIR or ENOENT: the name was swapped or taken away; the folder above reads
        // its entries again before it is removed, and meets the directory if it is still
        // there.
        kept = errno != ENOENT && errno != ENOTDIR;
    }
    closedir(frame.stream);
    frame.stream = nullptr;
    --walk.depth;
    if (walk.depth > 0) {
        s_frames[walk.depth - 1].kept |= kept;
    }
}

void close_frames(Walk &walk) {
    while (walk.depth > 0) {
        --walk.depth;
        closedir(s_frames[walk.depth].stream);
        s_frames[walk.depth].stream = nullptr;
    }
}

// Removes the directory name below parent_fd, seen as seen, with everything below it.
// false when anything stays.
bool remove_tree(int parent_fd, const char *name, const struct stat &seen) {
    Walk walk{parent_fd, mount_id_of(parent_fd), seen.st_dev, kLeftoverWorkLimit};
    bool kept = false;
    if (walk.mount_id != 0) { // without mount ids nothing is entered
        enter(walk, parent_fd, name, seen, kept);
    }
    bool removed = false;
    while (walk.depth > 0 && walk.work_left > 0) {
        WalkFrame &frame = s_frames[walk.depth - 1];
        // readdir64: the 32-bit readdir fails with EOVERFLOW on a file system whose
        // directory offsets do not fit 32 bits (ext4 seen from qemu-arm on a 64-bit kernel).
        const dirent64 *entry = readdir64(frame.stream);
        if (entry == nullptr) {
            leave(walk);
            if (walk.depth == 0) {
                const Leftover still = leftover_at(parent_fd, name);
                removed = !still.present || still.inode != seen.st_ino;
            }
            continue;
        }
        if (!is_dot_entry(entry->d_name)) {
            --walk.work_left;
            handle_entry(walk, frame, entry->d_name);
        }
    }
    close_frames(walk);
    return removed;
}

// Removes what was renamed aside as name in the folder: a non-directory at once, a
// directory by the walk; one line when anything stays.
void remove_aside(int folder_fd, const char *folder, const char *name) {
    struct stat seen {};
    if (fstatat(folder_fd, name, &seen, AT_SYMLINK_NOFOLLOW) != 0) {
        return;
    }
    const bool removed = S_ISDIR(seen.st_mode) ? remove_tree(folder_fd, name, seen)
                                               : unlinkat(folder_fd, name, 0) == 0;
    if (!removed) {
        fprintf(stderr, "not all of %s/%s could be removed: it stays\n", folder, name);
    }
}

// The path's folder ("/" or "." for a path without one) into folder; its last name.
const char *split_path(const char *path, std::array<char, PATH_MAX> &folder) {
    const char *slash = strrchr(path, '/');
    if (slash == nullptr) {
        folder = {'.'};
        return path;
    }
    const size_t length = slash == path ? 1 : static_cast<size_t>(slash - path);
    if (length >= folder.size()) {
        return nullptr;
    }
    memcpy(folder.data(), path, length);
    folder[length] = '\0';
    return slash + 1;
}

// A new empty file of this program's user under a fresh name beside name, into made, its
// times set to the epoch (a clock never reads it, so that any touch changes them). nullptr or
// why not.
const char *make_own_file(int folder_fd, const char *name, Name &made, HeldFile &held) {
    for (int attempt = 0; held.fd < 0 && attempt < kLeftoverFreeAttempts; ++attempt) {
        fresh_name(name, "new", attempt, made);
        held.fd = openat(folder_fd, made.data(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                         0644);
        if (held.fd < 0 && errno != EEXIST) {
            return strerror(errno);
        }
    }
    if (held.fd < 0) {
        return "no fresh name beside it";
    }
    const timespec epoch[2] = {{0, 0}, {0, 0}};
    struct stat status {};
    if (futimens(held.fd, epoch) != 0 || fstat(held.fd, &status) != 0) {
        return strerror(errno);
    }
    held.device = status.st_dev;
    held.inode = status.st_ino;
    held.modified = status.st_mtim;
    return nullptr;
}

// Puts made at name in one step: exchanged with what is there, which is then removed, or
// renamed there when nothing is. nullptr or why not.
const char *put_in_place(int folder_fd, const char *folder, const char *name, const char *made) {
    for (long attempt = 0; attempt < kHoldAttempts; ++attempt) {
        if (renameat2(folder_fd, made, folder_fd, name, RENAME_EXCHANGE) == 0) {
            remove_aside(folder_fd, folder, made);
            return nullptr;
        }
        if (errno == EINVAL) {
            // No exchange on this file system: a plain rename, which replaces all but a
            // directory.
            return renameat(folder_fd, made, folder_fd, name) == 0 ? nullptr : strerror(errno);
        }
        if (errno != ENOENT) {
            return strerror(errno); // a mount point, or a file system that refuses
        }
        if (rename_no_replace(folder_fd, made, folder_fd, name) == 0) {
            return nullptr;
        }
        if (errno != EEXIST) {
            return strerror(errno);
        }
    }
    return "taken again each time it was freed";
}

} // namespace

Leftover remove_leftover(const char *path) {
    std::array<char, PATH_MAX> folder{};
    const char *name = split_path(path, folder);
    const int folder_fd =
        name == nullptr ? -1 : open(folder.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder_fd < 0) {
        return {}; // no folder: nothing can be at the path either
    }
    Leftover left = leftover_at(folder_fd, name);
    const char *why = "taken again each time it was freed";
    for (int attempt = 0; left.present && attempt < kLeftoverFreeAttempts; ++attempt) {
        Name aside{};
        fresh_name(name, "old", attempt, aside);
        if (rename_no_replace(folder_fd, name, folder_fd, aside.data()) == 0) {
            remove_aside(folder_fd, folder.data(), aside.data());
        } else if (errno != EEXIST && errno != ENOENT) {
            why = strerror(errno); // a mount point, or a file system that refuses
            left = leftover_at(folder_fd, name);
            break;
        }
        left = leftover_at(folder_fd, name);
    }
    if (left.present) {
        fprintf(stderr, "cannot free %s: %s\n", path, why);
    }
    close(folder_fd);
    return left;
}

HeldFile hold_file(const char *path) {
    std::array<char, PATH_MAX> folder{};
    const char *name = split_path(path, folder);
    const int folder_fd =
        name == nullptr ? -1 : open(folder.data(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    HeldFile held;
    Name made{};
    const char *why = folder_fd < 0 ? "no folder" : make_own_file(folder_fd, name, made, held);
    if (why == nullptr) {
        why = put_in_place(folder_fd, folder.data(), name, made.data());
    }
    if (why != nullptr) {
        if (held.fd >= 0) {
            unlinkat(folder_fd, made.data(), 0);
            close(held.fd);
        }
        held = {};
        fprintf(stderr, "cannot hold %s: %s\n", path, why);
    }
    if (folder_fd >= 0) {
        close(folder_fd);
    }
    return held;
}

bool is_held(const HeldFile &held, const struct stat &status) {
    return held.fd >= 0 && status.st_dev == held.device && status.st_ino == held.inode;
}
