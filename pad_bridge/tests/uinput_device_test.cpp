#include "uinput_device.h"

#include "input_events.h"
#include "test_support.h"

#include <climits>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <linux/uinput.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

using testsupport::ChildResult;

// pk_report_abs writes into the write end of a pipe; the test reads the events back.
class ReportAbsTest : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        s_ukeyFd = ends[1];
    }
    void TearDown() override {
        s_ukeyFd = -1;
        for (int fd : ends)
            if (fd >= 0)
                close(fd);
    }
    std::vector<AxisEvent> Reports() {
        bool malformed = false;
        auto reports = ReadReports(ends[0], &malformed);
        EXPECT_FALSE(malformed);
        return reports;
    }
    int ends[2] = {-1, -1};
};

struct ClampCase {
    int value;
    int sent;
};

TEST_F(ReportAbsTest, ValuesAreClampedToTheDeclaredRangeFromBothSides) {
    const ClampCase cases[] = {
        {0, 0},     {1, 1},       {255, 255},   {256, 255},   {296, 255},   {INT_MAX, 255},
        {-10, -10}, {-255, -255}, {-256, -255}, {-268, -255}, {-260, -255}, {INT_MIN, -255},
    };
    for (const ClampCase &c : cases) {
        EXPECT_EQ(testsupport::CaptureStdout([&] { pk_report_abs(EV_ABS, ABS_X, c.value); }), "")
            << c.value;
        EXPECT_EQ(Reports(), (std::vector<AxisEvent>{{ABS_X, c.sent}})) << c.value;
    }
}

TEST_F(ReportAbsTest, WritesTheValueEventThenItsOwnSyncEventByteForByte) {
    timeval before{}, after{};
    gettimeofday(&before, nullptr);
    pk_report_abs(EV_ABS, ABS_Y, -10);
    gettimeofday(&after, nullptr);

    std::string bytes = testsupport::ReadAvailable(ends[0]);
    ASSERT_EQ(bytes.size(), 2 * sizeof(input_event));
#if defined(__arm__)
    static_assert(sizeof(input_event) == 16);
#endif
    input_event written[2];
    memcpy(written, bytes.data(), bytes.size());

    // The same records built from scratch: cleared, then the fields set.
    input_event expected[2];
    memset(expected, 0, sizeof expected);
    for (int i = 0; i < 2; ++i) {
        expected[i].input_event_sec = written[i].input_event_sec;
        expected[i].input_event_usec = written[i].input_event_usec;
    }
    expected[0].type = EV_ABS;
    expected[0].code = ABS_Y;
    expected[0].value = -10;
    expected[1].type = EV_SYN;
    expected[1].code = SYN_REPORT;
    expected[1].value = 0;
    EXPECT_EQ(memcmp(written, expected, sizeof expected), 0);

    auto micros = [](long long sec, long long usec) { return sec * 1000000 + usec; };
    long long first = micros(written[0].input_event_sec, written[0].input_event_usec);
    long long second = micros(written[1].input_event_sec, written[1].input_event_usec);
    EXPECT_LE(micros(before.tv_sec, before.tv_usec), first);
    EXPECT_LE(first, second);
    EXPECT_LE(second, micros(after.tv_sec, after.tv_usec));
}

TEST_F(ReportAbsTest, UsesOnlyTheLow16BitsOfTypeAndCode) {
    pk_report_abs(0x10000 | EV_ABS, 0x20000 | ABS_Y, 7);
    EXPECT_EQ(Reports(), (std::vector<AxisEvent>{{ABS_Y, 7}}));
}

// A device descriptor whose every write fails: the value event is lost, so each report
// logs 138 and sends no synchronisation event after it.
struct FailedWriteCase {
    const char *name;
    // Opens the descriptor: -1 for none at all; sets *why when it cannot be made here.
    std::function<int(std::string *why)> open;
};

const FailedWriteCase kFailedWriteCases[] = {
    {"NoDevice", [](std::string *) { return -1; }},
    // The reader is gone: the write fails with EPIPE (SIGPIPE ignored).
    {"DeadPipe",
     [](std::string *why) {
         int ends[2];
         if (pipe2(ends, O_CLOEXEC) != 0) {
             *why = std::string("pipe2: ") + strerror(errno);
             return -1;
         }
         close(ends[0]);
         return ends[1];
     }},
    // Every write fails with ENOSPC.
    {"FullDevice",
     [](std::string *why) {
         int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
         if (full < 0)
             *why = std::string("/dev/full cannot be opened: ") + strerror(errno);
         return full;
     }},
};

class FailedWriteTest : public testing::TestWithParam<FailedWriteCase> {};

TEST_P(FailedWriteTest, EveryReportLogs138) {
    std::string why;
    int fd = GetParam().open(&why);
    if (!why.empty())
        GTEST_SKIP() << why;
    signal(SIGPIPE, SIG_IGN);
    s_ukeyFd = fd;
    std::string out = testsupport::CaptureStdout([] {
        pk_report_abs(EV_ABS, ABS_X, 1);
        pk_report_abs(EV_ABS, ABS_Y, -1);
    });
    s_ukeyFd = -1;
    if (fd >= 0)
        close(fd);
    signal(SIGPIPE, SIG_DFL);
    EXPECT_EQ(out, "pk_report_abs:138\npk_report_abs:138\n");
}

INSTANTIATE_TEST_SUITE_P(Descriptors, FailedWriteTest, testing::ValuesIn(kFailedWriteCases),
                         testsupport::kCaseName);

