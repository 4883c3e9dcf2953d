// Key settings segment: a small table of integer settings in a System V shared-memory
// segment that several programs on the device attach to. A robust, process-shared mutex
// at the start of the segment serialises every slot access.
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
// initialise a blank mutex) before it gives up with a line saying so. Longer than a
// repair holds it.
constexpr int kKeyShmLockWaitMs = 4 * kKeyShmInitWaitMs;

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
