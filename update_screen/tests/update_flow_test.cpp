// The update flow in-process: the progress reader on real files and on files of every
// other kind, the removal of what an earlier run left, and the drawing on a real SDL
// screen (dummy video driver) compared pixel for pixel with the pictures.
#include "attack_support.h"
#include "test_support.h"
#include "update_flow.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct ProgressCase {
    const char *name;
    bool file_exists;
    std::string content;
    int32_t expected;
};

// Cases are shown by their names in test output.
void PrintTo(const ProgressCase &c, std::ostream *out) {
    *out << c.name;
}

const ProgressCase kProgressCases[] = {
    {"Missing", false, "", 0},
    {"Empty", true, "", 0},
    {"SpacesNumberNewline", true, "  42\n", 42},
    {"PercentSign", true, "57%", 57},
    {"Letters", true, "abc", 0},
    {"LettersBeforeDigits", true, "x42", 0},
    {"PlusSign", true, "+42", 42},
    {"MinusSign", true, "-5", -5},
    {"SignAlone", true, "- 5", 0},
    {"TextAfterNumber", true, "100 percent done\n", 100},
    {"LongerThan256Bytes", true, "73" + std::string(400, ' ') + "99", 73},
    {"NumberBeyondByte256", true, std::string(290, ' ') + "77", 0},
    {"NumberCutAtByte256", true, std::string(254, ' ') + "12345", 12},
    {"HugePositive", true, "99999999999999999999", INT32_MAX},
    {"HugeNegative", true, "-99999999999999999999", INT32_MIN},
};

// A fresh directory holding the path under test.
class TempDir : public testing::Test {
  protected:
    void SetUp() override {
        dir_ = testsupport::MakeTempDir("update_flow_test");
        ASSERT_FALSE(dir_.empty());
        path_ = dir_ + "/fwupdate_progress";
    }
    void TearDown() override { testsupport::RemoveTree(dir_); }
    std::string dir_;
    std::string path_;
};

class ReadProgress : public TempDir, public testing::WithParamInterface<ProgressCase> {};

TEST_P(ReadProgress, ReadsTheLeadingNumber) {
    const ProgressCase &c = GetParam();
    if (c.file_exists) {
        ASSERT_EQ(testsupport::WriteFile(path_, c.content), "");
    }
    EXPECT_EQ(read_progress_from(path_.c_str()), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Files, ReadProgress, testing::ValuesIn(kProgressCases),
                         testsupport::kCaseName);

// Whatever sits at the progress path, read in a child with a deadline, so that a read
// that waits fails the case instead of stopping the suite. What the node needs to stay
// as it is (a FIFO's writer, a terminal's master) is held open until the read is done.
struct NodeCase {
    const char *name;
    // Makes the node at path; "" or why it could not. Descriptors to hold go to held.
    std::string (*make)(const std::string &path, std::vector<int> &held);
    int32_t expected;
};

std::string reason(const std::string &what) {
    return what + ": " + strerror(errno);
}

std::string make_fifo(const std::string &path, std::vector<int> &) {
    return mkfifo(path.c_str(), 0644) == 0 ? "" : reason("mkfifo");
}

std::string make_fifo_with_digits(const std::string &path, std::vector<int> &held) {
    // A writer that has written digits and stays: a blocking read would take them and
    // wait for more.
    if (mkfifo(path.c_str(), 0644) != 0) {
        return reason("mkfifo");
    }
    const int writer = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (writer < 0) {
        return reason("open the FIFO");
    }
    held.push_back(writer);
    return write(writer, "42\n", 3) == 3 ? "" : reason("write the FIFO");
}

std::string make_directory(const std::string &path, std::vector<int> &) {
    if (mkdir(path.c_str(), 0755) != 0) {
        return reason("mkdir");
    }
    return testsupport::WriteFile(path + "/42", "42\n");
}

std::string make_socket(const std::string &path, std::vector<int> &held) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) {
        return "socket path too long: " + path;
    }
    strcpy(address.sun_path, path.c_str());
    const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        return reason("socket");
    }
    held.push_back(listener);
    if (bind(listener, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
        return reason("bind");
    }
    return listen(listener, 1) == 0 ? "" : reason("listen");
}

std::string make_terminal_with_a_line(const std::string &path, std::vector<int> &held) {
    // A character device with a line waiting: read through stdio it gives the line
    // and then waits for the rest of the 256 bytes.
    testsupport::Pty pty;
    const std::string why = testsupport::OpenPty(&pty);
    if (!why.empty()) {
        return why;
    }
    held.push_back(pty.master);
    held.push_back(pty.slave);
    if (write(pty.master, "42\n", 3) != 3) {
        return reason("write the terminal");
    }
    return symlink(pty.slave_path.c_str(), path.c_str()) == 0 ? "" : reason("symlink");
}

