// Helpers shared by the pad_bridge tests: child processes with captured output, private
// mount namespaces, pseudo-terminals and reading events back from a pipe.
#pragma once

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <linux/input.h>
#include <sched.h>
#include <string>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// Exit code of a child that could not set itself up; its standard error says why.
inline constexpr int kChildSkip = 77;

// fork(), flushing stdio first. Under qemu-arm user-mode emulation the child of glibc's
// fork crashes before returning; there the raw clone call with SIGCHLD, which is the
// same fork without glibc's child-side bookkeeping, serves these single-threaded tests.
inline pid_t ForkChild() {
    fflush(nullptr);
#if defined(__arm__)
    return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#else
    return fork();
#endif
}

struct ChildResult {
    int exitCode; // -1 when the child did not exit normally
    std::string out;
    std::string err;
};

inline std::string ReadWholeFile(FILE *file) {
    std::string text;
    rewind(file);
    char chunk[4096];
    size_t got;
    while ((got = fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, got);
    return text;
}

// Runs body in a forked child whose standard output and error go to temporary files;
// the child exits with body's result.
inline ChildResult RunInChild(const std::function<int()> &body) {
    FILE *out = tmpfile();
    FILE *err = tmpfile();
    if (out == nullptr || err == nullptr)
        return {-1, "", "tmpfile failed"};
    pid_t pid = ForkChild();
    if (pid == 0) {
        dup2(fileno(out), STDOUT_FILENO);
        dup2(fileno(err), STDERR_FILENO);
        int code = body();
        fflush(nullptr);
        _exit(code);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ChildResult result{WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadWholeFile(out),
                       ReadWholeFile(err)};
    fclose(out);
    fclose(err);
    return result;
}

// In a child: a private mount namespace. On failure writes the reason to standard error.
inline bool EnterPrivateMounts() {
    if (unshare(CLONE_NEWNS) != 0) {
        fprintf(stderr, "unshare(CLONE_NEWNS): %s (needs root)\n", strerror(errno));
        return false;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        fprintf(stderr, "making / private: %s\n", strerror(errno));
        return false;
    }
    return true;
}

// In a child inside EnterPrivateMounts: an empty tmpfs over /dev, so that only the files
// the test places there exist. Descriptors opened before stay usable.
inline bool CoverDev() {
    if (mount("tmpfs", "/dev", "tmpfs", 0, "size=64k,mode=755") != 0) {
        fprintf(stderr, "tmpfs over /dev: %s\n", strerror(errno));
        return false;
    }
    return true;
}

// Binds source over target, creating target as an empty file first.
inline bool BindOver(const std::string &source, const char *target) {
    int placeholder = open(target, O_CREAT | O_WRONLY | O_CLOEXEC, 0666);
    if (placeholder < 0) {
        fprintf(stderr, "creating %s: %s\n", target, strerror(errno));
        return false;
    }
    close(placeholder);
    if (mount(source.c_str(), target, nullptr, MS_BIND, nullptr) != 0) {
        fprintf(stderr, "binding %s over %s: %s\n", source.c_str(), target, strerror(errno));
        return false;
    }
    return true;
}

// Binds the file open as fd over target. The descriptor must have been opened inside the
// current mount namespace (after EnterPrivateMounts).
inline bool BindFdOver(int fd, const char *target) {
    return BindOver("/proc/self/fd/" + std::to_string(fd), target);
}

struct Pty {
    int master = -1;
    int slave = -1;
    std::string slavePath;
};

// A real pseudo-terminal pair, both ends close-on-exec.
inline bool OpenPty(Pty &pty) {
    pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0)
        return false;
    const char *name = ptsname(pty.master);
    if (name == nullptr)
        return false;
    pty.slavePath = name;
    pty.slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    return pty.slave >= 0;
}

inline void ClosePty(Pty &pty) {
    if (pty.master >= 0)
        close(pty.master);
    if (pty.slave >= 0)
        close(pty.slave);
    pty.master = pty.slave = -1;
}

// Everything waiting in a non-blocking pipe's read end.
inline std::string DrainPipe(int fd) {
    std::string bytes;
    char chunk[4096];
    ssize_t got;
    while ((got = read(fd, chunk, sizeof chunk)) > 0)
        bytes.append(chunk, static_cast<size_t>(got));
    return bytes;
}

struct AxisEvent {
    int code;
    int value;
    bool operator==(const AxisEvent &) const = default;
};

// Splits bytes into input_event records; each value event must be followed by its own
// EV_SYN/SYN_REPORT. Returns the value events, or sets *malformed.
inline std::vector<AxisEvent> ParseReports(const std::string &bytes, bool *malformed) {
    std::vector<AxisEvent> reports;
    *malformed = bytes.size() % (2 * sizeof(input_event)) != 0;
    for (size_t at = 0; !*malformed && at < bytes.size(); at += 2 * sizeof(input_event)) {
        input_event value, sync;
        memcpy(&value, bytes.data() + at, sizeof value);
        memcpy(&sync, bytes.data() + at + sizeof value, sizeof sync);
        if (value.type != EV_ABS || sync.type != EV_SYN || sync.code != SYN_REPORT ||
            sync.value != 0)
            *malformed = true;
        reports.push_back({value.code, value.value});
    }
    return reports;
}
