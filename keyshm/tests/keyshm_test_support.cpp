#include "keyshm_test_support.h"

#include "keyshm_test_paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int g_consistent_error = 0;

constexpr int kProgramTimeoutMs = 60000;
constexpr int kHolderTimeoutMs = 10000;

bool ReadFull(int fd, void *buf, size_t len, int timeout_ms) {
    auto *bytes = static_cast<char *>(buf);
    size_t got = 0;
    while (got < len) {
        pollfd pfd{fd, POLLIN, 0};
        int ready = poll(&pfd, 1, timeout_ms);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready <= 0) {
            return false;
        }
        ssize_t n = read(fd, bytes + got, len - got);
        if (n <= 0) {
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

void WriteFull(int fd, const void *buf, size_t len) {
    const auto *bytes = static_cast<const char *>(buf);
    while (len > 0) {
        ssize_t n = write(fd, bytes, len);
        if (n <= 0) {
            return;
        }
        bytes += n;
        len -= static_cast<size_t>(n);
    }
}

void Reap(pid_t pid) {
    while (waitpid(pid, nullptr, 0) == -1 && errno == EINTR) {
    }
}

pid_t ForkQuietly() {
    fflush(nullptr);
    return fork();
}

} // namespace

extern "C" int __real_pthread_mutex_consistent(pthread_mutex_t *mutex);
extern "C" int __wrap_pthread_mutex_consistent(pthread_mutex_t *mutex) {
    if (g_consistent_error != 0) {
        return g_consistent_error;
    }
    return __real_pthread_mutex_consistent(mutex);
}

void FailMutexConsistent(int error) {
    g_consistent_error = error;
}

std::string EnterPrivateIpc() {
    if (unshare(CLONE_NEWIPC) != 0) {
        return std::string("cannot enter a private IPC namespace (needs root): ") + strerror(errno);
    }
    return "";
}

std::string RobustMutexProblem() {
    // A real kernel refuses the zero length with EINVAL and keeps the thread's list.
    if (syscall(SYS_set_robust_list, nullptr, 0) == -1 && errno == ENOSYS) {
        return "robust mutexes do not work here: set_robust_list is missing "
               "(user-mode emulation); this runs on the device or the emulated device";
    }
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    int rc = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED);
    if (rc == 0) {
        rc = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
    }
    pthread_mutex_t probe;
    if (rc == 0) {
        rc = pthread_mutex_init(&probe, &attr);
        if (rc == 0) {
            pthread_mutex_destroy(&probe);
        }
    }
    pthread_mutexattr_destroy(&attr);
    if (rc != 0) {
        return std::string("a robust process-shared mutex cannot be initialised here: ") +
               strerror(rc);
    }
    return "";
}

int CreateBareSegment(size_t size) {
    return shmget(kKeyShmKey, size, IPC_CREAT | IPC_EXCL | kKeyShmMode);
}

Child StartChild(const std::function<int32_t()> &body) {
    Child child;
    int fds[2];
    if (pipe(fds) != 0) {
        return child;
    }
    child.pid = ForkQuietly();
    if (child.pid == 0) {
        close(fds[0]);
        int32_t result = body();
        WriteFull(fds[1], &result, sizeof(result));
        fflush(nullptr);
        _exit(0);
    }
    close(fds[1]);
    child.result_fd = fds[0];
    return child;
}

bool AwaitChild(Child *child, int timeout_ms, int32_t *result) {
    if (child->pid <= 0) {
        return false;
    }
    if (!ReadFull(child->result_fd, result, sizeof(*result), timeout_ms)) {
        return false;
    }
    StopChild(child);
    return true;
}

void StopChild(Child *child) {
    if (child->pid > 0) {
        kill(child->pid, SIGKILL);
        Reap(child->pid);
        close(child->result_fd);
    }
    child->pid = -1;
    child->result_fd = -1;
}