// A link at path to what is at path.target, which the test watches: reading through the
// link would open it.
std::string link_to_target(const std::string &path) {
    const std::string target = path + ".target";
    return symlink(target.c_str(), path.c_str()) == 0 ? "" : reason("symlink");
}

std::string make_link_to_fifo(const std::string &path, std::vector<int> &held) {
    const std::string why = make_fifo(path + ".target", held);
    return why.empty() ? link_to_target(path) : why;
}

std::string make_link_to_file(const std::string &path, std::vector<int> &) {
    const std::string why = testsupport::WriteFile(path + ".target", "42\n");
    return why.empty() ? link_to_target(path) : why;
}

// Another user's file that only root may read: root must not show its first line.
std::string make_link_to_private_file(const std::string &path, std::vector<int> &) {
    const std::string why = testsupport::WriteFile(path + ".target", "73\n", 0600);
    return why.empty() ? link_to_target(path) : why;
}

// A character device (the null device's numbers): its open alone may act, as opening
// /dev/watchdog arms it.
std::string make_link_to_device(const std::string &path, std::vector<int> &) {
    if (mknod((path + ".target").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
        return reason("mknod");
    }
    return link_to_target(path);
}

std::string make_regular_file(const std::string &path, std::vector<int> &) {
    return testsupport::WriteFile(path, "42\n");
}

// A file of the program's user that anyone may write: what it holds may be anyone's.
std::string make_file_others_may_write(const std::string &path, std::vector<int> &) {
    return testsupport::WriteFile(path, "42\n", 0666);
}

std::string make_file_group_may_write(const std::string &path, std::vector<int> &) {
    return testsupport::WriteFile(path, "42\n", 0664);
}

// A second name of a file (not named .target, whose opens the test watches).
std::string make_second_name(const std::string &path, std::vector<int> &) {
    const std::string why = testsupport::WriteFile(path + ".first", "42\n");
    return why.empty() && link((path + ".first").c_str(), path.c_str()) != 0 ? reason("link") : why;
}

std::string make_file_of_another_user(const std::string &path, std::vector<int> &) {
    const std::string why = testsupport::WriteFile(path, "42\n");
    const uid_t other = attack::OtherUid();
    return why.empty() && chown(path.c_str(), other, other) != 0 ? reason("chown") : why;
}

void PrintTo(const NodeCase &c, std::ostream *out) {
    *out << c.name;
}

const NodeCase kNodeCases[] = {
    {"FifoWithoutWriter", make_fifo, 0},
    {"FifoWithDigitsAndAWriter", make_fifo_with_digits, 0},
    {"Directory", make_directory, 0},
    {"Socket", make_socket, 0},
    {"TerminalWithALine", make_terminal_with_a_line, 0},
    {"LinkToFifo", make_link_to_fifo, 0},
    {"LinkToRegularFile", make_link_to_file, 0},
    {"LinkToPrivateFile", make_link_to_private_file, 0},
    {"LinkToDevice", make_link_to_device, 0},
    {"RegularFile", make_regular_file, 42},
    {"FileOthersMayWrite", make_file_others_may_write, 0},
    {"FileTheGroupMayWrite", make_file_group_may_write, 0},
    {"SecondNameOfAFile", make_second_name, 0},
    {"FileOfAnotherUser", make_file_of_another_user, 0},
};

class ReadProgressNode : public TempDir, public testing::WithParamInterface<NodeCase> {};

// Opens of what a link leads to, watched with inotify: a link must not even be opened.
int watch_opens(const std::string &target) {
    const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (watcher >= 0 && inotify_add_watch(watcher, target.c_str(), IN_OPEN) < 0) {
        close(watcher);
        return -1;
    }
    return watcher;
}

TEST_P(ReadProgressNode, ReadsOnlyARegularFileAndNeverWaits) {
    const NodeCase &c = GetParam();
    std::vector<int> held;
    const std::string why = c.make(path_, held);
    if (!why.empty()) {
        for (int fd : held) {
            close(fd);
        }
        GTEST_SKIP() << "cannot make the node here: " << why;
    }
    struct stat target {};
    const bool linked = lstat((path_ + ".target").c_str(), &target) == 0;
    const int watcher = linked ? watch_opens(path_ + ".target") : -1;
    ASSERT_TRUE(!linked || watcher >= 0) << reason("inotify");
    const std::string path = path_;
    const testsupport::ChildResult run = testsupport::RunChild(
        [&path] {
            printf("%d", static_cast<int>(read_progress_from(path.c_str())));
            return 0;
        },
        10000);
    for (int fd : held) {
        close(fd);
    }
    EXPECT_FALSE(run.timed_out) << "the read waited";
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, std::to_string(c.expected));
    if (watcher >= 0) {
        inotify_event event{};
        EXPECT_LT(read(watcher, &event, sizeof event), 0) << "what the link leads to was opened";
        close(watcher);
    }
}

