// Output capture at the descriptor level, pseudo-terminals and files.
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport {
namespace {

// Every way a body writes reaches the capture: stdio (flushed or not), the descriptor, and
// a process it starts.
struct WriterCase {
    const char *name;
    void (*write_to)(FILE *stream, int fd);
};

const WriterCase kWriterCases[] = {
    {"BufferedStdio", [](FILE *stream, int) { fprintf(stream, "text"); }},
    {"FlushedStdio",
     [](FILE *stream, int) {
         fprintf(stream, "te");
         fflush(stream);
         fprintf(stream, "xt");
     }},
    {"Descriptor", [](FILE *, int fd) { EXPECT_EQ(write(fd, "text", 4), 4); }},
    {"ChildProcess",
     [](FILE *, int fd) {
         const std::string command = "printf text >&" + std::to_string(fd);
         EXPECT_EQ(system(command.c_str()), 0);
     }},
};

class CaptureTest : public testing::TestWithParam<WriterCase> {};

TEST_P(CaptureTest, StdoutGetsWhatTheBodyWrote) {
    const CapturedOutput both = CaptureOutput([] { GetParam().write_to(stdout, STDOUT_FILENO); });
    EXPECT_EQ(both.out, "text");
    EXPECT_EQ(both.err, "");
}

TEST_P(CaptureTest, StderrGetsWhatTheBodyWrote) {
    const CapturedOutput both = CaptureOutput([] { GetParam().write_to(stderr, STDERR_FILENO); });
    EXPECT_EQ(both.out, "");
    EXPECT_EQ(both.err, "text");
}

INSTANTIATE_TEST_SUITE_P(Writers, CaptureTest, testing::ValuesIn(kWriterCases),
                         testsupport::kCaseName);

// Output written before or after a capture is not in it, and the descriptor is the
// original one again afterwards.
TEST(Capture, EndsWithTheBody) {
    std::string inner;
    const std::string outer = CaptureStdout([&] {
        printf("before;");
        inner = CaptureStdout([] { printf("inside"); });
        printf("after");
    });
    EXPECT_EQ(inner, "inside");
    EXPECT_EQ(outer, "before;after");
}

TEST(Pty, CarriesBytesBothWaysAndClosesOnExec) {
    Pty pty;
    const std::string why = OpenPty(&pty);
    if (!why.empty()) {
        GTEST_SKIP() << "no pseudo-terminal: " << why;
    }
    EXPECT_EQ(pty.slave_path.rfind("/dev/pts/", 0), 0u) << pty.slave_path;
    EXPECT_NE(fcntl(pty.master, F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(fcntl(pty.slave, F_GETFD) & FD_CLOEXEC, 0);
    // Raw bytes, as a serial line carries them.
    struct termios raw {};
    ASSERT_EQ(tcgetattr(pty.slave, &raw), 0);
    cfmakeraw(&raw);
    ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &raw), 0);
    const char frame[] = {'\xa5', 0x11, 0x00, '\x7f', 0x13, 0x0a};
    ASSERT_EQ(write(pty.master, frame, sizeof frame), static_cast<ssize_t>(sizeof frame));
    char got[sizeof frame] = {};
    ASSERT_EQ(read(pty.slave, got, sizeof got), static_cast<ssize_t>(sizeof got));
    EXPECT_EQ(memcmp(got, frame, sizeof frame), 0);
    ASSERT_EQ(write(pty.slave, "ok", 2), 2);
    char back[2] = {};
    ASSERT_EQ(read(pty.master, back, 2), 2);
    EXPECT_EQ(std::string(back, 2), "ok");
    ClosePty(&pty);
    EXPECT_EQ(pty.master, -1);
    EXPECT_EQ(pty.slave, -1);
}

class FileTest : public testing::Test {
  protected:
    void SetUp() override {
        work_ = MakeTempDir("testsupport_files");
        ASSERT_NE(work_, "") << strerror(errno);
    }
    void TearDown() override { RemoveTree(work_); }
    std::string work_;
};

TEST_F(FileTest, WriteThenReadKeepsEveryByteAndTheMode) {
    const std::string bytes("a\0b\nc\xff", 6);
    const std::string path = work_ + "/file";
    ASSERT_EQ(WriteFile(path, "longer content first", 0600), "");
    ASSERT_EQ(WriteFile(path, bytes, 0751), "");
    EXPECT_EQ(ReadWholeFile(path), bytes);
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0751u);
}

TEST_F(FileTest, FailuresGiveTheReasonOrNothing) {
    EXPECT_EQ(WriteFile(work_ + "/no/such/dir", "x"),
              "cannot create " + work_ + "/no/such/dir: No such file or directory");
    EXPECT_EQ(ReadWholeFile(work_ + "/missing"), "");
}

TEST_F(FileTest, ReadAvailableTakesWhatAPipeHoldsWithoutWaiting) {
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
    ASSERT_EQ(write(pipe_fds[1], "waiting", 7), 7);
    EXPECT_EQ(ReadAvailable(pipe_fds[0]), "waiting");
    EXPECT_EQ(ReadAvailable(pipe_fds[0]), "");
    close(pipe_fds[0]);
    close(pipe_fds[1]);
}

TEST_F(FileTest, WriteAllWritesEveryByteAndCloseIfOpenClosesOnce) {
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
    const std::string bytes("a\0b\xff", 4);
    EXPECT_TRUE(WriteAll(pipe_fds[1], bytes.data(), bytes.size()));
    EXPECT_EQ(ReadAvailable(pipe_fds[0]), bytes);
    int write_end = pipe_fds[1];
    CloseIfOpen(&write_end);
    EXPECT_EQ(write_end, -1);
    EXPECT_EQ(fcntl(pipe_fds[1], F_GETFD), -1) << "the descriptor is still open";
    CloseIfOpen(&write_end);
    EXPECT_EQ(write_end, -1);
    EXPECT_FALSE(WriteAll(-1, "x", 1));
    close(pipe_fds[0]);
}

// The tree goes; what a symbolic link in it points to stays.
TEST_F(FileTest, RemoveTreeRemovesTheTreeButNotWhatLinksPointTo) {
    const std::string tree = MakeTempDir("testsupport_tree");
    ASSERT_NE(tree, "");
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(WriteFile(tree + "/sub/file", "x"), "");
    ASSERT_EQ(WriteFile(work_ + "/outside", "kept"), "");
    ASSERT_EQ(symlink(work_.c_str(), (tree + "/sub/link").c_str()), 0);
    RemoveTree(tree);
    EXPECT_NE(access(tree.c_str(), F_OK), 0);
    EXPECT_EQ(ReadWholeFile(work_ + "/outside"), "kept");
}

TEST(SplitLines, DropsTheLineEndsAndKeepsALastLineWithoutOne) {
    EXPECT_EQ(SplitLines("one\n\nthree\nlast"),
              (std::vector<std::string>{"one", "", "three", "last"}));
    EXPECT_EQ(SplitLines("one\n"), std::vector<std::string>{"one"});
    EXPECT_TRUE(SplitLines("").empty());
}

TEST(MakeTempDir, IsOutsideTmpAndEmpty) {
    const char *tmpdir = getenv("TMPDIR");
    const std::string dir = MakeTempDir("testsupport_where");
    ASSERT_NE(dir, "");
    if (tmpdir == nullptr || tmpdir[0] == '\0') {
        EXPECT_EQ(dir.rfind("/var/tmp/testsupport_where.", 0), 0u) << dir;
    }
    struct stat info {};
    EXPECT_EQ(stat(dir.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    RemoveTree(dir);
}

} // namespace
} // namespace testsupport
