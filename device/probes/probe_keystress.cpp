// Puts the key store under fire from many processes at once and reports what it saw,
// one "keystress" line per phase (the host judges the figures):
//
//   probe_keystress contend SECONDS
//     8 writers, each setting its own slot through the key store module with a tagged
//     sequence number, and a reader checking that every slot carries its own tag, only
//     moves forward and never falls behind a write already acknowledged; this process
//     kills, with SIGKILL, writers and readers caught holding the mutex.
//   probe_keystress creators SECONDS KEYSHM
//     rounds of: key store removed, KEYSHM started and killed at a random moment around
//     its creation of the segment, then three attachers racing (two KEYSHM runs and one
//     process using the module) under a watchdog, and the mutex looked at.
//
// Every child writes its standard output unbuffered into a file of its own under
// /tmp/keystress, so that no line is lost when it is killed; the lines are counted at
// the end. Nothing here is timed for pass or fail: waits and rates are only reported.
#include "key_shm.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kWriters = 8;
constexpr int kReaderRole = kWriters; // roles 0-7 are the writers, 8 the reader
constexpr int kRoles = kWriters + 1;
constexpr int32_t kSeqMask = 0xffffff;
constexpr int kTagBase = 0x10;
constexpr unsigned kTidMask = 0x3fffffff;        // FUTEX_TID_MASK: the owner in a robust lock word
constexpr int64_t kStallNs = 30'000'000'000;     // no operation at all for this long: a hang
constexpr int64_t kStopGraceNs = 30'000'000'000; // for children to finish at the end
constexpr int64_t kAttachGraceNs = 20'000'000'000;
const char *const kLogDir = "/tmp/keystress";

static_assert(std::atomic<uint64_t>::is_always_lock_free, "shared counters need lock-free atomics");
static_assert(std::atomic<int64_t>::is_always_lock_free, "shared counters need lock-free atomics");

// Shared between this process and its children (an anonymous shared mapping).
struct Board {
    std::atomic<int> stop;
    std::array<std::atomic<int32_t>, kWriters> acked; // last sequence SetKeyShm confirmed
    std::array<std::atomic<int32_t>, kWriters> seen;  // last sequence the reader saw
    std::atomic<uint64_t> sets;
    std::atomic<uint64_t> gets;
    std::atomic<int64_t> longest_wait_ns;
    std::atomic<uint64_t> errors;    // a Set or Get that failed
    std::atomic<uint64_t> lost;      // a slot behind an acknowledged write
    std::atomic<uint64_t> backwards; // a slot that moved back
    std::atomic<uint64_t> bad_tag;   // a slot holding another writer's value
};

int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void SpinNs(int64_t ns) {
    const int64_t until = NowNs() + ns;
    while (NowNs() < until) {
    }
}

void SleepUs(long us) {
    timespec pause{us / 1'000'000, (us % 1'000'000) * 1000};
    nanosleep(&pause, nullptr);
}

Board *MapBoard() {
    void *mem =
        mmap(nullptr, sizeof(Board), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) {
        perror("mmap");
        return nullptr;
    }
    return new (mem) Board{};
}

int32_t Encode(int slot, int32_t seq) {
    return ((kTagBase + slot) << 24) | (seq & kSeqMask);
}

bool HasTag(int32_t value, int slot) {
    return (value >> 24) == kTagBase + slot;
}

// A value read from a slot against what its writer had confirmed before the read began;
// the reader (track_seen) also holds it against what it saw before. Only the reader keeps
// "seen": reads elsewhere are ordered by the lock, their bookkeeping would not be.
void JudgeRead(Board *board, int slot, int32_t value, int32_t acked_before, bool track_seen) {
    int32_t seen = board->seen[slot].load();
    if (value == 0) {
        if (acked_before > 0 || seen > 0) {
            board->lost++;
        }
        return; // otherwise never written yet
    }
    if (!HasTag(value, slot)) {
        board->bad_tag++;
        return;
    }
    int32_t seq = value & kSeqMask;
    if (seq < acked_before) {
        board->lost++;
    }
    if (!track_seen) {
        return;
    }
    if (seq < seen) {
        board->backwards++;
    }
    if (seq > seen) {
        board->seen[slot].store(seq);
    }
}

void NoteWait(Board *board, int64_t waited_ns) {
    int64_t longest = board->longest_wait_ns.load();
    while (waited_ns > longest &&
           !board->longest_wait_ns.compare_exchange_weak(longest, waited_ns)) {
    }
}

