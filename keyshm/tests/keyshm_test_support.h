// What the key store tests need beyond the shared test support: a process that holds the
// segment's lock, a creator stopped at a chosen point of its InitKeyShm, a look at the
// creation lock and the mutex, and the keyshm program run as a user runs it.
#pragma once

#include "key_shm.h"

#include "test_support.h"

#include <string>
#include <vector>

// Enters a fresh IPC namespace (in a user namespace when not root), so the fixed key
// names a segment and a creation lock of this test only. Returns "" or why it could not.
std::string EnterPrivateIpc();

// Returns "" when the kernel releases a robust mutex whose owner died, else why not
// (user-mode emulation has no robust lists; those tests run on the emulated device).
std::string RobustMutexProblem();

// Creates the segment with the fixed key and the given size, as a program outside this
// system would, without the creation lock and without initialising anything in it.
// Returns the identifier or -1.
int CreateBareSegment(size_t size);

// True when the mutex holds exactly the bytes pthread_mutex_init gives a robust,
// process-shared mutex with default type and protocol (free, never locked since).
bool MutexIsFreshRobustShared(const pthread_mutex_t *mutex);
// True when the mutex's kind is that of such a mutex, however it has been used since.
bool MutexIsRobustShared(const pthread_mutex_t *mutex);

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

// How many times this process has called pthread_mutex_init since the last reset (the
// module's creation and repair of the mutex; the tests' own reference mutex aside).
int MutexInitCalls();
void ResetMutexInitCalls();

// The creation lock's semaphore value (0 free, 1 held) and the number of processes
// waiting for it to be free; -1 when there is no such set.
int CreationLockValue();
int CreationLockWaiters();

// Runs the keyshm program with `args` in the caller's namespaces: KEYSHM_BIN when set (as
// on the device), else this tree's program (through the emulator in the device tree).
testsupport::ChildResult RunKeyshm(const std::vector<std::string> &args);
