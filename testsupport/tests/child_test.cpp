// Child processes: captured output, exit status and signal, the deadline, skips, and that a
// child is a real fork wherever owner death can work.
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace testsupport {
namespace {

// Runs small functions in child processes and checks what the parent learns about them: captured
// output, exit status, signal and whether the deadline passed. RunChild does the whole round in
// one call, while StartChild hands back a running Child that WaitChild or StopChild must later end
// and reap. In between, WaitForChildOutput is the meeting point: a child that must still be alive
// prints a marker, flushes it and pauses, and the parent acts only once the marker has arrived.
// ForkChild is also tested directly, with the test reaping the process itself.
TEST(RunChild, CapturesBothStreamsAndTheExitStatus) {
    const ChildResult result = RunChild([] {
        printf("to stdout, still buffered at the end");
        fprintf(stderr, "to stderr\n");
        return 3;
    });
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.signal, 0);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, "to stdout, still buffered at the end");
    EXPECT_EQ(result.err, "to stderr\n");
}

TEST(RunChild, BufferedOutputOfTheParentIsNotWrittenTwice) {
    const std::string out = CaptureStdout([] {
        // Nothing flushes this text before the fork, so the child can inherit a copy in its stdio
        // buffer. If that copy reached the captured stream too, the exact comparison below would
        // fail.
        printf("parent before the fork;");
        const ChildResult result = RunChild([] { return 0; });
        printf("child status %d", result.exit_status);
    });
    EXPECT_EQ(out, "parent before the fork;child status 0");
}

TEST(RunChild, ReportsTheSignalThatEndedIt) {
    const ChildResult result = RunChild([] {
        printf("before the signal\n");
        // SIGTERM's default action ends the process without flushing stdio, so text not flushed
        // here would be lost.
        fflush(stdout);
        raise(SIGTERM);
        return 0;
    });
    // A process ended by a signal has no exit status, and -1 marks that.
    EXPECT_EQ(result.exit_status, -1);
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, "before the signal\n");
}

TEST(RunChild, StandardInputIsEmpty) {
    const ChildResult result = RunChild([] {
        char byte = 0;
        // read gives 0 at end of file, 1 for a byte and -1 on error. As an exit status -1 becomes
        // 255, so only a real end of file yields 0.
        return static_cast<int>(read(STDIN_FILENO, &byte, 1));
    });
    EXPECT_EQ(result.exit_status, 0);
}

// Waits until the child has said it is ready, then gives it a short deadline.
ChildResult WaitPastTheDeadline(Child *child, const char *ready) {
    // A failed wait is recorded but does not stop the function, so WaitChild below still ends and
    // reaps the child.
    EXPECT_TRUE(WaitForChildOutput(*child, ready, kDefaultDeadlineMs)) << ChildErrorsSoFar(*child);
    return WaitChild(child, 100);
}

[[noreturn]] void PauseForever() {
    // pause returns after a signal handler has run, so the loop is what keeps the promise never to
    // return.
    for (;;) {
        pause();
    }
}

TEST(WaitChild, KillsAChildStillRunningAtItsDeadline) {
    // The lambda has no return statement, so without the explicit int its return type would be
    // deduced as void.
    Child child = StartChild([]() -> int {
        printf("started\n");
        fflush(stdout);
        PauseForever();
    });
    ASSERT_GT(child.pid, 0) << child.failure;
    const ChildResult result = WaitPastTheDeadline(&child, "started\n");
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.signal, SIGKILL);
    EXPECT_EQ(result.exit_status, -1);
    EXPECT_EQ(result.out, "started\n");
}

// A process the child started holds the write end of a pipe; the pipe reaches end of file
// only once that process is gone too.
TEST(WaitChild, TheDeadlineAlsoEndsWhatTheChildStarted) {
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0) << strerror(errno);
    Child child = StartChild([&]() -> int {
        close(pipe_fds[0]);
        // The grandchild inherits the pipe's write end and stays in this branch, so only the child
        // prints the marker.
        if (ForkChild() == 0) {
            PauseForever();
        }
        printf("forked\n");
        fflush(stdout);
        PauseForever();
    });
    // This must follow StartChild, so that the child inherits the write end. Kept open here, it
    // would prevent end of file even after both other processes were gone.
    close(pipe_fds[1]);
    ASSERT_GT(child.pid, 0) << child.failure;
    EXPECT_TRUE(WaitPastTheDeadline(&child, "forked\n").timed_out);
    pollfd end{pipe_fds[0], POLLIN, 0};
    char byte = 0;
    // poll also returns 1 on a hang-up, and the read of 0 bytes tells end of file from data. The
    // limit of 10000 ms turns a surviving grandchild into a failure instead of a hang.
    const bool ended = poll(&end, 1, 10000) == 1 && read(pipe_fds[0], &byte, 1) == 0;
    EXPECT_TRUE(ended) << "the grandchild still holds the pipe";
    close(pipe_fds[0]);
}

