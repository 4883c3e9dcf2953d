#include "key_shm.h"

#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

void *const kInvalidAddr = reinterpret_cast<void *>(-1);
constexpr uint32_t kIndexLimit = 16; // indices 16 and above lie outside the segment

// The outcome of taking the lock: the result LockShmMutex reports, and whether the
// caller holds the lock (also after a recovery whose consistent call failed).
struct LockOutcome {
    int result;
    bool held;
};

// What follows a lock call that did not simply succeed: recovery or the error line.
[[gnu::cold, gnu::noinline]] LockOutcome LockNotTaken(pthread_mutex_t *mutex, int rc,
                                                      const char *caller) {
    if (rc == EOWNERDEAD) {
        printf("[%s]: pthread_mutex_lock() returned EOWNERDEAD\n", caller);
        int consistent = pthread_mutex_consistent(mutex);
        printf("[%s]: pthread_mutex_consistent() returned %d\n", caller, consistent);
        return {consistent, true};
    }
    printf("[%s]: pthread_mutex_lock() returned %d\n", caller, rc);
    return {rc, false};
}

inline LockOutcome TakeLock(pthread_mutex_t *mutex, const char *caller) {
    int rc = pthread_mutex_lock(mutex);
    if (rc == 0) [[likely]] {
        return {0, true};
    }
    return LockNotTaken(mutex, rc, caller);
}

[[gnu::cold, gnu::noinline]] int UnlockFailed(int rc, const char *caller) {
    printf("[%s]: pthread_mutex_unlock() returned %d\n", caller, rc);
    return rc;
}

inline int ReleaseLock(pthread_mutex_t *mutex, const char *caller) {
    int rc = pthread_mutex_unlock(mutex);
    if (rc != 0) [[unlikely]] {
        return UnlockFailed(rc, caller);
    }
    return 0;
}

// Releases a lock whose recovery failed; the caller reports the lock's result.
int AbandonLock(pthread_mutex_t *mutex, LockOutcome lock, const char *caller) {
    if (lock.held) {
        ReleaseLock(mutex, caller);
    }
    return lock.result;
}

int32_t *KeySlot(KeyShmData *data, uint32_t index) {
    if (index < 12) {
        return &data->keys[index];
    }
    if (index >= 13 && index < kIndexLimit) {
        return &data->extra[index - 13];
    }
    return nullptr;
}

