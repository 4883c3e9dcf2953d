// Kills keyshm around its creation of the key store's segment, round after round, and
// reports what it saw, one "keystress creators" line of figures (the host judges them):
//
//   keystress_creators SECONDS KEYSHM
//     rounds of: key store removed, KEYSHM started and killed at a random moment around
//     its creation of the segment, then three attachers racing (two KEYSHM runs and one
//     process using the module) under a watchdog, and the mutex looked at.
//
// An attacher that gave up on a lock in time met a holder slowed past keyshm's wait, as
// a starved emulator can slow one: its round proves nothing and is left out, once a lone
// attacher has shown that no lock was left held. The run goes on until a round with a
// blank segment had every attacher through.
//
// Every child writes its standard output into a file of its own under /tmp/keystress; the
// lines are counted at the end. Nothing here is timed for pass or fail.
#include "key_shm.h"
#include "keystress_common.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

namespace {

constexpr int64_t kAttachGraceNs = 20'000'000'000;
// Past its seconds the run goes on until a creator has died in its window (a blank
// segment: the case the repair is for), however slowly a busy host runs the device, up
// to this many rounds, unless a fault has shown already.
constexpr int kMostRounds = 400;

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

enum class Found { absent, blank, ready };

struct CreatorTally {
    int rounds = 0;
    int killed = 0;    // the creator was killed (not finished before the signal)
    int absent = 0;    // killed before it created the segment
    int blank = 0;     // the segment left with an all-zero mutex (rounds not left out)
    int ready = 0;     // killed after the mutex was set up
    int repaired = 0;  // blank segments that the attachers set right
    int hangs = 0;     // attachers that did not finish under the watchdog
    int failed = 0;    // attachers that finished wrongly
    int gave_up = 0;   // rounds left out: an attacher gave up on a lock in time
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
    return ShmMutexIsBlank(static_cast<const pthread_mutex_t *>(*addr)) ? Found::blank
                                                                        : Found::ready;
}

std::string CreatorLog(int round, const char *who) {
    return std::string(kKeystressLogDir) + "/creators-" + std::to_string(round % 64) + "-" + who +
           ".log";
}

// A keyshm run that set KEY to VALUE on a segment nobody else wrote that key in.
bool KeyShmRanWell(const std::string &log, int key, int value, LineTally &lines) {
    CountLines(log, lines, [](const char *line) { return IsAttachLine(line) || IsToolLine(line); });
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
    return last == SetLine(key, 0, value);
}

// One process through the module, alone, under the watchdog: it gets both locks at once
// unless one was left held, and it finishes well.
bool LoneAttacherRanWell(int round, LineTally &lines) {
    const std::string log = CreatorLog(round, "lone");
    int status = 0;
    if (!WaitUntil(StartModuleAttacher(log, 2000 + round), NowNs() + kAttachGraceNs, &status) ||
        GaveUpInTime(log) || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        printf("keystress round %d: lone attacher ended with status %#x\n", round, status);
        return false;
    }
    CountLines(log, lines, IsAttachLine);
    return true;
}

enum class Attached { well, wrong, gave_up };

// Three attachers at once: all finished well under the watchdog, one finished wrongly,
// or one gave up on a lock in time (and no lock was left held).
Attached RunAttachers(const char *keyshm, int round, CreatorTally &tally, LineTally &lines) {
    const int value = 1000 + round;
    const std::array<std::string, 3> logs{CreatorLog(round, "a4"), CreatorLog(round, "a5"),
                                          CreatorLog(round, "m6")};
    std::array<pid_t, 3> pids{StartKeyShm(keyshm, logs[0], 4, value),
                              StartKeyShm(keyshm, logs[1], 5, value),
                              StartModuleAttacher(logs[2], value)};
    const int64_t deadline = NowNs() + kAttachGraceNs;
    bool all_well = true;
    bool gave_up = false;
    for (size_t i = 0; i < pids.size(); ++i) {
        int status = 0;
        if (!WaitUntil(pids[i], deadline, &status)) {
            tally.hangs++;
            all_well = false;
        } else if (GaveUpInTime(logs[i])) {
            gave_up = true;
        } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            printf("keystress round %d: attacher ended with status %#x\n", round, status);
            tally.failed++;
            all_well = false;
        } else if (i < 2 && !KeyShmRanWell(logs[i], static_cast<int>(i) + 4, value, lines)) {
            printf("keystress round %d: keyshm lines differ\n", round);
            tally.failed++;
            all_well = false;
        } else if (i == 2) {
            CountLines(logs[i], lines, IsAttachLine);
        }
    }
    if (gave_up) {
        tally.gave_up++;
        if (!LoneAttacherRanWell(round, lines)) {
            tally.failed++;
            all_well = false;
        }
    }
    return !all_well ? Attached::wrong : gave_up ? Attached::gave_up : Attached::well;
}

