// What the two key store stress probes share: the clock, children's logs, waiting for a
// child under a deadline, and counting the key store's lines in a child's log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

inline constexpr const char kKeystressLogDir[] = "/tmp/keystress";

int64_t NowNs();
void SpinNs(int64_t ns);
void SleepUs(long us);

// A child's standard output goes unbuffered into a file of its own, so that no line is
// lost when it is killed.
void LogTo(const std::string &path);

// Waits for a child until the deadline; false if it had to be killed (where in the kernel
// it slept is printed first).
bool WaitUntil(pid_t pid, int64_t deadline, int *status);

bool StartsWith(const char *line, const char *prefix);

struct LineTally {
    uint64_t owner_dead = 0;   // "... returned EOWNERDEAD"
    uint64_t consistent_0 = 0; // "... pthread_mutex_consistent() returned 0"
    uint64_t timed_out = 0;    // "... lock not taken: timed out" (the segment's mutex)
    uint64_t stray = 0;        // every other line the key store printed
};

// The line an attacher prints when the segment already exists.
bool IsAttachLine(const char *line);

// keyshm's own lines as a tool: its start-up, and a key set or read.
bool IsToolLine(const char *line);

// The line keyshm prints when it has set KEY from OLD_VALUE to NEW_VALUE, with its newline.
std::string SetLine(int key, int old_value, int new_value);

// A child's log holds a line of the key store giving up on a lock in time (the segment's
// mutex or the creation lock).
bool GaveUpInTime(const std::string &path);

// Counts the key store's lines in one child's log; lines of the tool's own (accepted by
// the caller's filter) are left alone; up to five stray lines are printed.
void CountLines(const std::string &path, LineTally &lines, bool (*is_expected)(const char *));
