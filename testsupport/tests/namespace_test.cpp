// Private namespaces, as root and without root (through a user namespace), and the mount
// helpers. Each case works in a child, so nothing reaches the machine.
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/ipc.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testsupport {
namespace {

constexpr key_t kProbeKey = 0x53505254;

// A temporary directory for the duration of one test.
class NamespaceTest : public testing::Test {
  protected:
    void SetUp() override {
        work_ = MakeTempDir("testsupport_ns");
        ASSERT_NE(work_, "") << strerror(errno);
        // Open to the unprivileged child as well (see AsUnprivileged).
        ASSERT_EQ(chmod(work_.c_str(), 0777), 0) << strerror(errno);
    }
    void TearDown() override { RemoveTree(work_); }
    std::string work_;
};

// The namespaces as an unprivileged user gets them: as root the child first becomes
// nobody, so that the user-namespace path is taken in every run.
int AsUnprivileged(int namespaces, const std::function<int()> &body) {
    if (UserModeEmulation()) {
        SkipInChild("under qemu-user a process cannot enter a user namespace (the emulator "
                    "runs threads of its own); the host trees run this");
    }
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
        SkipInChild(std::string("cannot become nobody: ") + strerror(errno));
    }
    // Changing the user made the process undumpable, which hides its /proc/self files.
    prctl(PR_SET_DUMPABLE, 1);
    const std::string why = EnterPrivateNamespaces(namespaces);
    if (!why.empty()) {
        SkipInChild(why);
    }
    return body();
}

// Writes, in the private namespaces, a SysV segment under a fixed key and a file on a
// tmpfs over work; neither may be visible outside.
int MakeSegmentAndTmpfsFile(const std::string &work) {
    if (geteuid() != 0) {
        fprintf(stderr, "euid %d after entering, not 0\n", static_cast<int>(geteuid()));
        return 1;
    }
    if (shmget(kProbeKey, 64, IPC_CREAT | IPC_EXCL | 0600) < 0) {
        fprintf(stderr, "shmget: %s\n", strerror(errno));
        return 2;
    }
    const std::string why = MountTmpfs(work);
    if (!why.empty()) {
        fprintf(stderr, "%s\n", why.c_str());
        return 3;
    }
    return WriteFile(work + "/inside", "x").empty() ? 0 : 4;
}

void ExpectNothingLeaked(const std::string &work) {
    EXPECT_EQ(shmget(kProbeKey, 0, 0), -1) << "the segment is visible outside";
    EXPECT_NE(access((work + "/inside").c_str(), F_OK), 0) << "the tmpfs is visible outside";
}

TEST_F(NamespaceTest, MountsAndIpcStayInsideTheChild) {
    const ChildResult result = RunChildInNamespaces(kPrivateMounts | kPrivateIpc,
                                                    [&] { return MakeSegmentAndTmpfsFile(work_); });
    SKIP_IF_CHILD_SKIPPED(result);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    ExpectNothingLeaked(work_);
}

TEST_F(NamespaceTest, MountsAndIpcStayInsideTheChildWithoutRoot) {
    const ChildResult result = RunChild([&] {
        return AsUnprivileged(kPrivateMounts | kPrivateIpc,
                              [&] { return MakeSegmentAndTmpfsFile(work_); });
    });
    SKIP_IF_CHILD_SKIPPED(result);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    ExpectNothingLeaked(work_);
}

// A tmpfs over /dev hides the machine's devices; what is bound there is the test's file,
// reached by path and by the bound descriptor alike.
TEST_F(NamespaceTest, BindsAFileAndADescriptorIntoAnEmptyDev) {
    ASSERT_EQ(WriteFile(work_ + "/source", "bound file"), "");
    const std::string fd_file = work_ + "/by_fd";
    ASSERT_EQ(WriteFile(fd_file, "", 0666), "");
    const ChildResult result = RunChildInNamespaces(kPrivateMounts, [&] {
        const int fd = open(fd_file.c_str(), O_RDWR | O_CLOEXEC);
        std::string why = fd < 0 ? "cannot open " + fd_file : MountTmpfs("/dev");
        if (why.empty() && access("/dev/null", F_OK) == 0) {
            why = "/dev/null still there";
        }
        if (why.empty()) {
            why = BindOver(work_ + "/source", "/dev/plain");
        }
        if (why.empty()) {
            why = BindFdOver(fd, "/dev/ttyS0");
        }
        const int by_path = why.empty() ? open("/dev/ttyS0", O_WRONLY | O_CLOEXEC) : -1;
        if (by_path >= 0 && write(by_path, "written by path", 15) != 15) {
            why = "cannot write /dev/ttyS0";
        }
        printf("%s|%s|%s", why.c_str(), ReadWholeFile("/dev/plain").c_str(),
               ReadWholeFile("/proc/self/fd/" + std::to_string(fd)).c_str());
        return 0;
    });
    SKIP_IF_CHILD_SKIPPED(result);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "|bound file|written by path");
    EXPECT_EQ(ReadWholeFile(fd_file), "written by path");
}

TEST_F(NamespaceTest, BindOverCreatesADirectoryForADirectory) {
    ASSERT_EQ(mkdir((work_ + "/tree").c_str(), 0755), 0);
    ASSERT_EQ(WriteFile(work_ + "/tree/leaf", "leaf"), "");
    const ChildResult result = RunChildInNamespaces(kPrivateMounts, [&] {
        const std::string why = BindOver(work_ + "/tree", work_ + "/copy");
        printf("%s|%s", why.c_str(), ReadWholeFile(work_ + "/copy/leaf").c_str());
        return 0;
    });
    SKIP_IF_CHILD_SKIPPED(result);
    EXPECT_EQ(result.out, "|leaf") << result.err;
}

TEST_F(NamespaceTest, MountHelpersGiveTheReasonTheyFailed) {
    const ChildResult result = RunChildInNamespaces(kPrivateMounts, [&] {
        printf("%s\n%s\n", BindOver(work_ + "/missing", work_ + "/target").c_str(),
               MountTmpfs(work_ + "/missing").c_str());
        return 0;
    });
    SKIP_IF_CHILD_SKIPPED(result);
    EXPECT_EQ(result.out, "cannot bind " + work_ + "/missing: No such file or directory\n" +
                              "cannot mount a tmpfs over " + work_ +
                              "/missing: No such file or directory\n");
}

} // namespace
} // namespace testsupport