// A child's standard output goes unbuffered into a file of its own.
void LogTo(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    setvbuf(stdout, nullptr, _IONBF, 0);
}

// Where a restarted writer goes on: past what it confirmed and past what its slot holds.
int32_t NextSeq(Board *board, KeyShmHandle *handle, int slot) {
    int32_t acked = board->acked[slot].load();
    int32_t value = GetKeyShm(handle, static_cast<uint32_t>(slot));
    JudgeRead(board, slot, value, acked, false);
    int32_t in_slot = HasTag(value, slot) ? (value & kSeqMask) : 0;
    return std::max(acked, in_slot) + 1;
}

[[noreturn]] void RunWriter(Board *board, int slot) {
    KeyShmHandle handle;
    InitKeyShm(&handle);
    int32_t seq = NextSeq(board, &handle, slot);
    while (!board->stop.load() && seq < kSeqMask) {
        int64_t started = NowNs();
        int rc = SetKeyShm(&handle, static_cast<uint32_t>(slot), Encode(slot, seq));
        NoteWait(board, NowNs() - started);
        if (rc != 0) {
            board->errors++;
            continue;
        }
        board->acked[slot].store(seq);
        board->sets++;
        ++seq;
    }
    _exit(0);
}

[[noreturn]] void RunReader(Board *board) {
    KeyShmHandle handle;
    InitKeyShm(&handle);
    while (!board->stop.load()) {
        for (int slot = 0; slot < kWriters; ++slot) {
            int32_t acked = board->acked[slot].load();
            int64_t started = NowNs();
            int32_t value = GetKeyShm(&handle, static_cast<uint32_t>(slot));
            NoteWait(board, NowNs() - started);
            JudgeRead(board, slot, value, acked, true);
            board->gets++;
        }
    }
    _exit(0);
}

// The last look once every writer has stopped: each slot holds its writer's last
// confirmed write, or a later one that was under way when its writer was killed.
[[noreturn]] void RunFinalCheck(Board *board) {
    KeyShmHandle handle;
    InitKeyShm(&handle);
    for (int slot = 0; slot < kWriters; ++slot) {
        int32_t acked = board->acked[slot].load();
        int32_t value = GetKeyShm(&handle, static_cast<uint32_t>(slot));
        JudgeRead(board, slot, value, acked, false);
        printf("slot %d acked %" PRId32 " holds %" PRId32 "\n", slot, acked, value & kSeqMask);
    }
    _exit(0);
}

struct Child {
    pid_t pid;
    int role;
};

std::string LogPath(const char *what, int role, int incarnation) {
    return std::string(kLogDir) + "/" + what + "-" + std::to_string(role) + "-" +
           std::to_string(incarnation) + ".log";
}

pid_t StartRole(Board *board, int role, int incarnation) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    LogTo(LogPath("contend", role, incarnation));
    if (role == kReaderRole) {
        RunReader(board);
    }
    RunWriter(board, role);
}

// The mutex words another process may read without taking the lock.
unsigned LockWord(const pthread_mutex_t *mutex) {
    return __atomic_load_n(reinterpret_cast<const unsigned *>(&mutex->__data.__lock),
                           __ATOMIC_SEQ_CST);
}

int OwnerField(const pthread_mutex_t *mutex) {
    return __atomic_load_n(&mutex->__data.__owner, __ATOMIC_SEQ_CST);
}

// A stopped process holds the lock in its ordinary state: its id in the lock word and
// as the owner (not between taking the lock and recording itself, not in a recovery
// that has not been made consistent, not on the way out).
bool HoldsSteadily(const pthread_mutex_t *mutex, pid_t pid) {
    return (LockWord(mutex) & kTidMask) == static_cast<unsigned>(pid) && OwnerField(mutex) == pid;
}

struct ContendTally {
    uint64_t kills = 0;
    uint64_t stopped_free = 0; // caught as owner, stopped, found no longer holding
    uint64_t died = 0;         // children that ended on their own during the phase
    uint64_t hangs = 0;
    int incarnations = 0;
};

int FindRole(const std::vector<Child> &children, pid_t pid) {
    for (const Child &child : children) {
        if (child.pid == pid) {
            return child.role;
        }
    }
    return -1;
}

void Replace(std::vector<Child> &children, pid_t old_pid, pid_t new_pid) {
    for (Child &child : children) {
        if (child.pid == old_pid) {
            child.pid = new_pid;
        }
    }
}

