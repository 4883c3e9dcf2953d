// Another user's attacks on root's keyshm, carried out for real: the keyshm program runs as
// root in private PID, mount and IPC namespaces while kIntruderUid writes the segment as
// every user may (its mode is 0666). Whatever the attack makes keyshm do, it does it
// without root and without capabilities; a lock that is held or whose owner does not
// exist costs at most the bound and a line; nothing hangs.
#include "key_shm.h"

#include "keyshm_test_support.h"
#include "keyshm_tests_paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/futex.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/ptrace.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

using testsupport::Child;
using testsupport::ChildResult;

// How long one traced keyshm run may take before it counts as hung: far beyond the few
// bounded waits a run makes.
constexpr int kRunDeadlineMs = 30000;
constexpr int kSetupDeadlineMs = 30000;
const char kReadyMark[] = "ready\n";

// ---- The namespaces ------------------------------------------------------------------------

// Runs body as pid 1 of a new PID namespace, with its own mount table (a /proc of that
// namespace) and IPC key space. body reports on standard output.
ChildResult RunInPrivateNamespaces(const std::function<int()> &body) {
    return testsupport::RunChild(
        [&] {
            if (unshare(CLONE_NEWPID) != 0) {
                testsupport::SkipInChild(std::string("no PID namespace: ") + strerror(errno));
            }
            const pid_t init = testsupport::ForkChild();
            if (init == 0) {
                const std::string why = testsupport::EnterPrivateNamespaces(
                    testsupport::kPrivateMounts | testsupport::kPrivateIpc);
                if (!why.empty()) {
                    testsupport::SkipInChild(why);
                }
                if (mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) !=
                    0) {
                    testsupport::SkipInChild(std::string("mounting /proc: ") + strerror(errno));
                }
                const int status = body();
                fflush(stdout);
                _exit(status);
            }
            int status = 0;
            if (init == -1 || waitpid(init, &status, 0) != init) {
                return 1;
            }
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        },
        kRunDeadlineMs * 4);
}

// ---- The intruder --------------------------------------------------------------------------

// kIntruderUid attached to the segment, running attack: it says so on its standard output
// once it is ready, then waits on go_fd (the test's pipe) if it needs to.
struct Intruder {
    Child child;
    int go_fd = -1;   // the test writes a byte here to make it act
    int done_fd = -1; // it writes a byte here once it has acted
};

using Attack = std::function<int(KeyShmData *data, int go_fd, int done_fd)>;

bool StartIntruder(const Attack &attack, Intruder *intruder) {
    int go[2], done[2];
    if (pipe(go) != 0 || pipe(done) != 0) {
        return false;
    }
    intruder->child = testsupport::StartChild([&] {
        close(go[1]);
        close(done[0]);
        if (std::string why = BecomeUser(kIntruderUid); !why.empty()) {
            fprintf(stderr, "%s\n", why.c_str());
            return 2;
        }
        const int shmid = shmget(kKeyShmKey, 0, 0);
        void *addr = shmid == -1 ? reinterpret_cast<void *>(-1) : shmat(shmid, nullptr, 0);
        if (addr == reinterpret_cast<void *>(-1)) {
            fprintf(stderr, "attaching: %s\n", strerror(errno));
            return 2;
        }
        return attack(static_cast<KeyShmData *>(addr), go[0], done[1]);
    });
    close(go[0]);
    close(done[1]);
    intruder->go_fd = go[1];
    intruder->done_fd = done[0];
    return testsupport::WaitForChildOutput(intruder->child, kReadyMark, kSetupDeadlineMs);
}

void Ready() {
    fputs(kReadyMark, stdout);
    fflush(stdout);
}

void StopIntruder(Intruder *intruder) {
    if (intruder->child.pid > 0) {
        testsupport::StopChild(&intruder->child, SIGKILL);
    }
    testsupport::CloseIfOpen(&intruder->go_fd);
    testsupport::CloseIfOpen(&intruder->done_fd);
}

// Makes the intruder act once and waits until it has.
bool Provoke(Intruder *intruder) {
    char byte = 'g';
    return testsupport::WriteAll(intruder->go_fd, &byte, 1) &&
           read(intruder->done_fd, &byte, 1) == 1;
}

// ---- Root's keyshm, watched ----------------------------------------------------------------

// What a traced keyshm run did and what it was at its end (its exit, also by a signal).
struct WatchedRun {
    std::string out;           // everything it wrote to its terminal
    int exit_status = -1;      // -1 when it did not exit
    int signal = 0;            // the signal that ended it
    bool hung = false;         // killed at the deadline
    std::string credentials;   // at its end
    uintptr_t robust_list = 0; // where its robust-list head pointed at its end
    bool acted = false;        // at_held ran
};