bool StartHolder(KeyShmData *data, Holder *holder) {
    int ready[2];
    int go[2];
    if (pipe(ready) != 0 || pipe(go) != 0) {
        return false;
    }
    holder->pid = ForkQuietly();
    if (holder->pid == 0) {
        close(ready[0]);
        close(go[1]);
        if (pthread_mutex_lock(&data->mutex) != 0) {
            _exit(1);
        }
        WriteFull(ready[1], "L", 1);
        int32_t value = 0;
        if (ReadFull(go[0], &value, sizeof(value), -1)) {
            data->keys[2] = value;
        }
        pthread_mutex_unlock(&data->mutex);
        _exit(0);
    }
    close(ready[1]);
    close(go[0]);
    holder->go_fd = go[1];
    char mark = 0;
    bool locked = ReadFull(ready[0], &mark, 1, kHolderTimeoutMs);
    close(ready[0]);
    if (!locked) {
        KillHolder(holder);
    }
    return locked;
}

bool ReleaseHolder(Holder *holder, int32_t value) {
    WriteFull(holder->go_fd, &value, sizeof(value));
    close(holder->go_fd);
    holder->go_fd = -1;
    for (int waited = 0; waited < kHolderTimeoutMs; ++waited) {
        if (waitpid(holder->pid, nullptr, WNOHANG) == holder->pid) {
            holder->pid = -1;
            return true;
        }
        usleep(1000);
    }
    KillHolder(holder);
    return false;
}

void KillHolder(Holder *holder) {
    if (holder->pid > 0) {
        kill(holder->pid, SIGKILL);
        Reap(holder->pid);
    }
    if (holder->go_fd >= 0) {
        close(holder->go_fd);
    }
    holder->pid = -1;
    holder->go_fd = -1;
}

std::string CaptureStdout(const std::function<void()> &body) {
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
}

namespace {

std::vector<std::string> KeyshmCommand(const std::vector<std::string> &args) {
    std::vector<std::string> command;
    if (const char *bin = getenv("KEYSHM_BIN"); bin != nullptr && bin[0] != '\0') {
        command.emplace_back(bin);
    } else {
        for (const char *arg : {KEYSHM_EMULATOR_ARGS KEYSHM_BIN_DEFAULT}) {
            command.emplace_back(arg);
        }
    }
    command.insert(command.end(), args.begin(), args.end());
    return command;
}

[[noreturn]] void ExecCommand(const std::vector<std::string> &command, int out_fd, int err_fd) {
    dup2(out_fd, STDOUT_FILENO);
    dup2(err_fd, STDERR_FILENO);
    std::vector<char *> argv;
    for (const std::string &arg : command) {
        argv.push_back(const_cast<char *>(arg.c_str()));
    }
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// Reads both pipes until the program closes them or the time is up.
bool DrainOutput(int out_fd, int err_fd, ProgramRun *run) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kProgramTimeoutMs);
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&run->out, &run->err};
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || poll(fds, 2, static_cast<int>(left.count())) <= 0) {
            return false;
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof(buf));
            if (n <= 0) {
                fds[i].fd = -1;
            } else {
                sinks[i]->append(buf, static_cast<size_t>(n));
            }
        }
    }
    return true;
}

} // namespace

ProgramRun RunKeyshm(const std::vector<std::string> &args) {
    ProgramRun run;
    std::vector<std::string> command = KeyshmCommand(args);
    int out[2];
    int err[2];
    if (pipe(out) != 0 || pipe(err) != 0) {
        return run;
    }
    pid_t pid = ForkQuietly();
    if (pid == 0) {
        close(out[0]);
        close(err[0]);
        ExecCommand(command, out[1], err[1]);
    }
    close(out[1]);
    close(err[1]);
    bool drained = DrainOutput(out[0], err[0], &run);
    close(out[0]);
    close(err[0]);
    if (!drained) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) == -1 && errno == EINTR) {
    }
    if (drained && WIFEXITED(status)) {
        run.exit_status = WEXITSTATUS(status);
    }
    return run;
}