INSTANTIATE_TEST_SUITE_P(Nodes, ReadProgressNode, testing::ValuesIn(kNodeCases),
                         testsupport::kCaseName);

// read_progress itself reads the fixed path, so it is tested in a private /tmp.
TEST(ReadProgressFixedPath, ReadsTmpFwupdateProgress) {
    const testsupport::ChildResult run =
        testsupport::RunChildInNamespaces(testsupport::kPrivateMounts, [] {
            const std::string why = testsupport::MountTmpfs("/tmp");
            if (!why.empty()) {
                testsupport::SkipInChild(why);
            }
            printf("%d ", static_cast<int>(read_progress()));
            if (!testsupport::WriteFile(kProgressPath, "  42\n").empty()) {
                return 1;
            }
            printf("%d", static_cast<int>(read_progress()));
            return 0;
        });
    SKIP_IF_CHILD_SKIPPED(run);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "0 42");
}

using DoneMarker = TempDir;

// What an earlier run may have left at the done marker's or the progress file's path,
// each removed with everything below it. A link is removed, never followed.
struct LeftoverCase {
    const char *name;
    const char *shell; // makes the leftover at $P, and anything outside it below $O
};

void PrintTo(const LeftoverCase &c, std::ostream *out) {
    *out << c.name;
}

const LeftoverCase kLeftoverCases[] = {
    {"Nothing", ":"},
    {"RegularFile", "echo 77 >\"$P\""},
    {"EmptyDirectory", "mkdir \"$P\""},
    {"DirectoryTree", "mkdir -p \"$P/a/b\" \"$P/c\" && echo 1 >\"$P/a/b/f\" && "
                      "echo 2 >\"$P/g\" && mkfifo \"$P/c/fifo\""},
    {"DirectoryWithALinkOut", "mkdir \"$P\" && ln -s \"$O\" \"$P/out\""},
    {"LinkToADirectory", "ln -s \"$O\" \"$P\""},
    {"DanglingLink", "ln -s \"$O/none\" \"$P\""},
    {"Fifo", "mkfifo \"$P\""},
};

class RemoveLeftover : public TempDir, public testing::WithParamInterface<LeftoverCase> {};

TEST_P(RemoveLeftover, LeavesNothingAndTouchesNothingOutside) {
    const LeftoverCase &c = GetParam();
    const std::string outside = dir_ + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(testsupport::WriteFile(outside + "/kept", "kept"), "");
    const testsupport::ChildResult made = testsupport::RunCommand(
        {"/bin/sh", "-c", c.shell}, {.env = {"P=" + path_, "O=" + outside}});
    ASSERT_EQ(made.exit_status, 0) << made.err;

    const Leftover left = remove_leftover(path_.c_str());
    EXPECT_FALSE(left.present);
    struct stat status {};
    EXPECT_NE(lstat(path_.c_str(), &status), 0) << "something is still there";
    EXPECT_EQ(testsupport::ReadWholeFile(outside + "/kept"), "kept");
    EXPECT_FALSE(done_marker_present(path_.c_str(), left));
}

INSTANTIATE_TEST_SUITE_P(Kinds, RemoveLeftover, testing::ValuesIn(kLeftoverCases),
                         testsupport::kCaseName);

// Names in dir, sorted.
std::string listing(const std::string &dir) {
    return testsupport::RunCommand({"/bin/ls", "-A", dir}).out;
}

