// What the key store tests need beyond the shared test support: a process that holds the
// segment's lock, a creator stopped at a chosen point of its InitKeyShm, a look at the
// creation lock and the mutex, the attacks on both (the lock taken away, mutex bytes
// written by another process), and the keyshm program run as a user runs it.
#pragma once

#include "key_shm.h"

#include "test_support.h"

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Enters a fresh IPC namespace (in a user namespace when not root), so the fixed key
// names a segment and a creation lock of this test only. Returns "" or why it could not.
std::string EnterPrivateIpc();

// Returns "" when the kernel releases a robust mutex whose owner died, else why not
// (user-mode emulation has no robust lists; those tests run on the emulated device).
std::string RobustMutexProblem();

// The owner-death tests' fixture: Fixture's own set-up, then the skip where a dead
// owner's robust mutex is never released (RobustMutexProblem).
template <typename Fixture> class WithOwnerDeath : public Fixture {
  protected:
    void SetUp() override {
        Fixture::SetUp();
        if (this->IsSkipped()) {
            return;
        }
        if (std::string problem = RobustMutexProblem(); !problem.empty()) {
            GTEST_SKIP() << problem;
        }
    }
};

// Creates the segment with the fixed key and the given size, as a program outside this
// system would, without the creation lock and without initialising anything in it.
// Returns the identifier or -1.
int CreateBareSegment(size_t size);

// Initialises the mutex robust and process-shared, as a creator outside this system
// does (not counted by MutexInitCalls).
void InitRobustSharedMutex(pthread_mutex_t *mutex);
// True when the mutex holds exactly the bytes pthread_mutex_init gives a robust,
// process-shared mutex with default type and protocol (free, never locked since).
bool MutexIsFreshRobustShared(const pthread_mutex_t *mutex);

// A pid that no process has: a child's, once it has exited and been reaped. 0 on failure.
pid_t DeadPid();
// Writes the mutex as another process with write access could: the kind word, and the
// lock word and owner as a holder with thread id owner would leave them (0: free).
void CraftMutex(pthread_mutex_t *mutex, int kind, pid_t owner);

// An unprivileged user who attacks the key store (not kKeyShmUnprivilegedId, the
// identity root's keyshm takes), and another one whose keyshm runs are attacked (root
// passes every permission check).
constexpr uid_t kIntruderUid = 1000;
constexpr uid_t kOtherUid = 65533;
// In a child: drops root for uid (as its group, no supplementary groups); "" or why not
// (those uids are mapped only in the initial user namespace: this needs real root).
std::string BecomeUser(uid_t uid);
// "" when a child can become kIntruderUid here, else why not.
std::string SecondUserProblem();

// In a child that is root: enters a new user namespace whose uid and gid maps are map
// (lines "inside outside count"), written from this namespace. "" or why not.
std::string EnterUserNamespaceMapping(const std::string &map);

// The lines of /proc/PID/status that say what the process may do (Uid, Gid, Groups and
// the capability sets), each "Field: value" with its white space made single spaces.
std::string Credentials(pid_t pid);
// Those lines of a process that is uid in every id, without groups or capabilities.
std::string UserCredentials(uid_t uid);
// Those of a keyshm that gave up root (kKeyShmUnprivilegedId).
std::string UnprivilegedCredentials();

// Ways in which the creation lock cannot be had, each as an unprivileged process can
// bring it about. Each returns "" or why it failed.
// Another process sets the semaphore to 1 (held) and exits.
std::string LeaveCreationLockHeld();
// No semaphore set can be created any more: SEMMNI of this IPC namespace lowered to 0.
std::string UseUpSemaphoreSets();
// The set made 0600 by kIntruderUid before anyone else made it (SecondUserProblem first;
// the victim then runs as kOtherUid).
std::string MakeLockSetPrivateToIntruder();

// Creates the segment as a creator outside this system does: the bare segment, then its
// mutex initialised robust and process-shared. Returns the identifier or -1.
int CreateSegmentWithoutTheLock();

// A child process that waits at a point of its work until the test lets it go on (by
// writing to go_fd) or kills it.
struct PausedChild {
    testsupport::Child child;
    int go_fd = -1;
};
// SIGKILL where it waits; returns once it is dead and reaped.
void KillPaused(PausedChild *paused);

// A process that takes the segment's lock and holds it until released or killed.
using Holder = PausedChild;
// Starts the holder; true once it holds the lock.
bool StartHolder(KeyShmData *data, Holder *holder);
// The holder stores value in key slot 2, unlocks and exits; true once it has done so.
bool ReleaseHolder(Holder *holder, int32_t value);
// A holder that took the lock and was killed with SIGKILL while holding it: the state
// every owner-death test starts from. True once that is done.
bool LeaveDeadHolder(KeyShmData *data);

// Makes pthread_mutex_consistent (as called by the module) return `error`; 0 restores it.
void FailMutexConsistent(int error);

// The points in InitKeyShm at which a creator can be stopped (and then killed or let go).
enum class CreatorStage {
    kBeforeLock,      // the creation lock's set exists, the lock is not taken yet
    kBeforeCreate,    // holding the creation lock, before the exclusive shmget
    kBeforeAttach,    // the segment is created, not mapped yet
    kBeforeMutexInit, // mapped, its mutex still all zero bytes
    kAfterMutexInit,  // the mutex initialised, the creation lock still held
};
const char *StageName(CreatorStage stage);

// A process running InitKeyShm on no segment at all, stopped at one stage.
using StoppedCreator = PausedChild;
// Starts the creator; true once it has stopped at `stage`.
bool StartStoppedCreator(CreatorStage stage, StoppedCreator *creator);
// Lets it finish InitKeyShm and exit; the result says how it ended.
testsupport::ChildResult ResumeCreator(StoppedCreator *creator);

// How many times this process has called pthread_mutex_init since the last reset: the
// module's creation and repair of the mutex (and once, before main, its reference for
// the kind check); InitRobustSharedMutex aside.
int MutexInitCalls();
void ResetMutexInitCalls();

// Makes each of the module's naps (usleep) in this process last US microseconds whatever
// it asks for, as on a loaded device where every nap ends late, and counts them from 0.
void MakeNapsLast(useconds_t us);
int NapsTaken();

// Makes this process wait for the creation lock as long as it is held (no time-out), for
// the tests whose point is what the racers do once they have it, not how long they wait:
// an emulator on a busy host may hold one racer past the time-out.
void WaitForTheCreationLockWithoutEnd();

// The creation lock's semaphore value (0 free, 1 held) and the number of processes
// waiting for it to be free; -1 when there is no such set.
int CreationLockValue();
int CreationLockWaiters();

// Runs the keyshm program with `args` in the caller's namespaces: KEYSHM_BIN when set (as
// on the device), else this tree's program (through the emulator in the device tree).
// options.args is replaced by args.
testsupport::ChildResult RunKeyshm(const std::vector<std::string> &args,
                                   testsupport::RunOptions options = {});
