// Key settings segment: a small table of integer settings in a System V shared-memory
// segment that several programs on the device attach to. A robust, process-shared mutex
// at the start of the segment serialises every slot access.
//
// Every user may write the segment (mode 0666, which the other programs rely on), and
// glibc follows what is stored in its mutex: the robust-list links, the owner, the kind.
// A process that locks it therefore does, at worst, whatever another user wrote there:
// stores a value of their choosing at an address of their choosing, waits, or aborts.
// A root program (or one with capabilities) must not link this module, or must give up
// root and every capability first, as keyshm does with DropKeyShmPrivileges before
// InitKeyShm.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>

// The segment's record. Its layout is shared with the device's other programs: on the
// device (32-bit ARM, hard-float, glibc) the mutex takes 24 bytes, the record 84.
struct KeyShmData {
    pthread_mutex_t mutex;
    int32_t keys[12]; // indices 0 to 11
    int32_t extra[3]; // indices 13 to 15 (index 12 has no slot)
};

#if defined(__arm__)
static_assert(sizeof(KeyShmData) == 84, "the device's segment is 84 bytes");
static_assert(offsetof(KeyShmData, keys) == 24, "key slots start at byte 24 on the device");
static_assert(offsetof(KeyShmData, extra) == 72, "extra slots start at byte 72 on the device");
#endif

// The caller's handle: filled by InitKeyShm, passed to every other operation.
struct KeyShmHandle {
    int32_t shmid; // -1 when neither creating nor attaching succeeded
    void *addr;    // (void *)-1 when not attached
};

constexpr key_t kKeyShmKey = 0x594D4D4B;
constexpr size_t kKeyShmSize = sizeof(KeyShmData);
constexpr int kKeyShmMode = 0666;
// How long an attaching process that finds the mutex blank waits, once it holds the
// creation lock, for a creator outside this system (which does not take that lock) to
// initialise the mutex before it initialises it itself.
constexpr int kKeyShmInitWaitMs = 500;
// How long InitKeyShm waits for the creation lock (taken only to create the segment or to
// initialise a blank mutex), and SetKeyShm and GetKeyShm for the segment's mutex, before
// they give up with a line saying so. Longer than a repair holds the creation lock.
constexpr int kKeyShmLockWaitMs = 4 * kKeyShmInitWaitMs;
// The identity a privileged keyshm takes before it attaches: the unprivileged system
// user nobody and group nogroup (65534 on Debian, and the kernel's overflow id), which
// owns nothing and in which nothing else of this system runs.
constexpr uid_t kKeyShmUnprivilegedId = 65534;

// Gives up root and every capability for good: no supplementary groups, all gids then
// all uids kKeyShmUnprivilegedId, no capability in any set, no new privileges on exec;
// then checks that root cannot be had back. A process that is not root and has no
// capability keeps what it has. So does root of a user namespace that maps it alone (an
// unprivileged user's own namespace, where kKeyShmUnprivilegedId does not exist): it is
// no more than that user. Returns 0, or -1 after a line saying what failed; the caller
// must then not attach.
int DropKeyShmPrivileges();
int InitKeyShm(KeyShmHandle *handle);
int SetKeyShm(KeyShmHandle *handle, uint32_t index, int32_t value);
int32_t GetKeyShm(KeyShmHandle *handle, uint32_t index);
int UninitKeyShm(KeyShmHandle *handle);
int LockShmMutex(pthread_mutex_t *mutex, const char *caller);
int UnlockShmMutex(pthread_mutex_t *mutex, const char *caller);

// True when every byte of the mutex is zero: a segment created but whose mutex nobody has
// initialised yet.
bool ShmMutexIsBlank(const pthread_mutex_t *mutex);
// True when the mutex's kind (glibc keeps type, protocol, robustness and sharing in one
// word) is that of a freshly initialised robust, process-shared mutex of default type and
// protocol, the type left alone or set to the default. Only such a mutex is locked: other
// kinds, whoever wrote them, are reported.
bool ShmMutexKindIsRobustShared(const pthread_mutex_t *mutex);