// The same leftovers, the path taken at once by the update's own file: what was there is
// gone, nothing outside it is touched, and the file is empty, of this user, writable by no
// one else and last modified at the epoch. It is neither a marker nor a progress value yet.
TEST_P(RemoveLeftover, HeldFileTakesItsPlace) {
    const LeftoverCase &c = GetParam();
    const std::string outside = dir_ + "/outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    ASSERT_EQ(testsupport::WriteFile(outside + "/kept", "kept"), "");
    const testsupport::ChildResult made = testsupport::RunCommand(
        {"/bin/sh", "-c", c.shell}, {.env = {"P=" + path_, "O=" + outside}});
    ASSERT_EQ(made.exit_status, 0) << made.err;

    const HeldFile held = hold_file(path_.c_str());
    ASSERT_GE(held.fd, 0);
    struct stat status {};
    ASSERT_EQ(lstat(path_.c_str(), &status), 0);
    EXPECT_TRUE(is_held(held, status));
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_size, 0);
    EXPECT_EQ(status.st_uid, geteuid());
    EXPECT_EQ(status.st_mode & 022, 0u);
    EXPECT_EQ(status.st_mtim.tv_sec, 0);
    EXPECT_EQ(listing(dir_), "fwupdate_progress\noutside\n");
    EXPECT_EQ(testsupport::ReadWholeFile(outside + "/kept"), "kept");
    EXPECT_FALSE(done_marker_present(path_.c_str(), Leftover{}, held));
    EXPECT_EQ(read_progress_from(path_.c_str(), held), 0);
    close(held.fd);
}

// A file system mounted at the path itself cannot be moved: the path is not held, one line
// says so, what is mounted stays whole and no file of the update's is left beside it.
TEST_F(TempDir, AMountAtThePathIsNotHeld) {
    const std::string path = path_;
    const testsupport::ChildResult run =
        testsupport::RunChildInNamespaces(testsupport::kPrivateMounts, [&path] {
            std::string why =
                mkdir(path.c_str(), 0755) == 0 ? testsupport::MountTmpfs(path) : reason("mkdir");
            if (why.empty()) {
                why = testsupport::WriteFile(path + "/inside", "inside");
            }
            if (!why.empty()) {
                testsupport::SkipInChild(why);
            }
            const HeldFile held = hold_file(path.c_str());
            printf("fd=%d inside=%s", held.fd,
                   testsupport::ReadWholeFile(path + "/inside").c_str());
            return 0;
        });
    SKIP_IF_CHILD_SKIPPED(run);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out, "fd=-1 inside=inside");
    const std::vector<std::string> lines = testsupport::SplitLines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].rfind("cannot hold " + path + ": ", 0), 0u) << lines[0];
    EXPECT_EQ(listing(dir_), "fwupdate_progress\n");
}

// A leftover holding a mount: another file system, or a folder of the same one bound there,
// below it, or a file system mounted at its path itself. No mount is entered and what it
// holds stays; the path is freed unless the mount is at the path, and what stays there
// never counts as the done marker. One line on standard error says what stays.
struct MountCase {
    const char *name;
    const char *mount_point; // relative to the leftover, "" for the leftover itself
    bool bind_same_file_system;
    bool path_freed;
    const char *line; // how the line on standard error starts
};

void PrintTo(const MountCase &c, std::ostream *out) {
    *out << c.name;
}

const MountCase kMountCases[] = {
    {"OtherFileSystemBelow", "/mounted", false, true, "not all of "},
    {"SameFileSystemBindBelow", "/sub/bound", true, true, "not all of "},
    {"MountedAtThePath", "", false, false, "cannot free "},
};

class MountInLeftover : public TempDir, public testing::WithParamInterface<MountCase> {};

TEST_P(MountInLeftover, StaysWholeAndNeverCounts) {
    const MountCase &c = GetParam();
    const std::string path = path_;
    const std::string mount_point = path + c.mount_point;
    const std::string bound = dir_ + "/bound";
    const testsupport::ChildResult run =
        testsupport::RunChildInNamespaces(testsupport::kPrivateMounts, [&] {
            const testsupport::ChildResult made = testsupport::RunCommand(
                {"/bin/mkdir", "-p", mount_point, path + "/sub/other", bound});
            if (made.exit_status != 0) {
                testsupport::SkipInChild("mkdir: " + made.err);
            }
            const std::string why = c.bind_same_file_system
                                        ? testsupport::BindOver(bound, mount_point)
                                        : testsupport::MountTmpfs(mount_point);
            if (!why.empty()) {
                testsupport::SkipInChild(why);
            }
            const int mounted = open(mount_point.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            if (mounted < 0 || !testsupport::WriteFile(mount_point + "/inside", "inside").empty()) {
                return 1;
            }
            const Leftover left = remove_leftover(path.c_str());
            printf(
                "present=%d counts=%d inside=%s", left.present,
                done_marker_present(path.c_str(), left),
                testsupport::ReadWholeFile("/proc/self/fd/" + std::to_string(mounted) + "/inside")
                    .c_str());
            return 0;
        });
    SKIP_IF_CHILD_SKIPPED(run);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.out,
              std::string("present=") + (c.path_freed ? "0" : "1") + " counts=0 inside=inside");
    const std::vector<std::string> lines = testsupport::SplitLines(run.err);
    ASSERT_EQ(lines.size(), 1u) << run.err;
    EXPECT_EQ(lines[0].rfind(c.line + path, 0), 0u) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Mounts, MountInLeftover, testing::ValuesIn(kMountCases),
                         testsupport::kCaseName);

