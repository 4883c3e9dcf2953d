#include "key_shm.h"

#include <grp.h>
#include <linux/capability.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

void *const kInvalidAddr = reinterpret_cast<void *>(-1);
constexpr uint32_t kIndexLimit = 16; // indices 16 and above lie outside the segment

// The lines this module prints beyond those of the segment and the lock calls: the
// creation lock or the segment's mutex not to be had (with the reason), a blank mutex
// left unused for want of the creation lock, a mutex of another kind met instead of
// locking it, and root kept.
constexpr char kLockNotTakenLine[] = "[%s]: creation lock not taken: %s\n";
constexpr char kMutexNotTakenLine[] = "[%s]: lock not taken: %s\n";
constexpr char kLockTimedOut[] = "timed out";
constexpr char kRootKeptLine[] = "[%s]: root not given up: %s: %s\n";
constexpr char kBlankMutexLine[] = "[%s]: mutex not initialised, segment not used\n";
constexpr char kMutexKindLine[] = "[%s]: mutex kind %#x is not robust and process-shared\n";

#if defined(__arm__)
static_assert(offsetof(pthread_mutex_t, __data.__kind) == 12, "glibc's kind word on the device");
#endif

void PrepareMutexAttr(pthread_mutexattr_t *attr) {
    pthread_mutexattr_init(attr);
    pthread_mutexattr_setpshared(attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(attr, PTHREAD_MUTEX_ROBUST);
}

// The kind word of a mutex initialised as the segment's is, taken from glibc itself
// rather than from its flag values; with set_type, the default type set explicitly, as
// another creator may do (glibc then also marks the mutex as never to be elided).
int FreshRobustSharedKind(bool set_type) {
    pthread_mutexattr_t attr;
    PrepareMutexAttr(&attr);
    if (set_type) {
        pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_DEFAULT);
    }
    pthread_mutex_t fresh;
    pthread_mutex_init(&fresh, &attr);
    pthread_mutexattr_destroy(&attr);
    const int kind = fresh.__data.__kind;
    pthread_mutex_destroy(&fresh);
    return kind;
}

const int kRobustSharedKind = FreshRobustSharedKind(false);
const int kRobustSharedTypedKind = FreshRobustSharedKind(true);

// Another process may write the segment's mutex at any time.
int KindOf(const pthread_mutex_t *mutex) {
    return __atomic_load_n(&mutex->__data.__kind, __ATOMIC_RELAXED);
}

// The outcome of taking the lock: the result LockShmMutex reports, and whether the
// caller holds the lock (also after a recovery whose consistent call failed).
struct LockOutcome {
    int result;
    bool held;
};

// A mutex of another kind is not locked: glibc may abort or wait for ever on one (a
// priority-inheriting kind with an owner that does not exist, say). The kind can still
// change between this check and glibc's own reading of it, and no check before the call
// closes that gap: glibc may then abort, which ends only this process, never root's.
[[gnu::cold, gnu::noinline]] LockOutcome WrongKind(const pthread_mutex_t *mutex,
                                                   const char *caller) {
    printf(kMutexKindLine, caller, static_cast<unsigned>(KindOf(mutex)));
    return {EINVAL, false};
}

int64_t MonotonicMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// What follows a lock call that did not simply succeed: recovery or the error line.
[[gnu::cold, gnu::noinline]] LockOutcome LockNotTaken(pthread_mutex_t *mutex, int rc,
                                                      const char *caller) {
    if (rc == ETIMEDOUT) {
        printf(kMutexNotTakenLine, caller, kLockTimedOut);
        return {rc, false};
    }
    if (rc == EOWNERDEAD) {
        printf("[%s]: pthread_mutex_lock() returned EOWNERDEAD\n", caller);
        int consistent = pthread_mutex_consistent(mutex);
        printf("[%s]: pthread_mutex_consistent() returned %d\n", caller, consistent);
        return {consistent, true};
    }
    printf("[%s]: pthread_mutex_lock() returned %d\n", caller, rc);
    return {rc, false};
}