// One try of the killer: the owner named in the lock word, if it is one of ours, is
// stopped; killed if it still holds the lock steadily, let go on otherwise.
void TryKillHolder(Board *board, const pthread_mutex_t *mutex, std::vector<Child> &children,
                   ContendTally &tally) {
    pid_t owner = static_cast<pid_t>(LockWord(mutex) & kTidMask);
    int role = owner == 0 ? -1 : FindRole(children, owner);
    if (role < 0) {
        return;
    }
    kill(owner, SIGSTOP);
    int status = 0;
    if (waitpid(owner, &status, WUNTRACED) != owner || !WIFSTOPPED(status)) {
        tally.died++;
        Replace(children, owner, StartRole(board, role, ++tally.incarnations));
        return;
    }
    if (!HoldsSteadily(mutex, owner)) {
        tally.stopped_free++;
        kill(owner, SIGCONT);
        return;
    }
    kill(owner, SIGKILL);
    waitpid(owner, &status, 0);
    tally.kills++;
    Replace(children, owner, StartRole(board, role, ++tally.incarnations));
}

// Children that ended by themselves during the phase (a crash, an abort) are counted
// and replaced.
void ReapUnexpected(Board *board, std::vector<Child> &children, ContendTally &tally) {
    int status = 0;
    pid_t pid;
    while ((pid = waitpid(-1, &status, WNOHANG)) > 0) {
        int role = FindRole(children, pid);
        if (role < 0) {
            continue;
        }
        tally.died++;
        printf("keystress child %d (role %d) ended: status %#x\n", pid, role, status);
        Replace(children, pid, StartRole(board, role, ++tally.incarnations));
    }
}

// What a process does when its wait will not end: where in the kernel it sleeps.
void ShowStuck(pid_t pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/wchan", pid);
    char wchan[64] = "?";
    if (FILE *file = fopen(path, "r")) {
        if (fgets(wchan, sizeof(wchan), file) == nullptr) {
            strcpy(wchan, "?");
        }
        fclose(file);
    }
    printf("keystress stuck: pid %d in %s\n", pid, wchan);
}

// Waits for a child until the deadline; false if it had to be killed.
bool WaitUntil(pid_t pid, int64_t deadline, int *status) {
    for (;;) {
        pid_t done = waitpid(pid, status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
            return true;
        }
        if (NowNs() > deadline) {
            ShowStuck(pid);
            kill(pid, SIGKILL);
            waitpid(pid, status, 0);
            return false;
        }
        SleepUs(2000);
    }
}

bool StartsWith(const char *line, const char *prefix) {
    return strncmp(line, prefix, strlen(prefix)) == 0;
}

struct LineTally {
    uint64_t owner_dead = 0;   // "... returned EOWNERDEAD"
    uint64_t consistent_0 = 0; // "... pthread_mutex_consistent() returned 0"
    uint64_t stray = 0;        // every other line the key store printed
};

bool IsRecoveryLine(const char *line, LineTally &lines) {
    const char *tail = strstr(line, "]: pthread_mutex_");
    if (line[0] != '[' || tail == nullptr) {
        return false;
    }
    if (strcmp(tail, "]: pthread_mutex_lock() returned EOWNERDEAD\n") == 0) {
        lines.owner_dead++;
        return true;
    }
    if (strcmp(tail, "]: pthread_mutex_consistent() returned 0\n") == 0) {
        lines.consistent_0++;
        return true;
    }
    return false;
}

// Counts the key store's lines in one child's log; lines of the tool's own (accepted by
// the caller's filter) are left alone.
void CountLines(const std::string &path, LineTally &lines, bool (*is_expected)(const char *)) {
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        return;
    }
    char line[256];
    while (fgets(line, sizeof(line), file) != nullptr) {
        if (IsRecoveryLine(line, lines) || is_expected(line)) {
            continue;
        }
        if (lines.stray++ < 5) {
            printf("keystress line in %s: %s", path.c_str(), line);
        }
    }
    fclose(file);
}

bool IsAttachLine(const char *line) {
    static const std::string exists_line =
        "[InitKeyShm]: create shm fail : File exists, size " + std::to_string(kKeyShmSize) + "\n";
    return line == exists_line;
}

bool IsContendLine(const char *line) {
    return IsAttachLine(line) || StartsWith(line, "slot ");
}

// Incarnations are numbered across all roles: count every file that exists.
void CountContendLogs(int incarnations, LineTally &lines) {
    for (int role = 0; role <= kRoles; ++role) {
        for (int incarnation = 0; incarnation <= incarnations; ++incarnation) {
            CountLines(LogPath("contend", role, incarnation), lines, IsContendLine);
        }
    }
}