// A mutex that pthread_mutex_init has set up as robust and process-shared is never all
// zero bytes; a freshly created segment's mutex is.
bool MutexIsBlank(const pthread_mutex_t *mutex) {
    const auto *bytes = reinterpret_cast<const volatile unsigned char *>(mutex);
    for (size_t i = 0; i < sizeof(*mutex); ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// A creator outside this system does not take the creation lock: give it a moment to
// initialise a blank mutex before anyone else does.
void WaitForMutexInit(const KeyShmData *data) {
    for (int waited = 0; waited < kKeyShmInitWaitMs && MutexIsBlank(&data->mutex); ++waited) {
        usleep(1000);
    }
}

void PrepareMutexAttr(pthread_mutexattr_t *attr) {
    pthread_mutexattr_init(attr);
    pthread_mutexattr_setpshared(attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(attr, PTHREAD_MUTEX_ROBUST);
}

// The creation lock: the one semaphore of the set under the segment's key, 0 while free
// and 1 while held. A set that semget has just created reads 0, so it needs no set-up
// that a killed process could leave half done; it is taken with SEM_UNDO, so the kernel
// frees it when its holder dies. Only this module takes it, and only in InitKeyShm.
struct CreationLock {
    int semid; // -1 when the set could not be had
    bool held;
};

CreationLock TakeCreationLock() {
    CreationLock lock{semget(kKeyShmKey, 1, IPC_CREAT | kKeyShmMode), false};
    if (lock.semid == -1) {
        return lock;
    }
    sembuf take[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}}; // wait until free, then hold, at once
    int rc = 0;
    do {
        rc = semop(lock.semid, take, 2);
    } while (rc == -1 && errno == EINTR);
    lock.held = rc == 0;
    return lock;
}

// Frees the lock, leaving errno as it was for the caller's own error line.
void ReleaseCreationLock(CreationLock *lock) {
    if (!lock->held) {
        return;
    }
    const int saved_errno = errno;
    sembuf give = {0, -1, SEM_UNDO};
    semop(lock->semid, &give, 1);
    lock->held = false;
    errno = saved_errno;
}

// An existing segment whose mutex is blank: its creator is still at work or died before
// initialising it. Every creator of this system holds the creation lock from before its
// shmget to the end of its mutex initialisation, so holding the lock proves that none is
// at work; the first process to hold it and still find the mutex blank initialises it,
// and no later one does. Without the lock (no set to be had) it only waits.
void RepairBlankMutex(KeyShmData *data, const pthread_mutexattr_t *attr) {
    if (!MutexIsBlank(&data->mutex)) [[likely]] {
        return;
    }
    CreationLock lock = TakeCreationLock();
    WaitForMutexInit(data);
    if (lock.held && MutexIsBlank(&data->mutex)) {
        pthread_mutex_init(&data->mutex, attr);
    }
    ReleaseCreationLock(&lock);
}

} // namespace

int InitKeyShm(KeyShmHandle *handle) {
    // The attributes are ready before the segment exists, so that only the mapping and
    // pthread_mutex_init lie between its creation and a usable mutex.
    pthread_mutexattr_t attr;
    PrepareMutexAttr(&attr);

    const int size = static_cast<int>(kKeyShmSize);
    handle->addr = kInvalidAddr;
    // Held from before the exclusive shmget to the end of the mutex initialisation when
    // this call creates the segment; let go straight after the shmget when it exists.
    CreationLock lock = TakeCreationLock();
    handle->shmid = shmget(kKeyShmKey, kKeyShmSize, IPC_CREAT | IPC_EXCL | kKeyShmMode);
    const bool created = handle->shmid != -1;
    if (created) {
        handle->addr = shmat(handle->shmid, nullptr, 0);
        if (handle->addr != kInvalidAddr) {
            pthread_mutex_init(&static_cast<KeyShmData *>(handle->addr)->mutex, &attr);
        }
    }
    ReleaseCreationLock(&lock);
    if (!created) {
        printf("[%s]: create shm fail : %s, size %d\n", "InitKeyShm", strerror(errno), size);
        handle->shmid = shmget(kKeyShmKey, kKeyShmSize, IPC_CREAT | kKeyShmMode);
        if (handle->shmid == -1) {
            printf("[%s]: shmget failed, error is %s, size %d\n", "InitKeyShm", strerror(errno),
                   size);
            pthread_mutexattr_destroy(&attr);
            return -1;
        }
        handle->addr = shmat(handle->shmid, nullptr, 0);
    }
    if (handle->addr == kInvalidAddr) {
        printf("[%s]: shmat failed, error is %s\n", "InitKeyShm", strerror(errno));
        pthread_mutexattr_destroy(&attr);
        return -1;
    }
    if (!created) {
        RepairBlankMutex(static_cast<KeyShmData *>(handle->addr), &attr);
    }
    pthread_mutexattr_destroy(&attr);
    return handle->shmid;
}

int SetKeyShm(KeyShmHandle *handle, uint32_t index, int32_t value) {
    const char *caller = "SetKeyShm";
    if (handle->addr == kInvalidAddr) {
        printf("[%s] invalid addr\n", caller);
        return -1;
    }
    if (index >= kIndexLimit) {
        return EINVAL;
    }
    auto *data = static_cast<KeyShmData *>(handle->addr);
    LockOutcome lock = TakeLock(&data->mutex, caller);
    if (lock.result != 0) {
        return AbandonLock(&data->mutex, lock, caller);
    }
    if (int32_t *slot = KeySlot(data, index)) {
        *slot = value;
    }
    return ReleaseLock(&data->mutex, caller);
}

int32_t GetKeyShm(KeyShmHandle *handle, uint32_t index) {
    const char *caller = "GetKeyShm";
    if (handle->addr == kInvalidAddr) {
        printf("[%s] invalid addr\n", caller);
        return -1;
    }
    if (index >= kIndexLimit) {
        return -1;
    }
    auto *data = static_cast<KeyShmData *>(handle->addr);
    LockOutcome lock = TakeLock(&data->mutex, caller);
    if (lock.result != 0) {
        AbandonLock(&data->mutex, lock, caller);
        return -1;
    }
    int32_t value = -1;
    if (const int32_t *slot = KeySlot(data, index)) {
        value = *slot;
    }
    ReleaseLock(&data->mutex, caller);
    return value;
}

int UninitKeyShm(KeyShmHandle *handle) {
    if (handle->addr == kInvalidAddr) {
        printf("[%s] invalid addr\n", "UninitKeyShm");
        return -1;
    }
    return shmdt(handle->addr);
}

int LockShmMutex(pthread_mutex_t *mutex, const char *caller) {
    return TakeLock(mutex, caller).result;
}

int UnlockShmMutex(pthread_mutex_t *mutex, const char *caller) {
    return ReleaseLock(mutex, caller);
}