// Trees deeper than the directories the removal holds open, and deeper than a path can
// name, with a file at every level.
TEST_F(TempDir, RemovesATreeDeeperThanAPathCanName) {
    constexpr int kLevels = 3000; // about 6,000 bytes of path
    ASSERT_EQ(attack::MakeDeepTree(dir_, "fwupdate_progress", kLevels), "");
    const Leftover left = remove_leftover(path_.c_str());
    EXPECT_FALSE(left.present);
    const testsupport::ChildResult listed = testsupport::RunCommand({"/bin/ls", "-A", dir_});
    EXPECT_EQ(listed.out, "") << "left over";
}

// What may stand at the done marker's path, and whether it counts: only a regular file
// with one name, of this program's own user, can be the script's marker.
struct MarkerCase {
    const char *name;
    const char *shell; // makes it at $P (a regular file at $P.target to point at; $U is a
                       // user other than the caller)
    bool counts;
};

void PrintTo(const MarkerCase &c, std::ostream *out) {
    *out << c.name;
}

const MarkerCase kMarkerCases[] = {
    {"EmptyRegularFile", ": >\"$P\"", true},
    {"RegularFileWithText", "echo done >\"$P\"", true},
    {"LinkToARegularFile", "ln -s \"$P.target\" \"$P\"", false},
    {"DanglingLink", "ln -s \"$P.none\" \"$P\"", false},
    {"Directory", "mkdir \"$P\"", false},
    {"Fifo", "mkfifo \"$P\"", false},
    {"SecondNameOfAFile", "ln \"$P.target\" \"$P\"", false},
    {"FileOfAnotherUser", ": >\"$P\" && chown \"$U:$U\" \"$P\"", false},
};

class DoneMarkerKind : public TempDir, public testing::WithParamInterface<MarkerCase> {};

TEST_P(DoneMarkerKind, CountsOnlyWhatTheScriptCouldHaveMade) {
    const MarkerCase &c = GetParam();
    ASSERT_EQ(testsupport::WriteFile(path_ + ".target", ""), "");
    const testsupport::ChildResult made =
        testsupport::RunCommand({"/bin/sh", "-c", c.shell},
                                {.env = {"P=" + path_, "U=" + std::to_string(attack::OtherUid())}});
    if (made.exit_status != 0) {
        GTEST_SKIP() << "cannot make it here: " << made.err;
    }
    EXPECT_EQ(done_marker_present(path_.c_str(), Leftover{}), c.counts);
}

INSTANTIATE_TEST_SUITE_P(Kinds, DoneMarkerKind, testing::ValuesIn(kMarkerCases),
                         testsupport::kCaseName);

TEST_F(DoneMarker, OnlyAnotherObjectThanTheLeftoverCountsAsTheMarker) {
    ASSERT_EQ(testsupport::WriteFile(path_, "old"), "");
    struct stat old_status {};
    ASSERT_EQ(lstat(path_.c_str(), &old_status), 0);
    const Leftover stale{true, old_status.st_dev, old_status.st_ino};

    EXPECT_TRUE(done_marker_present(path_.c_str(), Leftover{}));
    EXPECT_FALSE(done_marker_present(path_.c_str(), stale)) << "the leftover counted";
    // Touched, it is still the same object.
    ASSERT_EQ(utimensat(AT_FDCWD, path_.c_str(), nullptr, 0), 0);
    EXPECT_FALSE(done_marker_present(path_.c_str(), stale));
    // Replaced by a new file (made before the old one goes, so it cannot get its inode).
    ASSERT_EQ(testsupport::WriteFile(path_ + ".new", ""), "");
    ASSERT_EQ(rename((path_ + ".new").c_str(), path_.c_str()), 0);
    EXPECT_TRUE(done_marker_present(path_.c_str(), stale));
    ASSERT_EQ(unlink(path_.c_str()), 0);
    EXPECT_FALSE(done_marker_present(path_.c_str(), stale));
}

// The update's own start-up and polls while another user, uid 1000, works at the progress
// path from before the start until the end, in namespaces of their own (user, mount, IPC,
// PID) with a private sticky /tmp: every value shown is one the script wrote (or 0, for the
// file before its first write), and the script's last value is shown when its marker ends
// the watch.
struct ShownCase {
    const char *name;
    void (*round)(); // one round of the attack, repeated
};