// Waits for a mutex that another process holds, kKeyShmLockWaitMs at most: whoever may
// write the segment can hold the lock for ever or write an owner that does not exist.
// The deadline is on the monotonic clock, which a change of the date does not move.
[[gnu::cold, gnu::noinline]] LockOutcome WaitForMutex(pthread_mutex_t *mutex, const char *caller) {
    const int64_t deadline_ms = MonotonicMs() + kKeyShmLockWaitMs;
    const timespec deadline = {static_cast<time_t>(deadline_ms / 1000),
                               static_cast<long>(deadline_ms % 1000) * 1000000};
    const int rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &deadline);
    if (rc == 0) {
        return {0, true};
    }
    return LockNotTaken(mutex, rc, caller);
}

// A deadline long passed: glibc looks at it only when the lock is held, so a free lock
// is taken at the cost of a plain lock, without reading the clock. (Not trylock: on a
// mutex that is not recoverable, glibc's trylock leaves it locked.)
constexpr timespec kDeadlinePassed = {0, 0};

inline LockOutcome TakeLock(pthread_mutex_t *mutex, const char *caller) {
    if (!ShmMutexKindIsRobustShared(mutex)) [[unlikely]] {
        return WrongKind(mutex, caller);
    }
    const int rc = pthread_mutex_clocklock(mutex, CLOCK_MONOTONIC, &kDeadlinePassed);
    if (rc == 0) [[likely]] {
        return {0, true};
    }
    if (rc == ETIMEDOUT) {
        return WaitForMutex(mutex, caller);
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

// A creator outside this system does not take the creation lock: give it a moment to
// initialise a blank mutex before anyone else does. The moment is measured on the
// monotonic clock, not in naps, so that on a loaded device, where each nap ends late,
// the creation lock is still held for less than others wait for it.
void WaitForMutexInit(const KeyShmData *data) {
    const int64_t deadline_ms = MonotonicMs() + kKeyShmInitWaitMs;
    while (ShmMutexIsBlank(&data->mutex) && MonotonicMs() < deadline_ms) {
        usleep(1000);
    }
}

// The creation lock: the one semaphore of the set under the segment's key, 0 while free
// and 1 while held. A set that semget has just created reads 0, so it needs no set-up
// that a killed process could leave half done; it is taken with SEM_UNDO, so the kernel
// frees it when its holder dies. Only this module takes it, only in InitKeyShm and only
// to create the segment or to initialise a blank mutex. Anyone may set it (mode 0666),
// so it is waited for with a time limit.
struct CreationLock {
    int semid; // -1 when the set could not be had
    bool held;
};
constexpr CreationLock kNoCreationLock{-1, false};

// Waits until the semaphore is free and holds it, at once; 0, or -1 with errno (EAGAIN
// once kKeyShmLockWaitMs have passed).
int WaitAndHold(int semid) {
    sembuf take[2] = {{0, 0, 0}, {0, 1, SEM_UNDO}};
    const int64_t deadline = MonotonicMs() + kKeyShmLockWaitMs;
    for (;;) {
        const int64_t left_ms = deadline - MonotonicMs();
        if (left_ms <= 0) {
            errno = EAGAIN;
            return -1;
        }
        timespec left = {static_cast<time_t>(left_ms / 1000),
                         static_cast<long>(left_ms % 1000) * 1000000};
        if (semtimedop(semid, take, 2, &left) == 0) {
            return 0;
        }
        if (errno != EINTR) {
            return -1;
        }
    }
}

// True once this process holds the lock; otherwise prints why not.
bool TakeCreationLock(CreationLock *lock) {
    lock->semid = semget(kKeyShmKey, 1, IPC_CREAT | kKeyShmMode);
    if (lock->semid == -1 || WaitAndHold(lock->semid) != 0) {
        printf(kLockNotTakenLine, "InitKeyShm", errno == EAGAIN ? kLockTimedOut : strerror(errno));
        return false;
    }
    lock->held = true;
    return true;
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

// The segment is there (whatever its size and permissions): attaching needs no lock.
bool SegmentExists() {
    return shmget(kKeyShmKey, 0, 0) != -1 || errno != ENOENT;
}

// An existing segment whose mutex is blank: its creator is still at work or died before
// initialising it. Every creator of this system holds the creation lock from before its
// shmget to the end of its mutex initialisation, so holding the lock proves that none is
// at work; the first process to hold it and still find the mutex blank initialises it,
// and no later one does. Without the lock the blank mutex is never used: false, with a
// line.
bool RepairBlankMutex(KeyShmData *data, const pthread_mutexattr_t *attr) {
    if (!ShmMutexIsBlank(&data->mutex)) [[likely]] {
        return true;
    }
    CreationLock lock = kNoCreationLock;
    if (!TakeCreationLock(&lock)) {
        printf(kBlankMutexLine, "InitKeyShm");
        return false;
    }
    WaitForMutexInit(data);
    if (ShmMutexIsBlank(&data->mutex)) {
        pthread_mutex_init(&data->mutex, attr);
    }
    ReleaseCreationLock(&lock);
    return true;
}

// A creator that has held the lock since before its shmget initialises the mutex; any
// other attach repairs a blank one. False when the mutex is not to be used.
bool PrepareSegmentMutex(KeyShmData *data, const pthread_mutexattr_t *attr, CreationLock *lock) {
    if (!lock->held) {
        return RepairBlankMutex(data, attr);
    }
    pthread_mutex_init(&data->mutex, attr);
    ReleaseCreationLock(lock);
    return true;
}

// InitKeyShm with the attributes ready before the segment exists, so that only the
// mapping and pthread_mutex_init lie between its creation and a usable mutex. Only a
// segment that is not there yet is created under the creation lock, held from before
// the exclusive shmget to the end of the mutex initialisation; a healthy segment is
// attached without it.
int AttachSegment(KeyShmHandle *handle, const pthread_mutexattr_t *attr) {
    const int size = static_cast<int>(kKeyShmSize);
    handle->shmid = -1;
    handle->addr = kInvalidAddr;
    CreationLock lock = kNoCreationLock;
    if (!SegmentExists() && !TakeCreationLock(&lock)) {
        return -1;
    }
    handle->shmid = shmget(kKeyShmKey, kKeyShmSize, IPC_CREAT | IPC_EXCL | kKeyShmMode);
    if (handle->shmid == -1) {
        ReleaseCreationLock(&lock);
        printf("[%s]: create shm fail : %s, size %d\n", "InitKeyShm", strerror(errno), size);
        handle->shmid = shmget(kKeyShmKey, kKeyShmSize, IPC_CREAT | kKeyShmMode);
        if (handle->shmid == -1) {
            printf("[%s]: shmget failed, error is %s, size %d\n", "InitKeyShm", strerror(errno),
                   size);
            return -1;
        }
    }
    handle->addr = shmat(handle->shmid, nullptr, 0);
    if (handle->addr == kInvalidAddr) {
        ReleaseCreationLock(&lock);
        printf("[%s]: shmat failed, error is %s\n", "InitKeyShm", strerror(errno));
        return -1;
    }
    if (!PrepareSegmentMutex(static_cast<KeyShmData *>(handle->addr), attr, &lock)) {
        shmdt(handle->addr);
        handle->addr = kInvalidAddr;
        return -1;
    }
    return handle->shmid;
}

// Giving up root: what is checked, and what is given up, each its own call.

bool HasRootUid() {
    uid_t real = 0, effective = 0, saved = 0;
    getresuid(&real, &effective, &saved);
    return real == 0 || effective == 0 || saved == 0;
}

bool HasRootGid() {
    gid_t real = 0, effective = 0, saved = 0;
    getresgid(&real, &effective, &saved);
    return real == 0 || effective == 0 || saved == 0;
}

// Any capability in the effective, permitted or inheritable set (the ambient set lies
// within the permitted one); true also when the sets cannot be read.
bool HasCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    if (syscall(SYS_capget, &header, sets) != 0) {
        return true;
    }
    for (const __user_cap_data_struct &set : sets) {
        if ((set.effective | set.permitted | set.inheritable) != 0) {
            return true;
        }
    }
    return false;
}

// Empties every capability set; the kernel then empties the ambient set too.
int ClearCapabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct sets[_LINUX_CAPABILITY_U32S_3]{};
    return static_cast<int>(syscall(SYS_capset, &header, sets));
}

// True in a user namespace that maps one id alone, root, onto an id other than root
// outside it: an unprivileged user's own namespace, in which no other user exists.
bool RootOfAUsersOwnNamespace() {
    FILE *map = fopen("/proc/self/uid_map", "re");
    if (map == nullptr) {
        return false;
    }
    unsigned long inside = 1, outside = 0, count = 0, more = 0;
    const int fields = fscanf(map, "%lu %lu %lu %lu", &inside, &outside, &count, &more);
    fclose(map);
    return fields == 3 && inside == 0 && outside != 0 && count == 1;
}

int RootKept(const char *what, const char *why) {
    printf(kRootKeptLine, "DropKeyShmPrivileges", what, why);
    return -1;
}

int CallFailed(const char *call) {
    return RootKept(call, strerror(errno));
}

// Supplementary groups first, then the gids while the uids still allow it, then the uids.
int TakeUnprivilegedIds() {
    const uid_t id = kKeyShmUnprivilegedId;
    if (setgroups(0, nullptr) != 0) {
        return CallFailed("setgroups");
    }
    if (setresgid(id, id, id) != 0) {
        return CallFailed("setresgid");
    }
    if (setresuid(id, id, id) != 0) {
        return CallFailed("setresuid");
    }
    return 0;
}

// No id, capability or group of root left, and root cannot be had back.
int CheckRootGone(bool was_root) {
    if (HasRootUid() || HasCapabilities() ||
        (was_root && (HasRootGid() || getgroups(0, nullptr) != 0))) {
        return RootKept("check", "root ids or capabilities remain");
    }
    if (setuid(0) == 0 || setgid(0) == 0) {
        return RootKept("check", "root can be had back");
    }
    return 0;
}

} // namespace