TEST_F(ReportAbsTest, FailedSyncWriteLogs148AfterTheValueEvent) {
    // Leave room for exactly one event: a one-page pipe filled up to one record short.
    // A short write merges into the pipe's last page; the second then finds no room.
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    int capacity = fcntl(ends[1], F_GETPIPE_SZ);
    if (capacity <= 0)
        GTEST_SKIP() << "F_GETPIPE_SZ is not available here: " << strerror(errno);
    std::string filler(static_cast<size_t>(capacity) - sizeof(input_event), 'x');
    ASSERT_EQ(write(ends[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));

    EXPECT_EQ(testsupport::CaptureStdout([] { pk_report_abs(EV_ABS, ABS_Y, 99); }),
              "pk_report_abs:148\n");

    std::string bytes = testsupport::ReadAvailable(ends[0]);
    ASSERT_EQ(bytes.size(), static_cast<size_t>(capacity));
    input_event value;
    memcpy(&value, bytes.data() + filler.size(), sizeof value);
    EXPECT_EQ(value.type, EV_ABS);
    EXPECT_EQ(value.code, ABS_Y);
    EXPECT_EQ(value.value, 99);
}

// pk_create_ukey in a child with its own /dev, holding only what the case places at
// /dev/uinput. The child prints the module's lines, then those of one report.
ChildResult CreateWithUinput(
    const std::function<std::string()> &placeUinput,
    const std::function<bool()> &checkAfter = [] { return true; }) {
    return testsupport::RunChildInNamespaces(testsupport::kPrivateMounts, [&] {
        std::string why = placeUinput();
        if (!why.empty())
            testsupport::SkipInChild(why);
        pk_create_ukey();
        bool ok = checkAfter();
        pk_report_abs(EV_ABS, ABS_X, 1);
        return ok ? 0 : 1;
    });
}

#define EXPECT_CHILD(result, expectedOut)                                                          \
    do {                                                                                           \
        SKIP_IF_CHILD_SKIPPED(result);                                                             \
        EXPECT_EQ((result).exit_status, 0) << (result).err;                                        \
        EXPECT_EQ((result).out, expectedOut);                                                      \
    } while (0)

TEST(CreateUkey, MissingDeviceLogs40AndEveryReportThen138) {
    ChildResult result = CreateWithUinput([] { return testsupport::MountTmpfs("/dev"); },
                                          [] {
                                              if (s_ukeyFd < 0)
                                                  return true;
                                              fprintf(stderr, "descriptor kept\n");
                                              return false;
                                          });
    EXPECT_CHILD(result, "pk_create_ukey:40\npk_report_abs:138\n");
}

TEST(CreateUkey, FailedDescriptionWriteLogs70AndKeepsTheDescriptor) {
    // /dev/full at /dev/uinput accepts the open and the requests' failures, and fails
    // every write.
    ChildResult result = CreateWithUinput(
        [] {
            int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
            if (full < 0)
                return std::string("/dev/full cannot be opened: ") + strerror(errno);
            std::string why = testsupport::MountTmpfs("/dev");
            if (why.empty())
                why = testsupport::BindFdOver(full, "/dev/uinput");
            close(full);
            return why;
        },
        [] {
            if (s_ukeyFd >= 0 && fcntl(s_ukeyFd, F_GETFD) != -1)
                return true;
            fprintf(stderr, "descriptor not kept open\n");
            return false;
        });
    EXPECT_CHILD(result, "pk_create_ukey:70\npk_report_abs:138\n");
}

TEST(CreateUkey, FailedCreateLogs76AndForgetsTheDescriptor) {
    // A regular file takes the description record, then refuses UI_DEV_CREATE.
    std::string dir = testsupport::MakeTempDir("pad_bridge_uinput");
    ASSERT_NE(dir, "");
    std::string recordPath = dir + "/record";
    ASSERT_EQ(testsupport::WriteFile(recordPath, ""), "");

    ChildResult result = testsupport::RunChildInNamespaces(testsupport::kPrivateMounts, [&] {
        std::string why = testsupport::MountTmpfs("/dev");
        if (why.empty())
            why = testsupport::BindOver(recordPath, "/dev/uinput");
        if (!why.empty())
            testsupport::SkipInChild(why);
        pk_create_ukey();
        if (s_ukeyFd >= 0) {
            fprintf(stderr, "descriptor still held\n");
            return 1;
        }
        // The next file opened takes the freed descriptor number; reports must not
        // write into it.
        FILE *next = tmpfile();
        pk_report_abs(EV_ABS, ABS_X, 1);
        fflush(stdout);
        struct stat written {};
        if (next == nullptr || fstat(fileno(next), &written) != 0 || written.st_size != 0) {
            fprintf(stderr, "report went into the next file opened\n");
            return 1;
        }
        return 0;
    });
    std::string record = testsupport::ReadWholeFile(recordPath);
    testsupport::RemoveTree(dir);
    EXPECT_CHILD(result, "pk_create_ukey:76\npk_report_abs:138\n");

    ASSERT_EQ(record.size(), sizeof(uinput_user_dev));
    uinput_user_dev expected;
    memset(&expected, 0, sizeof expected);
    strcpy(expected.name, "uinput-gikey");
    expected.id.bustype = BUS_VIRTUAL;
    expected.id.version = 1;
    expected.absmin[ABS_X] = expected.absmin[ABS_Y] = -255;
    expected.absmax[ABS_X] = expected.absmax[ABS_Y] = 255;
    EXPECT_EQ(memcmp(record.data(), &expected, sizeof expected), 0);
}

} // namespace