void PrintTo(const ShownCase &c, std::ostream *out) {
    *out << c.name;
}

// Writes "100" into path, made if missing, through no link.
void write_hundred(const char *path) {
    const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
        testsupport::WriteAll(fd, "100\n", 4);
        close(fd);
    }
}

const ShownCase kShownCases[] = {
    {"OwnFileWrittenInALoop", [] { write_hundred(kProgressPath); }},
    {"LinkToOwnFileInALoop",
     [] {
         write_hundred("/tmp/attackers_progress");
         attack::Attempt(symlink("/tmp/attackers_progress", kProgressPath));
     }},
};

class ShownProgress : public TempDir, public testing::WithParamInterface<ShownCase> {};

TEST_P(ShownProgress, IsOnlyWhatTheScriptWrote) {
    const ShownCase &c = GetParam();
    ASSERT_EQ(testsupport::WriteFile(dir_ + "/update_spi_bin.sh",
                                     "#!/bin/sh\n"
                                     "echo 10 >/tmp/fwupdate_progress\n"
                                     "sleep 1\n"
                                     "echo 60 >/tmp/fwupdate_progress\n"
                                     "sleep 1\n"
                                     "touch /tmp/fwupdate_done\n",
                                     0755),
              "");
    const std::string dir = dir_;
    const testsupport::ChildResult run = testsupport::RunChildInNamespaces(
        testsupport::kPrivateMounts,
        [&] {
            std::string why = attack::EnterAttackNamespaces();
            if (why.empty()) {
                why = testsupport::MountTmpfs("/tmp");
            }
            if (why.empty() && (chmod("/tmp", 01777) != 0 || chdir(dir.c_str()) != 0)) {
                why = attack::Reason("sticky /tmp, working folder");
            }
            if (why.empty()) {
                why = attack::StartActorAs(attack::kAttacker, [&c](const auto &ready) {
                    const pid_t update = getppid();
                    ready("");
                    while (attack::ParentStays(update)) {
                        c.round();
                    }
                });
            }
            if (!why.empty()) {
                testsupport::SkipInChild(why);
            }
            setenv("PATH", "/usr/bin:/bin", 1);
            UpdateScreen update;
            start_update(update);
            // Polls as the watch does, each value shown noted; a never-ending watch is cut
            // off after 100 polls (50 s).
            for (int poll = 0; poll < 100; ++poll) {
                usleep(kPollPeriodTicks * kTickMicroseconds);
                const bool done = poll_progress(update);
                printf("%d ", static_cast<int>(update.last_progress));
                if (done) {
                    printf("done");
                    break;
                }
            }
            return 0;
        },
        90000);
    SKIP_IF_CHILD_SKIPPED(run);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    std::vector<std::string> shown;
    std::istringstream words(run.out);
    for (std::string word; words >> word;) {
        shown.push_back(word);
    }
    ASSERT_GE(shown.size(), 2u) << run.out;
    EXPECT_EQ(shown.back(), "done") << "the watch did not end: " << run.out;
    EXPECT_EQ(shown[shown.size() - 2], "60") << "the script's last value: " << run.out;
    for (const std::string &value : shown) {
        EXPECT_TRUE(value == "0" || value == "10" || value == "60" || value == "done")
            << value << " was shown: " << run.out;
    }
}

INSTANTIATE_TEST_SUITE_P(Attacks, ShownProgress, testing::ValuesIn(kShownCases),
                         testsupport::kCaseName);

// What the script (or anyone) may do with the held marker, and whether the marker then
// counts: only a new modification time of the held file, or a new file of this user with one
// name in its place.
struct HeldMarkerCase {
    const char *name;
    const char *shell; // run on the held marker at $P
    bool counts;
};

void PrintTo(const HeldMarkerCase &c, std::ostream *out) {
    *out << c.name;
}

const HeldMarkerCase kHeldMarkerCases[] = {
    {"Untouched", ":", false},
    {"Touched", "touch \"$P\"", true},
    {"EmptiedByARedirection", ": >\"$P\"", true},
    {"Written", "echo done >\"$P\"", true},
    {"ReadAndModeChanged", "cat \"$P\" && chmod 0600 \"$P\"", false},
    {"GivenASecondName", "ln \"$P\" \"$P.second\"", false},
    {"GivenASecondNameAndTouched", "ln \"$P\" \"$P.second\" && touch \"$P\"", true},
    {"ReplacedByANewFile", "rm \"$P\" && touch \"$P\"", true},
    {"ReplacedByADirectory", "rm \"$P\" && mkdir \"$P\"", false},
    {"TouchedAndMovedAway", "touch \"$P\" && mv \"$P\" \"$P.away\"", false},
};

