// Puts the key store under contention from many processes and reports what it saw, one
// "keystress contend" line of figures (the host judges them):
//
//   keystress_contention SECONDS
//     8 writers, each setting its own slot through the key store module with a tagged
//     sequence number, and a reader checking that every slot carries its own tag, only
//     moves forward and never falls behind a write already acknowledged; this process
//     kills, with SIGKILL, writers and readers caught holding the mutex.
//
// Every child writes its standard output into a file of its own under /tmp/keystress; the
// lines are counted at the end. Nothing here is timed for pass or fail: waits and rates
// are only reported, and so are the Sets and Gets that gave up on the lock in time.
#include "key_shm.h"
#include "keystress_common.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
    std::atomic<uint64_t> errors;     // a Set that failed other than by time
    std::atomic<uint64_t> refused;    // a Set or Get that gave up on the lock in time
    std::atomic<uint64_t> unreadable; // a slot not read once every writer had stopped
    std::atomic<uint64_t> lost;       // a slot behind an acknowledged write
    std::atomic<uint64_t> backwards;  // a slot that moved back
    std::atomic<uint64_t> bad_tag;    // a slot holding another writer's value
};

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
    if (value == -1) { // the Get failed; no tagged value is -1
        board->refused++;
        return;
    }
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

// A child's standard output goes unbuffered into a file of its own.// Where a restarted writer goes
// on: past what it confirmed and past what its slot holds.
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
            (rc == -1 ? board->refused : board->errors)++;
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
// confirmed write, or a later one that was under way when its writer was killed. With
// nobody else left, the lock is free or its holder dead: no Get may fail.
[[noreturn]] void RunFinalCheck(Board *board) {
    KeyShmHandle handle;
    InitKeyShm(&handle);
    for (int slot = 0; slot < kWriters; ++slot) {
        int32_t acked = board->acked[slot].load();
        int32_t value = GetKeyShm(&handle, static_cast<uint32_t>(slot));
        if (value == -1) {
            board->unreadable++;
        }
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
    return std::string(kKeystressLogDir) + "/" + what + "-" + std::to_string(role) + "-" +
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
    mkdir(kKeystressLogDir, 0755);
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
           " backwards %" PRIu64 " bad_tag %" PRIu64 " errors %" PRIu64 " refused %" PRIu64
           " timed_out %" PRIu64 " unreadable %" PRIu64 " died %" PRIu64 " hangs %" PRIu64
           " stray %" PRIu64 "\n",
           elapsed, kWriters, ops, board->sets.load(), board->gets.load(),
           static_cast<double>(ops) / elapsed, tally.kills, lines.owner_dead, lines.consistent_0,
           tally.stopped_free, static_cast<double>(board->longest_wait_ns.load()) / 1e6,
           board->lost.load(), board->backwards.load(), board->bad_tag.load(), board->errors.load(),
           board->refused.load(), lines.timed_out, board->unreadable.load(), tally.died,
           tally.hangs, lines.stray);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 2) {
        fprintf(stderr, "usage: keystress_contention SECONDS\n");
        return 2;
    }
    return Contend(atof(argv[1]));
}