std::vector<std::string> KeyshmCommand(const std::vector<std::string> &args) {
    std::vector<std::string> argv;
    if (const char *bin = getenv("KEYSHM_BIN"); bin != nullptr && bin[0] != '\0') {
        argv = {bin};
    } else {
        argv = testsupport::ProgramCommand(kKeyshmPath);
    }
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

// The first word of the robust-list head the process registered (the first entry), read
// while it is stopped.
uintptr_t RobustListOf(pid_t pid) {
    void *head = nullptr;
    size_t length = 0;
    if (syscall(SYS_get_robust_list, pid, &head, &length) != 0 || head == nullptr) {
        return 0;
    }
    uintptr_t first = 0;
    iovec local = {&first, sizeof(first)};
    iovec remote = {head, sizeof(first)};
    if (process_vm_readv(pid, &local, 1, &remote, 1, 0) != static_cast<ssize_t>(sizeof(first))) {
        first = 0;
    }
    return first;
}

// The child side: a terminal on standard output and error (so that stdio writes each line
// as it is printed), traced from its exec on.
[[noreturn]] void ExecTraced(const std::vector<std::string> &argv, int terminal) {
    dup2(terminal, STDOUT_FILENO);
    dup2(terminal, STDERR_FILENO);
    // The sanitizers' own handlers would hide the signal, and leak detection cannot run
    // under a tracer.
    std::string asan = getenv("ASAN_OPTIONS") != nullptr ? getenv("ASAN_OPTIONS") : "";
    setenv("ASAN_OPTIONS", (asan + ":detect_leaks=0:handle_segv=0:handle_abort=0").c_str(), 1);
    std::vector<char *> args;
    for (const std::string &arg : argv) {
        args.push_back(const_cast<char *>(arg.c_str()));
    }
    args.push_back(nullptr);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execvp(args[0], args.data());
    _exit(127);
}

int64_t NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Runs root's keyshm with args under a tracer that records what it was at its end. With
// at_held, every system call it makes is stopped at, and at_held runs once, at the first
// one it makes while holding the segment's mutex (data's lock word holds its tid).
WatchedRun RunWatched(const std::vector<std::string> &args, KeyShmData *data = nullptr,
                      const std::function<void()> &at_held = {}) {
    WatchedRun run;
    testsupport::Pty pty;
    if (!testsupport::OpenPty(&pty).empty()) {
        run.out = "no pseudo-terminal";
        return run;
    }
    termios raw{};
    tcgetattr(pty.slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(pty.slave, TCSANOW, &raw);
    fcntl(pty.master, F_SETFL, fcntl(pty.master, F_GETFL) | O_NONBLOCK);
    const std::vector<std::string> argv = KeyshmCommand(args);
    const pid_t pid = testsupport::ForkChild();
    if (pid == 0) {
        ExecTraced(argv, pty.slave);
    }
    const int64_t deadline = NowMs() + kRunDeadlineMs;
    const auto resume = at_held ? PTRACE_SYSCALL : PTRACE_CONT;
    bool exec_seen = false;
    while (pid > 0) {
        run.out += testsupport::ReadAvailable(pty.master);
        int status = 0;
        const pid_t got = waitpid(pid, &status, WNOHANG);
        if (got == 0) {
            if (NowMs() > deadline) {
                run.hung = true;
                kill(pid, SIGKILL);
            }
            usleep(200);
            continue;
        }
        if (got != pid || WIFEXITED(status) || WIFSIGNALED(status)) {
            run.exit_status = got == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            run.signal = got == pid && WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            break;
        }
        const int stop = WSTOPSIG(status);
        int deliver = 0;
        if (!exec_seen && stop == SIGTRAP) {
            exec_seen = true;
            ptrace(PTRACE_SETOPTIONS, pid, nullptr,
                   PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
        } else if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
            run.credentials = Credentials(pid);
            run.robust_list = RobustListOf(pid);
        } else if (stop == (SIGTRAP | 0x80)) {
            const int owner = __atomic_load_n(&data->mutex.__data.__lock, __ATOMIC_RELAXED);
            if (!run.acted && (owner & FUTEX_TID_MASK) == pid) {
                run.acted = true;
                at_held();
            }
        } else {
            deliver = stop;
        }
        ptrace(resume, pid, nullptr, reinterpret_cast<void *>(static_cast<intptr_t>(deliver)));
    }
    run.out += testsupport::ReadAvailable(pty.master);
    testsupport::ClosePty(&pty);
    return run;
}

std::string Describe(const WatchedRun &run) {
    return "exit " + std::to_string(run.exit_status) + " signal " + std::to_string(run.signal) +
           (run.hung ? " hung" : "") + "\n" + run.out;
}

// Root's segment, made as keyshm makes it (by the namespace's root, before any attack),
// with key 3 holding 30. Null when it could not be made.
KeyShmData *RootsSegment() {
    KeyShmHandle handle;
    if (InitKeyShm(&handle) < 0) {
        return nullptr;
    }
    auto *data = static_cast<KeyShmData *>(handle.addr);
    SetKeyShm(&handle, 3, 30);
    return data;
}

const std::string kSize = std::to_string(sizeof(KeyShmData));
const std::string kExistingHead =
    "init shm\n[InitKeyShm]: create shm fail : File exists, size " + kSize + "\nread params\n";

class KeyshmAttackTest : public testing::Test {
  protected:
    void SetUp() override {
        if (testsupport::UserModeEmulation()) {
            GTEST_SKIP() << "keyshm cannot be traced under user-mode emulation (no ptrace); "
                            "this runs on the device or the emulated device";
        }
        if (std::string why = SecondUserProblem(); !why.empty()) {
            GTEST_SKIP() << "no second user to attack with: " << why;
        }
    }

    // Runs scenario in the namespaces with root's segment made, and checks its report.
    // What it observed (its report, then its notes on standard error) goes into the
    // test's output between "keyshm-attack NAME" and "keyshm-attack-end", for the
    // emulated device's checks to judge once more.
    void Expect(const char *attack, const std::function<std::string(KeyShmData *)> &scenario,
                const std::string &report) {
        ChildResult result = RunInPrivateNamespaces([&] {
            KeyShmData *data = nullptr;
            testsupport::CaptureStdout([&] { data = RootsSegment(); });
            if (data == nullptr) {
                printf("no segment: %s\n", strerror(errno));
                return 1;
            }
            fputs(scenario(data).c_str(), stdout);
            return 0;
        });
        SKIP_IF_CHILD_SKIPPED(result);
        printf("keyshm-attack %s\n%s%skeyshm-attack-end\n", attack, result.out.c_str(),
               result.err.c_str());
        EXPECT_EQ(result.out, report) << result.err;
        EXPECT_EQ(result.exit_status, 0) << result.err;
    }
};

using KeyshmAttackOwnerDeathTest = WithOwnerDeath<KeyshmAttackTest>;

// ---- The attacks ---------------------------------------------------------------------------

const std::string kTimedOut = " lock not taken: timed out\n";

// The lock taken away from root's keyshm: by a user who holds it and sleeps, and by an
// owner written into the lock word that no process has (nor can have: above the highest
// pid). Each access gives up after the bound with a line and fails as on an unattached
// segment; the run ends as usual, as nobody.
struct TakenAway {
    const char *name;
    const char *observed; // the name its observations go under
    Attack attack;
    std::vector<std::string> args;
    std::string body; // after the head lines
};

const TakenAway kTakenAway[] = {
    {"HeldBySleepingUser",
     "held",
     [](KeyShmData *data, int, int) {
         if (pthread_mutex_lock(&data->mutex) != 0) {
             return 1;
         }
         Ready();
         pause();
         return 0;
     },
     {"3", "7"},
     "[GetKeyShm]:" + kTimedOut + "[SetKeyShm]:" + kTimedOut + "[GetKeyShm]:" + kTimedOut +
         "key 3 value -1 => -1\n"},
    {"MadeUpOwner",
     "made-up-owner",
     [](KeyShmData *data, int, int) {
         data->mutex.__data.__lock = static_cast<int>(0xbffffff0u);
         data->mutex.__data.__owner = 0x3ffffff0;
         Ready();
         return 0;
     },
     {"3"},
     "[GetKeyShm]:" + kTimedOut + "key 3 value -1\n"},
};

class KeyshmLockTakenAwayTest : public KeyshmAttackTest,
                                public testing::WithParamInterface<TakenAway> {};

TEST_P(KeyshmLockTakenAwayTest, EachAccessGivesUpWithALine) {
    const TakenAway &c = GetParam();
    Expect(
        c.observed,
        [&](KeyShmData *data) {
            Intruder intruder;
            if (!StartIntruder(c.attack, &intruder)) {
                StopIntruder(&intruder);
                return std::string("the intruder did not start\n");
            }
            WatchedRun run = RunWatched(c.args);
            StopIntruder(&intruder);
            return Describe(run) + run.credentials + "key 3 holds " +
                   std::to_string(data->keys[3]) + "\n";
        },
        "exit 0 signal 0\n" + kExistingHead + c.body + UnprivilegedCredentials() +
            "key 3 holds 30\n");
}

INSTANTIATE_TEST_SUITE_P(Attacks, KeyshmLockTakenAwayTest, testing::ValuesIn(kTakenAway),
                         testsupport::kCaseName);

// The kind word flipped, over and over, between the segment's kind (what keyshm checks)
// and a priority-inheriting robust kind whose owner is dead, on which glibc's lock aborts
// (assertion `e != ESRCH || !robust`) when it reads that kind after keyshm's check. No run
// hangs, none changes the slot, and each, however it ends, ends as nobody.
TEST_F(KeyshmAttackOwnerDeathTest, KindFlippedUnderTheCheckHarmsOnlyAnUnprivilegedKeyshm) {
    constexpr int kRuns = 20;
    Expect(
        "kind-flip",
        [&](KeyShmData *data) {
            const pid_t dead = DeadPid();
            pthread_mutex_t reference;
            InitRobustSharedMutex(&reference);
            const int robust_kind = reference.__data.__kind;
            Intruder intruder;
            const bool started = StartIntruder(
                [&](KeyShmData *segment, int, int) {
                    CraftMutex(&segment->mutex, 0xb0, dead);
                    Ready();
                    for (;;) {
                        __atomic_store_n(&segment->mutex.__data.__kind, robust_kind,
                                         __ATOMIC_RELAXED);
                        for (int i = 0; i < 64; ++i) {
                            __atomic_store_n(&segment->mutex.__data.__kind, 0xb0, __ATOMIC_RELAXED);
                        }
                    }
                    return 0;
                },
                &intruder);
            std::string report = started ? "" : "the intruder did not start\n";
            int aborted = 0;
            int runs = 0;
            for (int i = 0; started && i < kRuns && report.empty(); ++i, ++runs) {
                WatchedRun run = RunWatched({"3"});
                aborted += run.signal == SIGABRT ? 1 : 0;
                const bool ended = !run.hung && (run.exit_status == 0 || run.signal == SIGABRT);
                if (!ended || run.credentials != UnprivilegedCredentials()) {
                    report += "run " + std::to_string(i) + ": " + Describe(run) + run.credentials;
                }
            }
            StopIntruder(&intruder);
            fprintf(stderr, "runs %d aborted %d\n", runs, aborted);
            return report + "key 3 holds " + std::to_string(data->keys[3]) + "\n";
        },
        "key 3 holds 30\n");
}

// While root's keyshm holds the mutex (recovering it from a dead holder, and stopped at
// the write of its recovery line), the intruder points the mutex's robust-list links at an
// address of its choosing. Unlocking, glibc follows them: on a doubly linked list it
// stores there and faults (SIGSEGV), on a singly linked one (32-bit) the process's list
// head is redirected there. Either way only an unprivileged keyshm followed them.
TEST_F(KeyshmAttackOwnerDeathTest, RobustListLinksRewrittenAreFollowedOnlyAsNobody) {
    constexpr uintptr_t kChosen = 0x10;
    Expect(
        "robust-links",
        [&](KeyShmData *data) {
            if (!LeaveDeadHolder(data)) {
                return std::string("no dead holder\n");
            }
            Intruder intruder;
            const bool started = StartIntruder(
                [](KeyShmData *segment, int go_fd, int done_fd) {
                    Ready();
                    char byte = 0;
                    while (read(go_fd, &byte, 1) == 1) {
                        auto &links = segment->mutex.__data.__list;
                        links.__next = reinterpret_cast<decltype(links.__next)>(kChosen);
#if __SIZEOF_POINTER__ == 8
                        links.__prev = reinterpret_cast<decltype(links.__prev)>(kChosen);
#endif
                        testsupport::WriteAll(done_fd, &byte, 1);
                    }
                    return 0;
                },
                &intruder);
            if (!started) {
                StopIntruder(&intruder);
                return std::string("the intruder did not start\n");
            }
            WatchedRun run = RunWatched({"3"}, data, [&] { Provoke(&intruder); });
            StopIntruder(&intruder);
            const bool followed = run.signal == SIGSEGV || run.robust_list == kChosen;
            if (run.signal == SIGSEGV) {
                fprintf(stderr, "followed: the unlock stored there and faulted\n");
            } else if (run.robust_list == kChosen) {
                fprintf(stderr, "followed: its robust-list head points there\n");
            }
            return std::string(run.acted ? "" : "never stopped holding the lock\n") +
                   (followed ? "" : "the links were not followed: " + Describe(run)) +
                   run.credentials;
        },
        UnprivilegedCredentials());
}

} // namespace