class HeldMarker : public TempDir, public testing::WithParamInterface<HeldMarkerCase> {};

TEST_P(HeldMarker, CountsOnlyANewTimeOrANewFile) {
    const HeldMarkerCase &c = GetParam();
    const HeldFile held = hold_file(path_.c_str());
    ASSERT_GE(held.fd, 0);
    const testsupport::ChildResult made =
        testsupport::RunCommand({"/bin/sh", "-c", c.shell}, {.env = {"P=" + path_}});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    EXPECT_EQ(done_marker_present(path_.c_str(), Leftover{}, held), c.counts);
    close(held.fd);
}

INSTANTIATE_TEST_SUITE_P(Changes, HeldMarker, testing::ValuesIn(kHeldMarkerCases),
                         testsupport::kCaseName);

// The held progress file shows what is written into it, also with a second name that someone
// gave it, until anyone else may write it; a new file of this user renamed into its place
// shows too.
TEST_F(TempDir, HeldProgressFileShowsWhatTheScriptWrites) {
    const HeldFile held = hold_file(path_.c_str());
    ASSERT_GE(held.fd, 0);
    const auto after = [this, &held](const char *shell) {
        const testsupport::ChildResult made =
            testsupport::RunCommand({"/bin/sh", "-c", shell}, {.env = {"P=" + path_}});
        EXPECT_EQ(made.exit_status, 0) << made.err;
        return read_progress_from(path_.c_str(), held);
    };
    EXPECT_EQ(after(":"), 0);
    EXPECT_EQ(after("echo 42 >\"$P\""), 42);
    EXPECT_EQ(after("ln \"$P\" \"$P.second\""), 42);
    EXPECT_EQ(after("chmod 0666 \"$P\""), 0);
    EXPECT_EQ(after("chmod 0644 \"$P\" && echo 57 >\"$P.new\" && mv \"$P.new\" \"$P\""), 57);
    close(held.fd);
}

uint32_t pixel_at(const SDL_Surface *surface, int column, int row) {
    const auto *bytes = static_cast<const unsigned char *>(surface->pixels);
    return reinterpret_cast<const uint32_t *>(bytes + row * surface->pitch)[column];
}

constexpr uint32_t kRgbMask = 0x00FFFFFF;

// One SDL dummy screen and the three pictures for all drawing tests of the process.
class Drawing : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        testsupport::CaptureStdout([] { // the loader's lines
            open_display(update_);
            load_pictures(update_);
        });
    }
    static void TearDownTestSuite() {
        free_pictures(update_);
        SDL_Quit();
    }
    void SetUp() override {
        ASSERT_NE(update_.screen, nullptr) << SDL_GetError();
        ASSERT_NE(update_.background, nullptr);
        ASSERT_NE(update_.done, nullptr);
        ASSERT_NE(update_.bar, nullptr);
        ASSERT_EQ(update_.screen->w, 480);
        ASSERT_EQ(update_.screen->h, 640);
        ASSERT_EQ(update_.screen->format->BytesPerPixel, 4);
        ASSERT_EQ(update_.screen->format->Rmask, 0x00FF0000u);
        ASSERT_EQ(update_.screen->format->Bmask, 0x000000FFu);
        update_.last_progress = -1;
        update_.flips = 0;
        paint_screen(0x00FF00FF);
    }

    static void paint_screen(uint32_t colour) { SDL_FillRect(update_.screen, nullptr, colour); }

    // Counts screen pixels whose colour differs from what the picture at that place
    // holds: the bar picture's rows inside the covered part of the bar frame
    // (panel columns 346 to 377, rows 440 - fill to 439), the background elsewhere.
    static int pixels_off(int fill) {
        SDL_Surface *screen = update_.screen;
        SDL_LockSurface(screen);
        int off = 0;
        const int first_row = 440 - fill;
        for (int row = 0; row < 640; ++row) {
            for (int column = 0; column < 480; ++column) {
                const bool in_bar =
                    column >= 346 && column <= 377 && row >= first_row && row <= 439;
                const uint32_t expected = in_bar
                                              ? pixel_at(update_.bar, column - 346, row - first_row)
                                              : pixel_at(update_.background, column, row);
                off += ((pixel_at(screen, column, row) ^ expected) & kRgbMask) != 0;
            }
        }
        SDL_UnlockSurface(screen);
        return off;
    }

    static int pixels_not(uint32_t colour) {
        SDL_Surface *screen = update_.screen;
        int off = 0;
        for (int row = 0; row < 640; ++row) {
            for (int column = 0; column < 480; ++column) {
                off += ((pixel_at(screen, column, row) ^ colour) & kRgbMask) != 0;
            }
        }
        return off;
    }

    static UpdateScreen update_;
};

