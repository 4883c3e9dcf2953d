// What the update screen's attack tests share: deep trees made quickly, and an actor that
// works beside the code under test as another user (uid and gid 65534) where the test runs
// as real root.
#pragma once

#include "test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

namespace attack {

inline constexpr uid_t kNobody = 65534;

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

// Starts act in a child of the calling process, as uid and gid 65534 when nobody, and waits
// until it is set up: act calls ready("") once it is, or ready(reason) when it cannot be.
// act runs until it returns; it should stop once its parent has gone (getppid changes).
// Returns "" or the reason.
inline std::string
StartActor(bool nobody,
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
        if (nobody &&
            (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
            ready(std::string("cannot become uid 65534: ") + strerror(errno));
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

// Whether the actor's parent (the program it works beside) is still there.
inline bool ParentStays(pid_t parent) {
    return getppid() == parent;
}

} // namespace attack
