#include "uinput_device.h"

#include "test_support.h"

#include <climits>
#include <csignal>
#include <gtest/gtest.h>
#include <linux/uinput.h>
#include <sys/sysmacros.h>
#include <sys/time.h>

namespace {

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
        auto reports = ParseReports(DrainPipe(ends[0]), &malformed);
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
        testing::internal::CaptureStdout();
        pk_report_abs(EV_ABS, ABS_X, c.value);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.value;
        EXPECT_EQ(Reports(), (std::vector<AxisEvent>{{ABS_X, c.sent}})) << c.value;
    }
}

TEST_F(ReportAbsTest, WritesTheValueEventThenItsOwnSyncEventByteForByte) {
    timeval before{}, after{};
    gettimeofday(&before, nullptr);
    pk_report_abs(EV_ABS, ABS_Y, -10);
    gettimeofday(&after, nullptr);

    std::string bytes = DrainPipe(ends[0]);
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

TEST_F(ReportAbsTest, FailedValueWriteLogs138AndSendsNoSyncEvent) {
    close(ends[0]);
    ends[0] = -1;
    signal(SIGPIPE, SIG_IGN); // the reader is gone: the write fails with EPIPE
    testing::internal::CaptureStdout();
    pk_report_abs(EV_ABS, ABS_X, 12);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "pk_report_abs:138\n");
    signal(SIGPIPE, SIG_DFL);
}

TEST(ReportAbs, NoDeviceLogs138ForEveryReport) {
    s_ukeyFd = -1;
    testing::internal::CaptureStdout();
    pk_report_abs(EV_ABS, ABS_X, 1);
    pk_report_abs(EV_ABS, ABS_Y, -1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "pk_report_abs:138\npk_report_abs:138\n");
}

TEST(ReportAbs, FullDeviceLogs138) {
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    if (full < 0)
        GTEST_SKIP() << "/dev/full cannot be opened: " << strerror(errno);
    s_ukeyFd = full;
    testing::internal::CaptureStdout();
    pk_report_abs(EV_ABS, ABS_X, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "pk_report_abs:138\n");
    s_ukeyFd = -1;
    close(full);
}

TEST_F(ReportAbsTest, FailedSyncWriteLogs148AfterTheValueEvent) {
    // Leave room for exactly one event: a one-page pipe filled up to one record short.
    // A short write merges into the pipe's last page; the second then finds no room.
    fcntl(ends[1], F_SETPIPE_SZ, 4096);
    int capacity = fcntl(ends[1], F_GETPIPE_SZ);
    if (capacity <= 0)
        GTEST_SKIP() << "F_GETPIPE_SZ is not available here: " << strerror(errno);
    std::string filler(static_cast<size_t>(capacity) - sizeof(input_event), 'x');
    ASSERT_EQ(write(ends[1], filler.data(), filler.size()), static_cast<ssize_t>(filler.size()));

    testing::internal::CaptureStdout();
    pk_report_abs(EV_ABS, ABS_Y, 99);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "pk_report_abs:148\n");

    std::string bytes = DrainPipe(ends[0]);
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
    const std::function<bool()> &placeUinput,
    const std::function<bool()> &checkAfter = [] { return true; }) {
    return RunInChild([&] {
        if (!EnterPrivateMounts() || !CoverDev() || !placeUinput())
            return kChildSkip;
        pk_create_ukey();
        bool ok = checkAfter();
        pk_report_abs(EV_ABS, ABS_X, 1);
        return ok ? 0 : 1;
    });
}

#define EXPECT_CHILD(result, expectedOut)                                                          \
    do {                                                                                           \
        if ((result).exitCode == kChildSkip)                                                       \
            GTEST_SKIP() << (result).err;                                                          \
        EXPECT_EQ((result).exitCode, 0) << (result).err;                                           \
        EXPECT_EQ((result).out, expectedOut);                                                      \
    } while (0)

TEST(CreateUkey, MissingDeviceLogs40AndEveryReportThen138) {
    ChildResult result = CreateWithUinput([] { return true; },
                                          [] {
                                              if (s_ukeyFd < 0)
                                                  return true;
                                              fprintf(stderr, "descriptor kept\n");
                                              return false;
                                          });
    EXPECT_CHILD(result, "pk_create_ukey:40\npk_report_abs:138\n");
}

TEST(CreateUkey, FailedDescriptionWriteLogs70AndKeepsTheDescriptor) {
    // /dev/full accepts the open and the requests' failures, and fails every write.
    ChildResult result = CreateWithUinput(
        [] {
            if (mknod("/dev/uinput", S_IFCHR | 0666, makedev(1, 7)) == 0)
                return true;
            fprintf(stderr, "mknod /dev/uinput as /dev/full: %s\n", strerror(errno));
            return false;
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
    char recordPath[] = "/tmp/pad_bridge_uinput_XXXXXX";
    int recordFd = mkstemp(recordPath);
    ASSERT_GE(recordFd, 0);
    close(recordFd);

    ChildResult result = RunInChild([&] {
        if (!EnterPrivateMounts() || !CoverDev() || !BindOver(recordPath, "/dev/uinput"))
            return kChildSkip;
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
        if (next == nullptr || ReadWholeFile(next).size() != 0) {
            fprintf(stderr, "report went into the next file opened\n");
            return 1;
        }
        return 0;
    });
    EXPECT_CHILD(result, "pk_create_ukey:76\npk_report_abs:138\n");

    FILE *file = fopen(recordPath, "rb");
    ASSERT_NE(file, nullptr);
    std::string record = ReadWholeFile(file);
    fclose(file);
    unlink(recordPath);
    if (result.exitCode == kChildSkip)
        return;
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
