// What the update screen's attack tests share: deep trees made quickly, an actor that works
// beside the code under test as another user, and namespaces in which root and that user
// are both real users.
#pragma once

#include "test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace attack {

inline constexpr uid_t kNobody = 65534;
// The attacker of the namespaces EnterAttackNamespaces makes: a user of its own (uid and gid).
inline constexpr uid_t kAttacker = 1000;

// A user id other than the caller's, for a file that must belong to someone else.
inline uid_t OtherUid() {
    return geteuid() == kAttacker ? kNobody : kAttacker;
}

// A chain of levels directories named "d" below dir/name (name itself the first), made
// with mkdirat and openat one level at a time, so that no path is ever longer than a name.
// "" or why not.
inline std::string MakeDeepTree(const std::string &dir, const std::string &name, int levels) {
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const char *next = name.c_str();
    for (int level = 0; fd >= 0 && level < levels; ++level) {
        const int below = mkdirat(fd, next, 0755) == 0
                              ? openat(fd, next, O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                              : -1;
        close(fd);
        fd = below;
        next = "d";
    }
    if (fd < 0) {
        return std::string("cannot make the deep tree: ") + strerror(errno);
    }
    close(fd);
    return "";
}

// True when this process is root of the machine's own user namespace, where a child can
// become another real user.
inline bool RealRoot() {
    return getuid() == 0 &&
           testsupport::ReadWholeFile("/proc/self/uid_map").find("4294967295") != std::string::npos;
}

inline const std::string kNeedsRealRoot =
    "needs real root: the actor must be a second real user (uid 65534)";

inline std::string Reason(const std::string &what) {
    return what + ": " + strerror(errno);
}

// Writes the maps of the user namespace of process pid: root and kAttacker, each itself.
// Runs in a process of the machine's own user namespace.
inline bool MapRootAndAttacker(pid_t pid) {
    const std::string map =
        "0 0 1\n" + std::to_string(kAttacker) + " " + std::to_string(kAttacker) + " 1\n";
    for (const char *file : {"uid_map", "gid_map"}) {
        const std::string path = "/proc/" + std::to_string(pid) + "/" + file;
        const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
        const bool written =
            fd >= 0 && write(fd, map.data(), map.size()) == static_cast<ssize_t>(map.size());
        if (fd >= 0) {
            close(fd);
        }
        if (!written) {
            return false;
        }
    }
    return true;
}

// Waits for pid and ends this process as it ended.
[[noreturn]] inline void ExitAs(pid_t pid) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    fflush(nullptr);
    if (WIFSIGNALED(status)) {
        signal(WTERMSIG(status), SIG_DFL);
        raise(WTERMSIG(status));
    }
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
}

// In a child of the test that runs as real root: enters new user, mount, IPC and PID
// namespaces in which root is root and kAttacker (uid and gid) is a second user, / made
// private, and goes on as the first process of the new PID namespace (whose end ends every
// process in it). The calling process stays behind, waits for that one and ends as it ends.
// "" or why not; nothing is entered then.
inline std::string EnterAttackNamespaces() {
    if (!RealRoot()) {
        return "needs real root: the attacker must be a second real user (uid 1000)";
    }
    if (testsupport::UserModeEmulation()) {
        return "under qemu-user the emulator's own threads keep a process from entering a new "
               "user namespace";
    }
    int go[2];
    if (pipe2(go, O_CLOEXEC) != 0) {
        return Reason("pipe");
    }
    // The maps are written from outside the new user namespace, by a process that stays in
    // the machine's own: only there may more than the caller's own id be mapped.
    const pid_t mapper = testsupport::ForkChild();
    if (mapper == 0) {
        close(go[1]);
        char byte = 0;
        _exit(read(go[0], &byte, 1) == 1 && MapRootAndAttacker(getppid()) ? 0 : 1);
    }
    close(go[0]);
    if (mapper < 0) {
        close(go[1]);
        return Reason("fork");
    }
    const int entered = unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWIPC | CLONE_NEWPID);
    std::string why =
        entered == 0 ? "" : Reason("cannot enter new user, mount, IPC and PID namespaces");
    if (why.empty() && write(go[1], "m", 1) != 1) {
        why = Reason("write");
    }
    close(go[1]);
    int status = 0;
    waitpid(mapper, &status, 0);
    if (!why.empty()) {
        return why;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        return "cannot map root and uid 1000 into the user namespace";
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return Reason("cannot make / private");
    }
    const pid_t first = testsupport::ForkChild();
    if (first < 0) {
        return Reason("fork");
    }
    if (first > 0) {
        ExitAs(first);
    }
    return "";
}

// Starts act in a child of the calling process, as uid and gid uid unless that is the
// caller's own, and waits until it is set up: act calls ready("") once it is, or
// ready(reason) when it cannot be. act runs until it returns; it should stop once its parent
// has gone (getppid changes). Returns "" or the reason.
inline std::string StartActorAs(
    uid_t uid,
    const std::function<void(const std::function<void(const std::string &)> &ready)> &act) {
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        return std::string("pipe: ") + strerror(errno);
    }
    const pid_t pid = testsupport::ForkChild();
    if (pid < 0) {
        return std::string("fork: ") + strerror(errno);
    }
    if (pid == 0) {
        close(pipe_fds[0]);
        const auto ready = [fd = pipe_fds[1]](const std::string &why) {
            const std::string line = why + "\n";
            testsupport::WriteAll(fd, line.data(), line.size());
            close(fd);
        };
        if (uid != geteuid() &&
            (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0)) {
            ready("cannot become uid " + std::to_string(uid) + ": " + strerror(errno));
            _exit(0);
        }
        act(ready);
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string answer;
    char byte = 0;
    while (read(pipe_fds[0], &byte, 1) == 1 && byte != '\n') {
        answer += byte;
    }
    close(pipe_fds[0]);
    return byte == '\n' ? answer : "the actor ended before it was set up";
}

// StartActorAs as uid 65534 when nobody, else as the caller.
inline std::string
StartActor(bool nobody,
           const std::function<void(const std::function<void(const std::string &)> &ready)> &act) {
    return StartActorAs(nobody ? kNobody : geteuid(), act);
}

// An attacker's move, whose failure is what the code under test should make of it: the
// result is not looked at.
inline void Attempt(int /*result*/) {}

// Whether the actor's parent (the program it works beside) is still there.
inline bool ParentStays(pid_t parent) {
    return getppid() == parent;
}

} // namespace attack