TEST(RunChild, ASkippingChildGivesItsReason) {
    const ChildResult result = RunChild([]() -> int { SkipInChild("no such device here"); });
    EXPECT_TRUE(ChildSkipped(result));
    EXPECT_EQ(result.exit_status, kChildSkip);
    EXPECT_EQ(result.err, "no such device here\n");
    EXPECT_FALSE(ChildSkipped(RunChild([] { return 0; })));
}

TEST(StartChild, WaitForChildOutputSeesTextWrittenLater) {
    Child child = StartChild([]() -> int {
        // The delay makes it likely that the parent is already waiting before the text exists, so
        // a single look at the output would not be enough.
        usleep(100 * 1000);
        printf("ready\n");
        fflush(stdout);
        PauseForever();
    });
    ASSERT_GT(child.pid, 0) << child.failure;
    EXPECT_TRUE(WaitForChildOutput(child, "ready\n", kDefaultDeadlineMs));
    EXPECT_EQ(ChildOutputSoFar(child), "ready\n");
    const ChildResult result = StopChild(&child, SIGTERM);
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_FALSE(result.timed_out);
    // Waiting for the output and reading it so far do not consume it: the final result still holds
    // the whole text.
    EXPECT_EQ(result.out, "ready\n");
    EXPECT_EQ(child.pid, -1);
}

TEST(StartChild, WaitForChildOutputGivesUpWhenTheChildHasEnded) {
    Child child = StartChild([] {
        printf("something else\n");
        return 0;
    });
    ASSERT_GT(child.pid, 0) << child.failure;
    // The child ends without printing the text, so the wait returns false, and the child is still
    // there for WaitChild to collect.
    EXPECT_FALSE(WaitForChildOutput(child, "ready", kDefaultDeadlineMs));
    EXPECT_EQ(WaitChild(&child).exit_status, 0);
}

TEST(StartChild, ChildHasEndedLeavesTheEndedChildToWaitChild) {
    Child child = StartChild([]() -> int {
        printf("started\n");
        fflush(stdout);
        PauseForever();
    });
    ASSERT_GT(child.pid, 0) << child.failure;
    ASSERT_TRUE(WaitForChildOutput(child, "started\n", kDefaultDeadlineMs));
    EXPECT_FALSE(ChildHasEnded(child));
    ASSERT_EQ(kill(child.pid, SIGTERM), 0);
    // kill only sends the signal; the child's end may come later, hence the polling every
    // millisecond.
    while (!ChildHasEnded(child)) {
        usleep(1000);
    }
    EXPECT_TRUE(ChildHasEnded(child)) << "asked again, it has still ended";
    const ChildResult result = WaitChild(&child);
    EXPECT_EQ(result.signal, SIGTERM) << "the child was not reaped before";
    EXPECT_TRUE(ChildHasEnded(child)) << "no child any more";
}

TEST(ForkChild, TheChildIsItsOwnProcess) {
    const pid_t parent = getpid();
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    const pid_t pid = ForkChild();
    if (pid == 0) {
        const pid_t own[2] = {getpid(), getppid()};
        // With 4-byte pids this is one write of 8 bytes, far below PIPE_BUF, so the pair arrives
        // unsplit.
        const bool sent = write(pipe_fds[1], own, sizeof own) == sizeof own;
        // _exit leaves at once: returning would carry on with the test run in the child, and exit
        // would flush stdio buffers copied from the parent.
        _exit(sent ? 0 : 1);
    }
    ASSERT_GT(pid, 0) << strerror(errno);
    // With the parent's write end closed, the read below returns 0 instead of blocking if the
    // child dies before writing.
    close(pipe_fds[1]);
    pid_t seen[2] = {};
    EXPECT_EQ(read(pipe_fds[0], seen, sizeof seen), static_cast<ssize_t>(sizeof seen));
    close(pipe_fds[0]);
    EXPECT_EQ(seen[0], pid);
    EXPECT_EQ(seen[1], parent);
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// Owner death of a robust mutex is only detected for a thread whose robust list the kernel
// knows; glibc's fork registers it again in the child, a bare clone does not.
TEST(ForkChild, TheChildKeepsItsRobustListWhereOwnerDeathWorks) {
    if (UserModeEmulation()) {
        GTEST_SKIP() << "user-mode emulation has no robust lists; owner death is tested on "
                        "the emulated device";
    }
    const ChildResult result = RunChild([] {
        void *head = nullptr;
        size_t length = 0;
        // Thread id 0 means the calling thread. A failed call exits with 2, to keep it apart from
        // 1, a missing list.
        if (syscall(SYS_get_robust_list, 0, &head, &length) != 0) {
            return 2;
        }
        return head != nullptr ? 0 : 1;
    });
    EXPECT_EQ(result.exit_status, 0) << "1: no robust list registered in the child";
}

} // namespace
} // namespace testsupport
