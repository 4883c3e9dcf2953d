// Helpers for the key store tests: private IPC namespaces, child processes with time
// bounds, and a process that holds the segment's lock.
#pragma once

#include "key_shm.h"

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// Enters a fresh IPC namespace, so the fixed key names a segment of this test only.
// Returns "" or why it could not.
std::string EnterPrivateIpc();

// Returns "" when robust, process-shared mutexes work here, else why not (user-mode
// emulation has no set_robust_list, so owner death is never detected there and the
// mutex may not even initialise).
std::string RobustMutexProblem();

// Creates the segment with the fixed key and the given size, as another program would,
// without initialising anything in it. Returns the identifier or -1.
int CreateBareSegment(size_t size);

// Runs `body` in a forked child; its result comes back through a pipe.
struct Child {
    pid_t pid = -1;
    int result_fd = -1;
};
Child StartChild(const std::function<int32_t()> &body);
// Waits up to timeout_ms for the child's result. False if it gave none in that time
// (still running, or died without one).
bool AwaitChild(Child *child, int timeout_ms, int32_t *result);
// Kills the child if it still runs and reaps it.
void StopChild(Child *child);

// A process that takes the segment's lock and holds it until released or killed.
struct Holder {
    pid_t pid = -1;
    int go_fd = -1;
};
// Starts the holder; true once it holds the lock.
bool StartHolder(KeyShmData *data, Holder *holder);
// The holder stores value in key slot 2, unlocks and exits; true once it has exited.
bool ReleaseHolder(Holder *holder, int32_t value);
// SIGKILL while holding the lock; returns once the holder is dead and reaped.
void KillHolder(Holder *holder);

// Makes pthread_mutex_consistent (as called by the module) return `error`; 0 restores it.
void FailMutexConsistent(int error);

// Captures what `body` writes on standard output.
std::string CaptureStdout(const std::function<void()> &body);

// Runs the keyshm program with `args` and collects its output and exit status.
struct ProgramRun {
    std::string out;
    std::string err;
    int exit_status = -1; // -1 when it did not exit normally in time
};
ProgramRun RunKeyshm(const std::vector<std::string> &args);