int DropKeyShmPrivileges() {
    const bool root = HasRootUid();
    if ((!root && !HasCapabilities()) || (root && RootOfAUsersOwnNamespace())) {
        return 0;
    }
    if (root && TakeUnprivilegedIds() != 0) {
        return -1;
    }
    if (ClearCapabilities() != 0) {
        return CallFailed("capset");
    }
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return CallFailed("prctl");
    }
    return CheckRootGone(root);
}

int InitKeyShm(KeyShmHandle *handle) {
    pthread_mutexattr_t attr;
    PrepareMutexAttr(&attr);
    const int shmid = AttachSegment(handle, &attr);
    pthread_mutexattr_destroy(&attr);
    return shmid;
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
        // A lock not had in time fails the call as an unattached segment does.
        const int rc = AbandonLock(&data->mutex, lock, caller);
        return rc == ETIMEDOUT ? -1 : rc;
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

bool ShmMutexIsBlank(const pthread_mutex_t *mutex) {
    const auto *bytes = reinterpret_cast<const volatile unsigned char *>(mutex);
    for (size_t i = 0; i < sizeof(*mutex); ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

bool ShmMutexKindIsRobustShared(const pthread_mutex_t *mutex) {
    const int kind = KindOf(mutex);
    return kind == kRobustSharedKind || kind == kRobustSharedTypedKind;
}