void CreatorRound(const char *keyshm, int round, std::mt19937 &random, CreatorTally &tally,
                  LineTally &lines) {
    RemoveKeyStore(round % 4 == 3);
    pid_t creator = StartKeyShm(keyshm, CreatorLog(round, "creator"), 3, round);
    tally.killed += KillCreator(creator, round % 2 == 0, random, tally) ? 1 : 0;
    void *seen = nullptr;
    const Found found = LookAtSegment(&seen);
    const Attached attached = RunAttachers(keyshm, round, tally, lines);
    if (found == Found::absent) {
        LookAtSegment(&seen);
    }
    const auto *mutex = static_cast<const pthread_mutex_t *>(seen);
    bool mutex_well = seen != reinterpret_cast<void *>(-1) && !ShmMutexIsBlank(mutex) &&
                      ShmMutexKindIsRobustShared(mutex);
    if (!mutex_well) {
        tally.bad_mutex++;
    }
    tally.absent += found == Found::absent ? 1 : 0;
    tally.ready += found == Found::ready ? 1 : 0;
    // A blank segment of a round left out proves no repair either way.
    if (found == Found::blank && attached != Attached::gave_up) {
        tally.blank++;
        if (attached == Attached::well && mutex_well) {
            tally.repaired++;
        } else {
            printf("keystress round %d: blank segment not repaired\n", round);
        }
    }
    if (seen != reinterpret_cast<void *>(-1)) {
        shmdt(seen);
    }
}

int Creators(double seconds, const char *keyshm) {
    mkdir(kKeystressLogDir, 0755);
    const unsigned seed = static_cast<unsigned>(NowNs());
    std::mt19937 random(seed);
    CreatorTally tally;
    LineTally lines;
    const int64_t started = NowNs();
    const int64_t end = started + static_cast<int64_t>(seconds * 1e9);
    while (NowNs() < end ||
           (tally.blank == 0 && tally.rounds < kMostRounds && tally.failed + tally.hangs == 0)) {
        CreatorRound(keyshm, tally.rounds, random, tally, lines);
        tally.rounds++;
    }
    const double elapsed = static_cast<double>(NowNs() - started) / 1e9;
    printf("keystress creators seconds %.1f rounds %d killed %d absent %d blank %d ready %d "
           "repaired %d hangs %d failed %d gave_up %d bad_mutex %d recoveries %" PRIu64
           " stray %" PRIu64 " creation_us %" PRId64 " seed %u\n",
           elapsed, tally.rounds, tally.killed, tally.absent, tally.blank, tally.ready,
           tally.repaired, tally.hangs, tally.failed, tally.gave_up, tally.bad_mutex,
           lines.owner_dead, lines.stray,
           tally.spin_rounds > 0 ? tally.spin_sum_ns / tally.spin_rounds / 1000 : 0, seed);
    return 0;
}
} // namespace

int main(int argc, char **argv) {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (argc != 3) {
        fprintf(stderr, "usage: keystress_creators SECONDS KEYSHM\n");
        return 2;
    }
    return Creators(atof(argv[1]), argv[2]);
}