void StopAll(Board *board, std::vector<Child> &children, ContendTally &tally) {
    board->stop.store(1);
    const int64_t deadline = NowNs() + kStopGraceNs;
    for (Child &child : children) {
        kill(child.pid, SIGCONT);
        int status = 0;
        if (!WaitUntil(child.pid, deadline, &status)) {
            tally.hangs++;
        }
    }
}

int Contend(double seconds) {
    mkdir(kLogDir, 0755);
    Board *board = MapBoard();
    if (board == nullptr) {
        return 1;
    }
    KeyShmHandle handle;
    if (InitKeyShm(&handle) < 0) {
        return 1;
    }
    for (int slot = 0; slot < kWriters; ++slot) {
        SetKeyShm(&handle, static_cast<uint32_t>(slot), 0);
    }
    const auto *mutex = &static_cast<KeyShmData *>(handle.addr)->mutex;
    std::mt19937 random(static_cast<unsigned>(NowNs()));
    std::uniform_int_distribution<long> pause_us(0, 2000);

    ContendTally tally;
    std::vector<Child> children;
    for (int role = 0; role < kRoles; ++role) {
        children.push_back({StartRole(board, role, 0), role});
    }
    const int64_t started = NowNs();
    const int64_t end = started + static_cast<int64_t>(seconds * 1e9);
    uint64_t last_ops = 0;
    int64_t last_progress = started;
    while (NowNs() < end) {
        SleepUs(pause_us(random));
        TryKillHolder(board, mutex, children, tally);
        ReapUnexpected(board, children, tally);
        uint64_t ops = board->sets.load() + board->gets.load();
        if (ops != last_ops) {
            last_ops = ops;
            last_progress = NowNs();
        } else if (NowNs() - last_progress > kStallNs) {
            printf("keystress: no operation for %" PRId64 " s\n", kStallNs / 1'000'000'000);
            tally.hangs++;
            break;
        }
    }
    const double elapsed = static_cast<double>(NowNs() - started) / 1e9;
    StopAll(board, children, tally);

    fflush(stdout);
    pid_t final_check = fork();
    if (final_check == 0) {
        LogTo(LogPath("contend", kRoles, 0));
        RunFinalCheck(board);
    }
    int status = 0;
    if (!WaitUntil(final_check, NowNs() + kStopGraceNs, &status)) {
        tally.hangs++;
    }
    LineTally lines;
    CountContendLogs(tally.incarnations, lines);
    const uint64_t ops = board->sets.load() + board->gets.load();
    printf("keystress contend seconds %.1f writers %d ops %" PRIu64 " sets %" PRIu64
           " gets %" PRIu64 " ops_per_s %.0f kills %" PRIu64 " recoveries %" PRIu64
           " consistent %" PRIu64 " stopped_free %" PRIu64 " longest_wait_ms %.1f lost %" PRIu64
           " backwards %" PRIu64 " bad_tag %" PRIu64 " errors %" PRIu64 " died %" PRIu64
           " hangs %" PRIu64 " stray %" PRIu64 "\n",
           elapsed, kWriters, ops, board->sets.load(), board->gets.load(),
           static_cast<double>(ops) / elapsed, tally.kills, lines.owner_dead, lines.consistent_0,
           tally.stopped_free, static_cast<double>(board->longest_wait_ns.load()) / 1e6,
           board->lost.load(), board->backwards.load(), board->bad_tag.load(), board->errors.load(),
           tally.died, tally.hangs, lines.stray);
    return 0;
}

// --- Creators killed around the segment's creation -------------------------------------

// The key store as a fresh device has it: no segment, and (when asked) no semaphore set
// under the same key either.
void RemoveKeyStore(bool with_semaphores) {
    int shmid = shmget(kKeyShmKey, 0, 0);
    if (shmid >= 0) {
        shmctl(shmid, IPC_RMID, nullptr);
    }
    int semid = with_semaphores ? semget(kKeyShmKey, 0, 0) : -1;
    if (semid >= 0) {
        semctl(semid, 0, IPC_RMID);
    }
}

pid_t StartKeyShm(const char *keyshm, const std::string &log, int key, int value) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    LogTo(log);
    std::string key_text = std::to_string(key);
    std::string value_text = std::to_string(value);
    execl(keyshm, "keyshm", key_text.c_str(), value_text.c_str(), static_cast<char *>(nullptr));
    _exit(127);
}

