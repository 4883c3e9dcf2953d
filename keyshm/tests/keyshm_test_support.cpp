#include "keyshm_test_support.h"

#include "keyshm_tests_paths.h"

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

using testsupport::Child;
using testsupport::ChildResult;
using testsupport::CloseIfOpen;
using testsupport::WriteAll;

namespace {

constexpr int kSetupDeadlineMs = 30000;
const char kHoldingMark[] = "holding\n";
const char kStoppedMark[] = "stopped\n";

int g_consistent_error = 0;
int g_mutex_init_calls = 0;
bool g_lock_without_end = false;
useconds_t g_nap_us = 0; // 0: the module's naps last as long as it asks
int g_naps = 0;

// The stage at which this process's next InitKeyShm stops, and the descriptor it then
// waits on; armed only in a creator started by StartStoppedCreator.
bool g_stop_armed = false;
CreatorStage g_stop_stage = CreatorStage::kBeforeLock;
int g_resume_fd = -1;

// Says so on standard output and waits until the test kills this process or lets it go.
void StopIfAt(CreatorStage stage) {
    if (!g_stop_armed || g_stop_stage != stage) {
        return;
    }
    g_stop_armed = false;
    fputs(kStoppedMark, stdout);
    fflush(stdout);
    char byte = 0;
    while (read(g_resume_fd, &byte, 1) == -1 && errno == EINTR) {
    }
}

bool ReadAll(int fd, void *data, size_t length) {
    auto *bytes = static_cast<char *>(data);
    while (length > 0) {
        ssize_t got = read(fd, bytes, length);
        if (got <= 0) {
            return false;
        }
        bytes += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

int CreationLockSet() {
    return semget(kKeyShmKey, 0, 0);
}

} // namespace

// The test program is linked with --wrap for these calls: the module's own calls come
// here, so a test can fail a recovery, stop a creator at a chosen point and count mutex
// initialisations and make its naps end late. Unarmed, each passes straight through.
extern "C" {
int __real_pthread_mutex_consistent(pthread_mutex_t *mutex);
int __real_pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr);
int __real_semtimedop(int semid, sembuf *ops, size_t count, const timespec *timeout);
int __real_shmget(key_t key, size_t size, int flags);
void *__real_shmat(int shmid, const void *addr, int flags);
int __real_usleep(useconds_t us);

int __wrap_pthread_mutex_consistent(pthread_mutex_t *mutex) {
    if (g_consistent_error != 0) {
        return g_consistent_error;
    }
    return __real_pthread_mutex_consistent(mutex);
}

int __wrap_pthread_mutex_init(pthread_mutex_t *mutex, const pthread_mutexattr_t *attr) {
    ++g_mutex_init_calls;
    StopIfAt(CreatorStage::kBeforeMutexInit);
    int rc = __real_pthread_mutex_init(mutex, attr);
    StopIfAt(CreatorStage::kAfterMutexInit);
    return rc;
}

int __wrap_semtimedop(int semid, sembuf *ops, size_t count, const timespec *timeout) {
    StopIfAt(CreatorStage::kBeforeLock);
    return __real_semtimedop(semid, ops, count, g_lock_without_end ? nullptr : timeout);
}

int __wrap_shmget(key_t key, size_t size, int flags) {
    if ((flags & IPC_EXCL) != 0) {
        StopIfAt(CreatorStage::kBeforeCreate);
    }
    return __real_shmget(key, size, flags);
}

void *__wrap_shmat(int shmid, const void *addr, int flags) {
    StopIfAt(CreatorStage::kBeforeAttach);
    return __real_shmat(shmid, addr, flags);
}

int __wrap_usleep(useconds_t us) {
    ++g_naps;
    return __real_usleep(g_nap_us != 0 ? g_nap_us : us);
}
}

void InitRobustSharedMutex(pthread_mutex_t *mutex) {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    __real_pthread_mutex_init(mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

namespace {

// A mutex initialised as the module initialises the segment's, over bytes that are not
// zero (so every byte pthread_mutex_init leaves is its own).
pthread_mutex_t ReferenceMutex() {
    pthread_mutex_t reference;
    memset(&reference, 0xa5, sizeof(reference));
    InitRobustSharedMutex(&reference);
    return reference;
}

} // namespace

std::string EnterPrivateIpc() {
    return testsupport::EnterPrivateNamespaces(testsupport::kPrivateIpc);
}

std::string RobustMutexProblem() {
    if (testsupport::UserModeEmulation()) {
        return "robust mutexes do not work here: set_robust_list is missing "
               "(user-mode emulation); this runs on the device or the emulated device";
    }
    return "";
}

namespace {

// The lines of /proc/PID/status that say what a process may do.
const char *const kCredentialFields[] = {
    "Uid:", "Gid:", "Groups:", "CapInh:", "CapPrm:", "CapEff:", "CapAmb:"};

std::string Trim(const std::string &text) {
    const size_t first = text.find_first_not_of(" \t");
    const size_t last = text.find_last_not_of(" \t");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

} // namespace

std::string Credentials(pid_t pid) {
    const std::string status =
        testsupport::ReadWholeFile("/proc/" + std::to_string(pid) + "/status");
    std::string summary;
    for (const std::string &line : testsupport::SplitLines(status)) {
        for (const char *field : kCredentialFields) {
            if (line.rfind(field, 0) != 0) {
                continue;
            }
            std::string value = Trim(line.substr(strlen(field)));
            for (char &c : value) {
                c = c == '\t' ? ' ' : c;
            }
            summary += std::string(field) + " " + value + "\n";
        }
    }
    return summary;
}

std::string UserCredentials(uid_t uid) {
    const std::string id = std::to_string(uid);
    const std::string ids = id + " " + id + " " + id + " " + id;
    const std::string none = "0000000000000000";
    return "Uid: " + ids + "\nGid: " + ids + "\nGroups: \nCapInh: " + none + "\nCapPrm: " + none +
           "\nCapEff: " + none + "\nCapAmb: " + none + "\n";
}

std::string UnprivilegedCredentials() {
    return UserCredentials(kKeyShmUnprivilegedId);
}

int CreateBareSegment(size_t size) {
    return shmget(kKeyShmKey, size, IPC_CREAT | IPC_EXCL | kKeyShmMode);
}

int CreateSegmentWithoutTheLock() {
    const int shmid = CreateBareSegment(sizeof(KeyShmData));
    void *addr = shmid == -1 ? reinterpret_cast<void *>(-1) : shmat(shmid, nullptr, 0);
    if (addr == reinterpret_cast<void *>(-1)) {
        return -1;
    }
    InitRobustSharedMutex(&static_cast<KeyShmData *>(addr)->mutex);
    shmdt(addr);
    return shmid;
}

bool MutexIsFreshRobustShared(const pthread_mutex_t *mutex) {
    const pthread_mutex_t reference = ReferenceMutex();
    return memcmp(&reference, mutex, sizeof(reference)) == 0;
}

pid_t DeadPid() {
    Child child = testsupport::StartChild([] { return 0; });
    const pid_t pid = child.pid;
    testsupport::WaitChild(&child, kSetupDeadlineMs);
    return pid > 0 ? pid : 0;
}

void CraftMutex(pthread_mutex_t *mutex, int kind, pid_t owner) {
    mutex->__data.__kind = kind;
    mutex->__data.__lock = owner;
    mutex->__data.__owner = owner;
}

std::string LeaveCreationLockHeld() {
    ChildResult setter = testsupport::RunChild([] {
        const int semid = semget(kKeyShmKey, 1, IPC_CREAT | kKeyShmMode);
        if (semid == -1 || semctl(semid, 0, SETVAL, 1) != 0) {
            fprintf(stderr, "setting the semaphore: %s", strerror(errno));
            return 1;
        }
        return 0;
    });
    return setter.exit_status == 0 ? "" : setter.err;
}

std::string UseUpSemaphoreSets() {
    // SEMMSL SEMMNS SEMOPM SEMMNI, the last the number of sets; this namespace's own.
    const char *path = "/proc/sys/kernel/sem";
    unsigned long semmsl = 0, semmns = 0, semopm = 0, semmni = 0;
    if (sscanf(testsupport::ReadWholeFile(path).c_str(), "%lu %lu %lu %lu", &semmsl, &semmns,
               &semopm, &semmni) != 4) {
        return std::string("cannot read ") + path;
    }
    const std::string lowered = std::to_string(semmsl) + " " + std::to_string(semmns) + " " +
                                std::to_string(semopm) + " 0\n";
    const int fd = open(path, O_WRONLY | O_CLOEXEC);
    const bool written = fd != -1 && WriteAll(fd, lowered.data(), lowered.size());
    const std::string why =
        written ? "" : std::string("cannot write ") + path + ": " + strerror(errno);
    if (fd != -1) {
        close(fd);
    }
    return why;
}

std::string BecomeUser(uid_t uid) {
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
        return "cannot become uid " + std::to_string(uid) + " (" + strerror(errno) +
               "): a second real user needs real root";
    }
    return "";
}

std::string SecondUserProblem() {
    ChildResult probe = testsupport::RunChild([] {
        if (std::string why = BecomeUser(kIntruderUid); !why.empty()) {
            testsupport::SkipInChild(why);
        }
        return 0;
    });
    return probe.exit_status == 0 ? "" : probe.err;
}

std::string EnterUserNamespaceMapping(const std::string &map) {
    int entered[2];
    if (pipe(entered) != 0) {
        return std::string("pipe: ") + strerror(errno);
    }
    const pid_t self = getpid();
    // The mapper stays in this namespace, where it may write any map for the new one.
    Child mapper = testsupport::StartChild([&] {
        close(entered[1]);
        char byte = 0;
        if (read(entered[0], &byte, 1) != 1) {
            return 1;
        }
        const std::string proc = "/proc/" + std::to_string(self);
        for (const char *file : {"/uid_map", "/gid_map"}) {
            const int fd = open((proc + file).c_str(), O_WRONLY | O_CLOEXEC);
            if (fd == -1 || !WriteAll(fd, map.data(), map.size())) {
                fprintf(stderr, "writing %s: %s", file, strerror(errno));
                return 1;
            }
            close(fd);
        }
        return 0;
    });
    close(entered[0]);
    const bool unshared = unshare(CLONE_NEWUSER) == 0;
    const std::string why = unshared ? "" : std::string("unshare: ") + strerror(errno);
    WriteAll(entered[1], "u", unshared ? 1 : 0);
    close(entered[1]);
    ChildResult mapped = testsupport::WaitChild(&mapper, kSetupDeadlineMs);
    if (!why.empty() || mapped.exit_status != 0) {
        return why.empty() ? "the ids could not be mapped: " + mapped.err : why;
    }
    return "";
}

std::string MakeLockSetPrivateToIntruder() {
    ChildResult intruder = testsupport::RunChild([] {
        if (std::string why = BecomeUser(kIntruderUid); !why.empty()) {
            testsupport::SkipInChild(why);
        }
        if (semget(kKeyShmKey, 1, IPC_CREAT | IPC_EXCL | 0600) == -1) {
            fprintf(stderr, "making the set: %s", strerror(errno));
            return 1;
        }
        return 0;
    });
    return intruder.exit_status == 0 ? "" : intruder.err;
}

namespace {

// Starts body in a child that is given the read end of a pipe to wait on; true once the
// child has printed mark.
bool StartPaused(const std::function<int(int go_fd)> &body, const char *mark, PausedChild *paused) {
    int go[2];
    if (pipe(go) != 0) {
        return false;
    }
    paused->child = testsupport::StartChild([&] {
        close(go[1]);
        return body(go[0]);
    });
    close(go[0]);
    paused->go_fd = go[1];
    if (!testsupport::WaitForChildOutput(paused->child, mark, kSetupDeadlineMs)) {
        KillPaused(paused);
        return false;
    }
    return true;
}

// Writes bytes to the paused child, closes its pipe and waits for it to end.
ChildResult LetGo(PausedChild *paused, const void *bytes, size_t length) {
    WriteAll(paused->go_fd, bytes, length);
    CloseIfOpen(&paused->go_fd);
    return testsupport::WaitChild(&paused->child, kSetupDeadlineMs);
}

} // namespace

void KillPaused(PausedChild *paused) {
    if (paused->child.pid > 0) {
        testsupport::StopChild(&paused->child, SIGKILL);
    }
    CloseIfOpen(&paused->go_fd);
}

bool StartHolder(KeyShmData *data, Holder *holder) {
    return StartPaused(
        [data](int go_fd) {
            if (pthread_mutex_lock(&data->mutex) != 0) {
                return 1;
            }
            fputs(kHoldingMark, stdout);
            fflush(stdout);
            int32_t value = 0;
            if (ReadAll(go_fd, &value, sizeof(value))) {
                data->keys[2] = value;
            }
            pthread_mutex_unlock(&data->mutex);
            return 0;
        },
        kHoldingMark, holder);
}

bool ReleaseHolder(Holder *holder, int32_t value) {
    return LetGo(holder, &value, sizeof(value)).exit_status == 0;
}

bool LeaveDeadHolder(KeyShmData *data) {
    Holder holder;
    if (!StartHolder(data, &holder)) {
        return false;
    }
    KillPaused(&holder);
    return true;
}

void FailMutexConsistent(int error) {
    g_consistent_error = error;
}

const char *StageName(CreatorStage stage) {
    switch (stage) {
    case CreatorStage::kBeforeLock:
        return "BeforeLock";
    case CreatorStage::kBeforeCreate:
        return "BeforeCreate";
    case CreatorStage::kBeforeAttach:
        return "BeforeAttach";
    case CreatorStage::kBeforeMutexInit:
        return "BeforeMutexInit";
    case CreatorStage::kAfterMutexInit:
        return "AfterMutexInit";
    }
    return "?";
}

bool StartStoppedCreator(CreatorStage stage, StoppedCreator *creator) {
    return StartPaused(
        [stage](int go_fd) {
            g_resume_fd = go_fd;
            g_stop_stage = stage;
            g_stop_armed = true;
            KeyShmHandle handle;
            const int shmid = InitKeyShm(&handle);
            printf("created %d\n", shmid >= 0 ? 1 : 0);
            return shmid >= 0 ? 0 : 1;
        },
        kStoppedMark, creator);
}

ChildResult ResumeCreator(StoppedCreator *creator) {
    // A byte rather than end of file: children started since hold the pipe open too.
    return LetGo(creator, "R", 1);
}

int MutexInitCalls() {
    return g_mutex_init_calls;
}

void WaitForTheCreationLockWithoutEnd() {
    g_lock_without_end = true;
}

void ResetMutexInitCalls() {
    g_mutex_init_calls = 0;
}

void MakeNapsLast(useconds_t us) {
    g_nap_us = us;
    g_naps = 0;
}

int NapsTaken() {
    return g_naps;
}

int CreationLockValue() {
    const int semid = CreationLockSet();
    return semid == -1 ? -1 : semctl(semid, 0, GETVAL);
}

int CreationLockWaiters() {
    const int semid = CreationLockSet();
    return semid == -1 ? -1 : semctl(semid, 0, GETZCNT);
}

ChildResult RunKeyshm(const std::vector<std::string> &args, testsupport::RunOptions options) {
    options.args = args;
    if (const char *bin = getenv("KEYSHM_BIN"); bin != nullptr && bin[0] != '\0') {
        std::vector<std::string> argv = {bin};
        argv.insert(argv.end(), args.begin(), args.end());
        return testsupport::RunCommand(argv, options);
    }
    return testsupport::RunProgram(kKeyshmPath, options);
}
