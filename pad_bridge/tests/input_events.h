// The uinput device's byte stream as the tests read it back from a pipe: value events, each
// followed by its own EV_SYN/SYN_REPORT.
#pragma once

#include "test_support.h"

#include <cstring>
#include <linux/input.h>
#include <ostream>
#include <string>
#include <vector>

struct AxisEvent {
    int code;
    int value;
    bool operator==(const AxisEvent &) const = default;
};

inline void PrintTo(const AxisEvent &event, std::ostream *out) {
    *out << "{" << event.code << ", " << event.value << "}";
}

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

// The reports waiting in the non-blocking pipe read end fd.
inline std::vector<AxisEvent> ReadReports(int fd, bool *malformed) {
    return ParseReports(testsupport::ReadAvailable(fd), malformed);
}