// An attacher through the module: its own slot set and read back a few times.
pid_t StartModuleAttacher(const std::string &log, int32_t value) {
    fflush(stdout);
    pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    LogTo(log);
    KeyShmHandle handle;
    if (InitKeyShm(&handle) < 0) {
        _exit(2);
    }
    for (int i = 0; i < 20; ++i) {
        if (SetKeyShm(&handle, 6, value) != 0 || GetKeyShm(&handle, 6) != value) {
            _exit(3);
        }
    }
    _exit(0);
}

bool MutexBlank(const void *mutex) {
    const auto *bytes = static_cast<const volatile unsigned char *>(mutex);
    for (size_t i = 0; i < sizeof(pthread_mutex_t); ++i) {
        if (bytes[i] != 0) {
            return false;
        }
    }
    return true;
}

// glibc's kind bits of a robust, process-shared mutex of the default type.
bool MutexRobustShared(const pthread_mutex_t *mutex) {
    constexpr int kRobust = 16;  // PTHREAD_MUTEX_ROBUST_NORMAL_NP
    constexpr int kShared = 128; // PTHREAD_MUTEX_PSHARED_BIT
    int kind = __atomic_load_n(&mutex->__data.__kind, __ATOMIC_SEQ_CST);
    return (kind & kRobust) != 0 && (kind & kShared) != 0;
}

enum class Found { absent, blank, ready };

struct CreatorTally {
    int rounds = 0;
    int killed = 0;    // the creator was killed (not finished before the signal)
    int absent = 0;    // killed before it created the segment
    int blank = 0;     // the segment left with an all-zero mutex
    int ready = 0;     // killed after the mutex was set up
    int repaired = 0;  // blank segments that the attachers set right
    int hangs = 0;     // attachers that did not finish under the watchdog
    int failed = 0;    // attachers that finished wrongly
    int bad_mutex = 0; // after the attachers: mutex still blank, or not robust and shared
    int64_t spin_sum_ns = 0;
    int spin_rounds = 0;
};

