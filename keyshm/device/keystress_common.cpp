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
#include <initializer_list>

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

// TEXT is FORMAT, each %s in it standing for at least one character.
bool Fits(const char *text, const char *format) {
    if (*format == '\0') {
        return *text == '\0';
    }
    if (format[0] == '%' && format[1] == 's') {
        for (const char *rest = text + 1; rest <= text + strlen(text); ++rest) {
            if (*text != '\0' && Fits(rest, format + 2)) {
                return true;
            }
        }
        return false;
    }
    return *text == *format && Fits(text + 1, format + 1);
}

// LINE, as read with its newline, is keyshm's line FORMAT.
bool Matches(const char *line, const char *format) {
    std::string text(line);
    if (text.empty() || text.back() != '\n') {
        return false;
    }
    text.pop_back();
    return Fits(text.c_str(), format);
}

// FORMAT with its %s filled in by VALUES, in order.
std::string Filled(const char *format, std::initializer_list<std::string> values) {
    std::string text;
    auto value = values.begin();
    for (const char *at = format; *at != '\0'; ++at) {
        if (at[0] == '%' && at[1] == 's' && value != values.end()) {
            text += *value++;
            ++at;
        } else {
            text += *at;
        }
    }
    return text;
}

// The key store's lines of a lock it waited for and did not get, or had to recover.
bool IsLockLine(const char *line, LineTally &lines) {
    if (Matches(line, kOwnerDead)) {
        lines.owner_dead++;
        return true;
    }
    if (Matches(line, kConsistent)) {
        lines.consistent_0++;
        return true;
    }
    if (Matches(line, kTimedOut)) {
        lines.timed_out++;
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
    return line == Filled(kExists, {std::to_string(kKeyShmSize)}) + "\n";
}

bool IsToolLine(const char *line) {
    return Matches(line, kInit) || Matches(line, kRead) || Matches(line, kSet) ||
           Matches(line, kGet);
}

std::string SetLine(int key, int old_value, int new_value) {
    return Filled(kSet,
                  {std::to_string(key), std::to_string(old_value), std::to_string(new_value)}) +
           "\n";
}

bool GaveUpInTime(const std::string &path) {
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        return false;
    }
    char line[256];
    bool gave_up = false;
    while (!gave_up && fgets(line, sizeof(line), file) != nullptr) {
        gave_up = Matches(line, kTimedOut) || Matches(line, kCreationTimedOut);
    }
    fclose(file);
    return gave_up;
}

void CountLines(const std::string &path, LineTally &lines, bool (*is_expected)(const char *)) {
    FILE *file = fopen(path.c_str(), "r");
    if (file == nullptr) {
        return;
    }
    char line[256];
    while (fgets(line, sizeof(line), file) != nullptr) {
        if (IsLockLine(line, lines) || is_expected(line)) {
            continue;
        }
        if (lines.stray++ < 5) {
            printf("keystress line in %s: %s", path.c_str(), line);
        }
    }
    fclose(file);
}
