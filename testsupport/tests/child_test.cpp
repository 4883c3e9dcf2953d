// The support library's child processes, namespaces and captures.
#include "test_support.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

namespace testsupport {
namespace {

TEST(RunChild, CapturesBothStreamsAndTheExitStatus) {
    const ChildResult result = RunChild([] {
        printf("to stdout\n");
        fprintf(stderr, "to stderr\n");
        return 3;
    });
    EXPECT_EQ(result.exit_status, 3);
    EXPECT_EQ(result.signal, 0);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(result.out, "to stdout\n");
    EXPECT_EQ(result.err, "to stderr\n");
}

} // namespace
} // namespace testsupport
