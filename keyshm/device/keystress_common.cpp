#include "keystress_common.h"

#include "key_shm.h"
#include "keystress_messages.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

int64_t NowNs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

void SpinNs(int64_t ns) {
    const int64_t until = NowNs() + ns;
    while (NowNs() < until) {
    }
}

void SleepUs(long us) {
    timespec pause{us / 1'000'000, (us % 1'000'000) * 1000};
    nanosleep(&pause, nullptr);
}

void LogTo(const std::string &path) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        close(fd);
    }
    setvbuf(stdout, nullptr, _IONBF, 0);
}

namespace {

// What a process does when its wait will not end: where in the kernel it sleeps.
void ShowStuck(pid_t pid) {
    char path[64];
    snprintf(path, sizeof(path), "/proc/%d/wchan", pid);
    char wchan[64] = "?";
    if (FILE *file = fopen(path, "r")) {
        if (fgets(wchan, sizeof(wchan), file) == nullptr) {
            strcpy(wchan, "?");
        }
        fclose(file);
    }
    printf("keystress stuck: pid %d in %s\n", pid, wchan);
}

// LINE (with its newline) is MESSAGE; what its placeholder stood for goes to MIDDLE.
bool Matches(const char *line, const KeystressMessage &message, std::string *middle) {
    std::string text(line);
    if (text.empty() || text.back() != '\n') {
        return false;
    }
    text.pop_back();
    const std::string before(message.before);
    const std::string after(message.after);
    if (!message.varies) {
        return text == before;
    }
    if (text.size() < before.size() + after.size() + 1 ||
        text.compare(0, before.size(), before) != 0 ||
        text.compare(text.size() - after.size(), after.size(), after) != 0) {
        return false;
    }
    if (middle != nullptr) {
        *middle = text.substr(before.size(), text.size() - before.size() - after.size());
    }
    return true;
}

bool IsRecoveryLine(const char *line, LineTally &lines) {
    if (Matches(line, kOwnerDead, nullptr)) {
        lines.owner_dead++;
        return true;
    }
    if (Matches(line, kConsistent, nullptr)) {
        lines.consistent_0++;
        return true;
    }
    return false;
}

} // namespace

bool WaitUntil(pid_t pid, int64_t deadline, int *status) {
    for (;;) {
        pid_t done = waitpid(pid, status, WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR)) {
            return true;
        }
        if (NowNs() > deadline) {
            ShowStuck(pid);
            kill(pid, SIGKILL);
            waitpid(pid, status, 0);
            return false;
        }
        SleepUs(2000);
    }
}

bool StartsWith(const char *line, const char *prefix) {
    return strncmp(line, prefix, strlen(prefix)) == 0;
}

bool IsAttachLine(const char *line) {
    std::string size;
    return Matches(line, kExists, &size) && size == std::to_string(kKeyShmSize);
}

bool IsToolStartLine(const char *line) {
    return Matches(line, kInit, nullptr) || Matches(line, kRead, nullptr);
}

void CountLines(const std::string &path, LineTally &lines, bool (*is_expected)(const char *)) {
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        return;
    }
    char line[256];
    while (fgets(line, sizeof(line), file) != nullptr) {
        if (IsRecoveryLine(line, lines) || is_expected(line)) {
            continue;
        }
        if (lines.stray++ < 5) {
            printf("keystress line in %s: %s", path.c_str(), line);
        }
    }
    fclose(file);
}