UpdateScreen Drawing::update_;

struct FillCase {
    int32_t progress;
    int fill; // bar frame columns covered, landscape X 200 to 199 + fill
};

void PrintTo(const FillCase &c, std::ostream *out) {
    *out << "p " << c.progress << ", fill " << c.fill;
}

class DrawingProgress : public Drawing, public testing::WithParamInterface<FillCase> {};

TEST_P(DrawingProgress, ShowsTheBarPictureOverFillRowsOfTheFrame) {
    const FillCase c = GetParam();
    draw_progress(update_.screen, update_.background, update_.bar, c.progress);
    EXPECT_EQ(pixels_off(c.fill), 0) << "p = " << c.progress;
}

INSTANTIATE_TEST_SUITE_P(Values, DrawingProgress,
                         testing::Values(FillCase{0, 1}, FillCase{1, 2}, FillCase{42, 100},
                                         FillCase{50, 120}, FillCase{99, 237}, FillCase{100, 240},
                                         FillCase{-5, 1}, FillCase{250, 240},
                                         FillCase{INT32_MAX, 240}, FillCase{INT32_MIN, 1}),
                         [](const auto &info) {
                             const int32_t p = info.param.progress;
                             return (p < 0 ? "p_minus" + std::to_string(-int64_t{p})
                                           : "p" + std::to_string(p));
                         });

TEST_F(Drawing, FirstValueDrawsAndFlipsTheSameValueAgainDoesNothing) {
    EXPECT_TRUE(show_progress(update_, 42));
    EXPECT_EQ(update_.flips, 1);
    EXPECT_EQ(pixels_off(100), 0);

    paint_screen(0x00123456);
    EXPECT_FALSE(show_progress(update_, 42));
    EXPECT_EQ(update_.flips, 1);
    EXPECT_EQ(pixels_not(0x00123456), 0) << "the repeated value was drawn";
    EXPECT_EQ(update_.last_progress, 42);
}

TEST_F(Drawing, NoProgressFileAtTheFirstPollDrawsTheSliver) {
    // The starting -1 differs from the 0 a missing file gives.
    EXPECT_TRUE(show_progress(update_, 0));
    EXPECT_EQ(update_.flips, 1);
    EXPECT_EQ(pixels_off(1), 0);
}

TEST_F(Drawing, ValuesThatLookTheSameButDifferAreDrawnAgain) {
    // -5 and 0 look alike, as do 250 and 100; the values read still differ.
    EXPECT_TRUE(show_progress(update_, -5));
    EXPECT_TRUE(show_progress(update_, 0));
    EXPECT_TRUE(show_progress(update_, 250));
    EXPECT_TRUE(show_progress(update_, 100));
    EXPECT_EQ(update_.flips, 4);
    EXPECT_EQ(pixels_off(240), 0);
}

TEST_F(Drawing, CompletionPictureCoversTheScreen) {
    draw_progress(update_.screen, update_.background, update_.bar, 42);
    draw_completion(update_.screen, update_.background, update_.done);
    int off = 0;
    for (int row = 0; row < 640; ++row) {
        for (int column = 0; column < 480; ++column) {
            off += ((pixel_at(update_.screen, column, row) ^ pixel_at(update_.done, column, row)) &
                    kRgbMask) != 0;
        }
    }
    EXPECT_EQ(off, 0);
}

TEST_F(Drawing, MissingPicturesAreSkipped) {
    // Without a bar only the background is drawn; without a completion picture the
    // background stays; without a screen nothing happens at all.
    draw_progress(update_.screen, update_.background, nullptr, 42);
    EXPECT_EQ(pixels_off(0), 0);
    draw_completion(update_.screen, update_.background, nullptr);
    EXPECT_EQ(pixels_off(0), 0);

    paint_screen(0x00123456);
    draw_progress(update_.screen, nullptr, update_.bar, 100);
    EXPECT_EQ(pixels_not(0x00123456), 32 * 240);

    UpdateScreen headless;
    headless.background = update_.background;
    headless.bar = update_.bar;
    EXPECT_TRUE(show_progress(headless, 42));
    EXPECT_EQ(headless.flips, 0);
    draw_completion(nullptr, update_.background, update_.done);
}

} // namespace