// The creator is killed either as soon as it is seen to have created the segment, plus
// a random moment up to 200 us, or at a random moment after its start scaled to how
// long creation took in the other kind of round.
bool KillCreator(pid_t creator, bool on_sight, std::mt19937 &random, CreatorTally &tally) {
    const int64_t started = NowNs();
    if (on_sight) {
        while (shmget(kKeyShmKey, 0, 0) < 0 && waitpid(creator, nullptr, WNOHANG) == 0 &&
               NowNs() - started < 5'000'000'000) {
        }
        tally.spin_sum_ns += NowNs() - started;
        tally.spin_rounds++;
        SpinNs(std::uniform_int_distribution<int64_t>(0, 200'000)(random));
    } else {
        int64_t typical = tally.spin_rounds > 0 ? tally.spin_sum_ns / tally.spin_rounds : 2'000'000;
        SpinNs(std::uniform_int_distribution<int64_t>(0, typical * 3 / 2)(random));
    }
    kill(creator, SIGKILL);
    int status = 0;
    waitpid(creator, &status, 0);
    return WIFSIGNALED(status);
}

Found LookAtSegment(void **addr) {
    *addr = reinterpret_cast<void *>(-1);
    int shmid = shmget(kKeyShmKey, 0, 0);
    if (shmid < 0) {
        return Found::absent;
    }
    *addr = shmat(shmid, nullptr, SHM_RDONLY);
    if (*addr == reinterpret_cast<void *>(-1)) {
        return Found::absent;
    }
    return MutexBlank(*addr) ? Found::blank : Found::ready;
}

std::string CreatorLog(int round, const char *who) {
    return std::string(kLogDir) + "/creators-" + std::to_string(round % 64) + "-" + who + ".log";
}

// A keyshm run that set KEY to VALUE on a segment nobody else wrote that key in.
bool KeyShmRanWell(const std::string &log, int key, int value, LineTally &lines) {
    CountLines(log, lines, [](const char *line) {
        return IsAttachLine(line) || strcmp(line, "init shm\n") == 0 ||
               strcmp(line, "read params\n") == 0 || StartsWith(line, "key ");
    });
    FILE *file = fopen(log.c_str(), "r");
    if (file == nullptr) {
        return false;
    }
    char line[256];
    char last[256] = "";
    while (fgets(line, sizeof(line), file) != nullptr) {
        strcpy(last, line);
    }
    fclose(file);
    char want[64];
    snprintf(want, sizeof(want), "key %d value 0 => %d\n", key, value);
    return strcmp(last, want) == 0;
}

// Three attachers at once; true when all finished well under the watchdog.
bool RunAttachers(const char *keyshm, int round, CreatorTally &tally, LineTally &lines) {
    const int value = 1000 + round;
    std::array<pid_t, 3> pids{StartKeyShm(keyshm, CreatorLog(round, "a4"), 4, value),
                              StartKeyShm(keyshm, CreatorLog(round, "a5"), 5, value),
                              StartModuleAttacher(CreatorLog(round, "m6"), value)};
    const int64_t deadline = NowNs() + kAttachGraceNs;
    bool all_well = true;
    for (pid_t pid : pids) {
        int status = 0;
        if (!WaitUntil(pid, deadline, &status)) {
            tally.hangs++;
            all_well = false;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            printf("keystress round %d: attacher ended with status %#x\n", round, status);
            tally.failed++;
            all_well = false;
        }
    }
    bool tools_well = KeyShmRanWell(CreatorLog(round, "a4"), 4, value, lines) &&
                      KeyShmRanWell(CreatorLog(round, "a5"), 5, value, lines);
    CountLines(CreatorLog(round, "m6"), lines, IsAttachLine);
    if (all_well && !tools_well) {
        printf("keystress round %d: keyshm lines differ\n", round);
        tally.failed++;
    }
    return all_well && tools_well;
}

void CreatorRound(const char *keyshm, int round, std::mt19937 &random, CreatorTally &tally,
                  LineTally &lines) {
    RemoveKeyStore(round % 4 == 3);
    pid_t creator = StartKeyShm(keyshm, CreatorLog(round, "creator"), 3, round);
    tally.killed += KillCreator(creator, round % 2 == 0, random, tally) ? 1 : 0;
    void *seen = nullptr;
    Found found = LookAtSegment(&seen);
    tally.absent += found == Found::absent ? 1 : 0;
    tally.blank += found == Found::blank ? 1 : 0;
    tally.ready += found == Found::ready ? 1 : 0;
    bool attached_well = RunAttachers(keyshm, round, tally, lines);
    if (found == Found::absent) {
        LookAtSegment(&seen);
    }
    const auto *mutex = static_cast<const pthread_mutex_t *>(seen);
    bool mutex_well =
        seen != reinterpret_cast<void *>(-1) && !MutexBlank(mutex) && MutexRobustShared(mutex);
    if (!mutex_well) {
        tally.bad_mutex++;
    }
    if (found == Found::blank && attached_well && mutex_well) {
        tally.repaired++;
    }
    if (found == Found::blank && !(attached_well && mutex_well)) {
        printf("keystress round %d: blank segment not repaired\n", round);
    }
    if (seen != reinterpret_cast<void *>(-1)) {
        shmdt(seen);
    }
}

int Creators(double seconds, const char *keyshm) {
    mkdir(kLogDir, 0755);
    const unsigned seed = static_cast<unsigned>(NowNs());
    std::mt19937 random(seed);
    CreatorTally tally;
    LineTally lines;
    const int64_t started = NowNs();
    const int64_t end = started + static_cast<int64_t>(seconds * 1e9);
    while (NowNs() < end) {
        CreatorRound(keyshm, tally.rounds, random, tally, lines);
        tally.rounds++;
    }
    const double elapsed = static_cast<double>(NowNs() - started) / 1e9;
    printf("keystress creators seconds %.1f rounds %d killed %d absent %d blank %d ready %d "
           "repaired %d hangs %d failed %d bad_mutex %d recoveries %" PRIu64 " stray %" PRIu64
           " creation_us %" PRId64 " seed %u\n",
           elapsed, tally.rounds, tally.killed, tally.absent, tally.blank, tally.ready,
           tally.repaired, tally.hangs, tally.failed, tally.bad_mutex, lines.owner_dead,
           lines.stray, tally.spin_rounds > 0 ? tally.spin_sum_ns / tally.spin_rounds / 1000 : 0,
           seed);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc >= 3 && strcmp(argv[1], "contend") == 0) {
        return Contend(atof(argv[2]));
    }
    if (argc >= 4 && strcmp(argv[1], "creators") == 0) {
        return Creators(atof(argv[2]), argv[3]);
    }
    fprintf(stderr, "usage: probe_keystress contend SECONDS | creators SECONDS KEYSHM\n");
    return 2;
}
