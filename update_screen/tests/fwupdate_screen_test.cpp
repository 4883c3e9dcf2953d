// fwupdate_screen as a whole program, each run in its own mount namespace with a
// private /tmp, a stand-in update script in its working directory and recording
// stand-ins for sync and poweroff as the only commands on its PATH. The machine's
// poweroff is covered by the stand-in inside the namespace as well, and the run does
// not start unless the stand-ins are what the shell finds.
#include "attack_support.h"
#include "test_support.h"
#include "update_screen_binary_test_paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using testsupport::ChildResult;

// Every place a poweroff of the machine may be found; those that exist are covered.
const char *const kPoweroffPaths[] = {"/sbin/poweroff", "/usr/sbin/poweroff", "/bin/poweroff",
                                      "/usr/bin/poweroff"};

// A set-up failure that must fail the test rather than skip it.
const std::string kStandInMissing = "stand-in not in place: ";

// A stand-in that appends "<name> <seconds since the epoch>" to calls.log.
std::string recorder(const std::string &work, const char *name, int status) {
    return "#!/bin/sh\necho \"" + std::string(name) + " $(/bin/date +%s.%N)\" >>" + work +
           "/calls.log\nexit " + std::to_string(status) + "\n";
}

struct ProgramRun {
    ChildResult child;
    std::map<std::string, double> first_call; // event name -> time of its first record
    std::vector<std::string> order;           // event names in the order recorded
};

struct RunSetup {
    std::string script_body; // the stand-in update_spi_bin.sh after "#!/bin/sh"
    std::string video_driver = "dummy";
    // Run in the namespace once /tmp is private, before the program: "" or why not.
    std::function<std::string()> before_start;
    int poweroff_status = 0;
    // Run in user, mount, IPC and PID namespaces of its own, in which root and uid 1000 are
    // two real users (skipped where that cannot be had).
    bool attack_namespaces = false;
};

// In the child, once its namespaces are entered: a private /tmp and the stand-in over
// every poweroff of the machine, each checked.
std::string cover_the_machine(const std::string &poweroff) {
    std::string why = testsupport::MountTmpfs("/tmp");
    if (!why.empty()) {
        return why;
    }
    if (chmod("/tmp", 01777) != 0) { // as /tmp is: anyone may add, only owners remove
        return std::string("chmod /tmp: ") + strerror(errno);
    }
    const std::string stand_in = testsupport::ReadWholeFile(poweroff);
    for (const char *path : kPoweroffPaths) {
        if (access(path, F_OK) != 0) {
            continue;
        }
        why = testsupport::BindOver(poweroff, path);
        if (!why.empty()) {
            return kStandInMissing + why;
        }
        if (testsupport::ReadWholeFile(path) != stand_in) {
            return kStandInMissing + path + " is not the stand-in";
        }
    }
    return "";
}

class FwupdateScreen : public testing::Test {
  protected:
    void SetUp() override {
        work_ = testsupport::MakeTempDir("fwupdate_screen_test");
        ASSERT_FALSE(work_.empty());
        if (work_.rfind("/tmp/", 0) == 0) {
            GTEST_SKIP() << "the working folder " << work_
                         << " lies under /tmp, which each run covers with its own";
        }
    }
    void TearDown() override { testsupport::RemoveTree(work_); }

    // Writes the stand-ins; "" or why not.
    std::string write_stand_ins(const RunSetup &setup) {
        const std::string bin = work_ + "/bin";
        if (mkdir(bin.c_str(), 0755) != 0) {
            return std::string("cannot make ") + bin + ": " + strerror(errno);
        }
        if (symlink("/bin/rm", (bin + "/rm").c_str()) != 0) {
            return std::string("cannot link rm: ") + strerror(errno);
        }
        // The program is copied too: the build tree may lie under /tmp.
        const std::pair<std::string, std::string> files[] = {
            {work_ + "/fwupdate_screen", testsupport::ReadWholeFile(kFwupdateScreenPath)},
            {bin + "/sync", recorder(work_, "sync", 0)},
            {bin + "/poweroff", recorder(work_, "poweroff", setup.poweroff_status)},
            {work_ + "/update_spi_bin.sh",
             "#!/bin/sh\nPATH=/usr/bin:/bin\ncd " + work_ + "\n" + setup.script_body},
        };
        for (const auto &[path, content] : files) {
            const std::string why = testsupport::WriteFile(path, content, 0755);
            if (!why.empty()) {
                return why;
            }
        }
        return "";
    }

    // The shell the program's commands go through, with the program's PATH, finds the
    // stand-ins.
    void expect_the_shell_finds_the_stand_ins() {
        const ChildResult found =
            testsupport::RunCommand({"/bin/sh", "-c", "command -v sync; command -v poweroff"},
                                    {.env = {"PATH=" + work_ + "/bin"}, .clear_env = true});
        EXPECT_EQ(found.out, work_ + "/bin/sync\n" + work_ + "/bin/poweroff\n") << found.err;
    }

    // The program's options: the stand-ins first on PATH, a private /tmp, the machine's
    // poweroff covered, then the test's own set-up.
    testsupport::RunOptions options(const RunSetup &setup) {
        return {.env = {"PATH=" + work_ + "/bin", "SDL_VIDEODRIVER=" + setup.video_driver},
                .clear_env = true,
                .namespaces = testsupport::kPrivateMounts,
                .setup =
                    [this, &setup] {
                        const std::string entered =
                            setup.attack_namespaces ? attack::EnterAttackNamespaces() : "";
                        if (!entered.empty()) {
                            return entered;
                        }
                        const std::string covered = cover_the_machine(work_ + "/bin/poweroff");
                        if (!covered.empty() || !setup.before_start) {
                            return covered;
                        }
                        return setup.before_start();
                    },
                .work_dir = work_};
    }

    // The stand-ins written and found; false, with the failure added, when not.
    bool prepare(const RunSetup &setup) {
        const std::string why = write_stand_ins(setup);
        if (!why.empty()) {
            ADD_FAILURE() << why;
            return false;
        }
        expect_the_shell_finds_the_stand_ins();
        return !HasFailure(); // never start the program without its stand-ins
    }

    ProgramRun collect(const testsupport::ChildResult &child) {
        ProgramRun result;
        result.child = child;
        for (const std::string &line : testsupport::SplitLines(calls())) {
            std::istringstream fields(line);
            std::string name;
            double seconds = 0;
            fields >> name >> seconds;
            result.order.push_back(name);
            result.first_call.emplace(name, seconds);
        }
        return result;
    }

    ProgramRun run(const RunSetup &setup) {
        if (!prepare(setup)) {
            return {};
        }
        return collect(testsupport::RunProgram(work_ + "/fwupdate_screen", options(setup)));
    }

    // Waits until calls.log holds a line starting with name; false at the deadline.
    bool wait_for_call(const std::string &name, int deadline_ms) {
        for (int waited = 0; waited < deadline_ms; waited += 20) {
            if (("\n" + calls()).find("\n" + name + " ") != std::string::npos) {
                return true;
            }
            usleep(20000);
        }
        return false;
    }

    std::string work_file(const std::string &name) const {
        return testsupport::ReadWholeFile(work_ + "/" + name);
    }

    std::string calls() const { return testsupport::ReadWholeFile(work_ + "/calls.log"); }

    std::string work_;
};

// Skips when the namespace could not be had here, fails when the stand-ins could not be
// put in place, and fails when the program ran past its deadline.
#define REQUIRE_RAN(result)                                                                        \
    if (testsupport::ChildSkipped((result).child) &&                                               \
        (result).child.err.rfind(kStandInMissing, 0) != 0) {                                       \
        GTEST_SKIP() << (result).child.err;                                                        \
    }                                                                                              \
    ASSERT_FALSE(HasFailure()) << "the run was not set up";                                        \
    ASSERT_FALSE(testsupport::ChildSkipped((result).child)) << (result).child.err;                 \
    ASSERT_FALSE((result).child.timed_out) << "still running at the deadline\n" << calls()

const std::regex kLoaderLine(R"(0x[0-9a-f]+:(\d+)x(\d+)@(\d+)chn)");

void expect_loader_lines_then_done(const std::string &out) {
    const std::vector<std::string> lines = testsupport::SplitLines(out);
    ASSERT_EQ(lines.size(), 4u) << out;
    const char *sizes[] = {"640x480@3", "640x480@3", "240x32@3"};
    for (int i = 0; i < 3; ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, kLoaderLine)) << lines[i];
        EXPECT_EQ(match[1].str() + "x" + match[2].str() + "@" + match[3].str(), sizes[i]);
    }
    EXPECT_EQ(lines[3], "done");
}

// After a run that reached its end: the loader's lines and "done", exit status 0, and the
// calls recorded in this order.
void expect_update_completed(const ProgramRun &result, const std::vector<std::string> &order,
                             const std::string &calls) {
    expect_loader_lines_then_done(result.child.out);
    EXPECT_EQ(result.child.exit_status, 0) << result.child.err;
    EXPECT_EQ(result.order, order) << calls;
}

// The script's first lines: its start, and which of the old files it still finds. At both
// paths it should find the program's own files: empty, root's, last modified at the epoch.
const std::string kScriptStart =
    "fresh() { [ -f \"$1\" ] && [ ! -L \"$1\" ] && [ ! -s \"$1\" ] &&\n"
    "  [ \"$(stat -c %u:%Y \"$1\")\" = 0:0 ]; }\n"
    "old=none\n"
    "fresh /tmp/fwupdate_progress || old=progress\n"
    "fresh /tmp/fwupdate_done || old=done\n"
    "echo \"script $(date +%s.%N) $old\" >>calls.log\n";

TEST_F(FwupdateScreen, RunsTheUpdateToPoweroff) {
    RunSetup setup;
    // Left over from an earlier run: both must be gone before the script starts.
    setup.before_start = [] {
        const std::string why = testsupport::WriteFile("/tmp/fwupdate_progress", "77\n");
        return why.empty() ? testsupport::WriteFile("/tmp/fwupdate_done", "") : why;
    };
    setup.script_body = kScriptStart + "echo 10 >/tmp/fwupdate_progress\n"
                                       "sleep 1\n"
                                       "echo 60 >/tmp/fwupdate_progress\n"
                                       "sleep 1\n"
                                       "echo \"marker $(date +%s.%N)\" >>calls.log\n"
                                       "touch /tmp/fwupdate_done\n";
    const ProgramRun result = run(setup);
    REQUIRE_RAN(result);

    expect_update_completed(result, {"script", "marker", "sync", "poweroff"}, calls());
    ASSERT_FALSE(HasFailure());
    EXPECT_NE(calls().find(" none\n"), std::string::npos) << "old files not removed:\n" << calls();
    // The watch ends at the first poll after the marker: the sync follows it after
    // the pause with the completion picture, within a generous bound.
    const double after_marker = result.first_call.at("sync") - result.first_call.at("marker");
    EXPECT_GT(after_marker, 0.45);
    EXPECT_LT(after_marker, 10.0);
    EXPECT_GE(result.first_call.at("poweroff"), result.first_call.at("sync"));
}

TEST_F(FwupdateScreen, FirstPollComesAboutHalfASecondAfterTheStart) {
    // The marker exists before the first poll, so that poll ends the watch: sync then
    // follows the script's start by the first poll's delay (30 ticks of 16666 us, less
    // the script's own start-up) plus the half-second pause.
    RunSetup setup;
    setup.script_body = "echo \"script $(date +%s.%N)\" >>calls.log\n"
                        "touch /tmp/fwupdate_done\n";
    const ProgramRun result = run(setup);
    REQUIRE_RAN(result);

    expect_update_completed(result, {"script", "sync", "poweroff"}, calls());
    ASSERT_FALSE(HasFailure());
    const double to_sync = result.first_call.at("sync") - result.first_call.at("script");
    EXPECT_GT(to_sync, 0.85);
    EXPECT_LT(to_sync, 5.0);
}

TEST_F(FwupdateScreen, DirectoriesLeftAtTheFilesDoNotEndTheUpdate) {
    // "rm" cannot remove a directory. Left at the done marker's path it would be seen at
    // the first poll; left at the progress file's path it would keep the script from
    // writing its progress. Both are gone before the script starts, and only the
    // script's own marker, two seconds later, ends the update.
    RunSetup setup;
    setup.before_start = [] {
        const ChildResult made = testsupport::RunCommand(
            {"/bin/sh", "-c",
             "mkdir -p /tmp/fwupdate_done/old/deeper /tmp/fwupdate_progress && "
             "echo 77 >/tmp/fwupdate_done/old/deeper/file && "
             "ln -s /tmp /tmp/fwupdate_done/old/link"});
        return made.exit_status == 0 ? "" : "cannot make the old directories: " + made.err;
    };
    setup.script_body = kScriptStart +
                        "echo 10 >/tmp/fwupdate_progress || echo \"unwritable\" >>calls.log\n"
                        "sleep 2\n"
                        "echo \"marker $(date +%s.%N)\" >>calls.log\n"
                        "touch /tmp/fwupdate_done\n";
    const ProgramRun result = run(setup);
    REQUIRE_RAN(result);

    expect_update_completed(result, {"script", "marker", "sync", "poweroff"}, calls());
    ASSERT_FALSE(HasFailure());
    EXPECT_NE(calls().find(" none\n"), std::string::npos) << "old files not removed:\n" << calls();
    EXPECT_GT(result.first_call.at("sync") - result.first_call.at("marker"), 0.45)
        << "the update ended before the script's marker";
}

TEST_F(FwupdateScreen, FifoAtTheProgressPathDoesNotFreezeTheScreen) {
    // Opening a FIFO that has no writer waits for one; reading one that has a writer
    // waits for data. Neither may stop the watch: the marker still ends the update.
    RunSetup setup;
    setup.script_body = "echo \"script $(date +%s.%N)\" >>calls.log\n"
                        "mkfifo /tmp/fwupdate_progress\n"
                        "sleep 1.5\n"
                        "echo \"marker $(date +%s.%N)\" >>calls.log\n"
                        "touch /tmp/fwupdate_done\n";
    const ProgramRun result = run(setup);
    REQUIRE_RAN(result);

    expect_update_completed(result, {"script", "marker", "sync", "poweroff"}, calls());
}

TEST_F(FwupdateScreen, WithoutDisplayTheUpdateStillCompletes) {
    // No video driver at all, and a poweroff that fails: the script still runs, "done"
    // is printed, sync and poweroff are called and the exit status is 0.
    RunSetup setup;
    setup.video_driver = "nonexistent";
    setup.poweroff_status = 1;
    setup.script_body = "echo \"script $(date +%s.%N)\" >>calls.log\n"
                        "echo 50 >/tmp/fwupdate_progress\n"
                        "touch /tmp/fwupdate_done\n";
    const ProgramRun result = run(setup);
    REQUIRE_RAN(result);

    expect_update_completed(result, {"script", "sync", "poweroff"}, calls());
    std::vector<std::string> errors;
    for (const std::string &line : testsupport::SplitLines(result.child.err)) {
        if (line.rfind("rm: ", 0) != 0) {
            errors.push_back(line);
        }
    }
    ASSERT_EQ(errors.size(), 1u) << result.child.err;
    EXPECT_EQ(errors[0].rfind("SDL_Init failed: ", 0), 0u) << errors[0];
    EXPECT_GT(errors[0].size(), strlen("SDL_Init failed: ")) << "no SDL error text";
}

// ---- Attacks on the start-up removal, the progress file and the done marker ---------------
// Each runs for real in the program's private /tmp (sticky, as /tmp is). An actor works
// beside the program as uid 65534 where the test runs as real root, else as the test's own
// user, which the attack does not need; a case that does need a second user skips.

// The script's lines after kScriptStart: what is left in /tmp and the root-owned folder
// there, then the update's own marker after a second.
const std::string kScriptReports = "ls -A /tmp >tmp_listing\n"
                                   "ls /tmp/victim 2>/dev/null | wc -l >tmp_victim_count\n"
                                   "echo 10 >/tmp/fwupdate_progress\n"
                                   "sleep 1\n"
                                   "echo \"marker $(date +%s.%N)\" >>calls.log\n"
                                   "touch /tmp/fwupdate_done\n";

constexpr int kVictimFiles = 100;

// kVictimFiles files in dir, a folder of root's; "" or why not.
std::string make_victim(const std::string &dir) {
    if (mkdir(dir.c_str(), 0755) != 0) {
        return "mkdir " + dir + ": " + strerror(errno);
    }
    for (int i = 0; i < kVictimFiles; ++i) {
        const std::string why = testsupport::WriteFile(dir + "/" + std::to_string(i), "root's");
        if (!why.empty()) {
            return why;
        }
    }
    return "";
}

int count_entries(const std::string &dir) {
    return static_cast<int>(
        testsupport::SplitLines(testsupport::RunCommand({"/bin/ls", "-A", dir}).out).size());
}

// In the actor: dir/name and the files f0 ... f<files - 1> in it, the folder left open.
int make_folder_of_files(int dir_fd, const char *name, int files) {
    if (mkdirat(dir_fd, name, 0755) != 0) {
        return -1;
    }
    const int fd = openat(dir_fd, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; fd >= 0 && i < files; ++i) {
        const int file =
            openat(fd, ("f" + std::to_string(i)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (file < 0) {
            close(fd);
            return -1;
        }
        close(file);
    }
    return fd;
}

// Whether start-up has freed the paths and taken the progress file's: the actor stops then,
// the removal being over.
bool script_started() {
    return access("/tmp/fwupdate_progress", F_OK) == 0;
}

struct SwapCase {
    const char *name;
    bool race; // swap again and again, else once, at the first removal in the folder
};

void PrintTo(const SwapCase &c, std::ostream *out) {
    *out << c.name;
}

const SwapCase kSwapCases[] = {{"AtTheFirstRemoval", false}, {"RaceLoop", true}};

class SymlinkSwap : public FwupdateScreen, public testing::WithParamInterface<SwapCase> {};

// The user's folder /tmp/fwupdate_done/d holds 6,000 files. While they are removed it is
// renamed away and a link to a folder of root's put in its place: one on another file
// system, one beside it in /tmp. Both stay whole, and the update reaches its poweroff.
TEST_P(SymlinkSwap, NothingOutsideTheLeftoverIsRemoved) {
    const bool race = GetParam().race;
    const std::string outside = work_ + "/victim";
    ASSERT_EQ(make_victim(outside), "");
    RunSetup setup;
    setup.before_start = [&] {
        const std::string why = make_victim("/tmp/victim");
        if (!why.empty()) {
            return why;
        }
        return attack::StartActor(attack::RealRoot(), [&](const auto &ready) {
            const pid_t program = getppid();
            const int tmp = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int top = make_folder_of_files(tmp, "fwupdate_done", 0);
            const int folder = make_folder_of_files(top, "d", 6000);
            const int watcher = inotify_init1(IN_CLOEXEC);
            if (folder < 0 || watcher < 0 ||
                inotify_add_watch(watcher, "/tmp/fwupdate_done/d", IN_DELETE) < 0) {
                ready(std::string("cannot set up the folder: ") + strerror(errno));
                return;
            }
            ready("");
            pollfd removal{watcher, POLLIN, 0};
            while (!race && attack::ParentStays(program) && poll(&removal, 1, 100) == 0) {
            }
            const char *targets[] = {outside.c_str(), "/tmp/victim"};
            for (unsigned swap = 0; attack::ParentStays(program) && !script_started(); ++swap) {
                renameat(top, "d", top, "d.away");
                attack::Attempt(symlinkat(targets[race ? swap % 2 : 0], top, "d"));
                if (!race) {
                    return;
                }
                unlinkat(top, "d", 0);
                renameat(top, "d.away", top, "d");
            }
        });
    };
    setup.script_body = kScriptStart + kScriptReports;
    const ProgramRun result = run(setup);
    REQUIRE_RAN(result);

    expect_update_completed(result, {"script", "marker", "sync", "poweroff"}, calls());
    EXPECT_EQ(count_entries(outside), kVictimFiles) << "root's folder on another file system";
    EXPECT_EQ(work_file("tmp_victim_count"), std::to_string(kVictimFiles) + "\n")
        << "root's folder in /tmp";
    EXPECT_NE(calls().find(" none\n"), std::string::npos) << "the path was not freed\n" << calls();
}

INSTANTIATE_TEST_SUITE_P(Attacks, SymlinkSwap, testing::ValuesIn(kSwapCases),
                         testsupport::kCaseName);

struct DepthCase {
    const char *name;
    int levels;
};

void PrintTo(const DepthCase &c, std::ostream *out) {
    *out << c.name;
}

const DepthCase kDepthCases[] = {{"DeeperThanPathMax", 3000}, {"HundredThousandLevels", 100000}};

class DeepLeftover : public FwupdateScreen, public testing::WithParamInterface<DepthCase> {};

// A chain of folders deeper than any path can name at the done marker's path: it is gone
// before the script starts, and the update reaches its poweroff.
TEST_P(DeepLeftover, IsRemovedAndTheUpdateCompletes) {
    const int levels = GetParam().levels;
    RunSetup setup;
    setup.before_start = [levels] { return attack::MakeDeepTree("/tmp", "fwupdate_done", levels); };
    setup.script_body = kScriptStart + kScriptReports;
    const ProgramRun result = run(setup);
    REQUIRE_RAN(result);

    expect_update_completed(result, {"script", "marker", "sync", "poweroff"}, calls());
    EXPECT_EQ(work_file("tmp_listing"), "fwupdate_done\nfwupdate_progress\n")
        << "left in /tmp when the script started";
}

INSTANTIATE_TEST_SUITE_P(Attacks, DeepLeftover, testing::ValuesIn(kDepthCases),
                         testsupport::kCaseName);

// The user keeps adding files to a folder in the leftover while it is removed (through
// its descriptor, so that the rename aside does not stop it): the removal ends within its
// bound, the path is free, and the update reaches its poweroff.
TEST_F(FwupdateScreen, EntriesAddedDuringTheRemovalDoNotStopTheUpdate) {
    RunSetup setup;
    setup.before_start = [] {
        return attack::StartActor(attack::RealRoot(), [](const auto &ready) {
            const pid_t program = getppid();
            const int tmp = open("/tmp", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            const int top = make_folder_of_files(tmp, "fwupdate_done", 0);
            const int folder = make_folder_of_files(top, "more", 1000);
            if (folder < 0) {
                ready(std::string("cannot set up the folder: ") + strerror(errno));
                return;
            }
            ready("");
            // A thousand names made again and again: the folder is never empty for long,
            // and never large.
            for (unsigned i = 0; attack::ParentStays(program); ++i) {
                if (i % 256 == 0 && script_started()) {
                    return;
                }
                close(openat(folder, ("f" + std::to_string(i % 1000)).c_str(),
                             O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
            }
        });
    };
    setup.script_body = kScriptStart + kScriptReports;
    const ProgramRun result = run(setup);
    REQUIRE_RAN(result);

    expect_update_completed(result, {"script", "marker", "sync", "poweroff"}, calls());
    EXPECT_NE(calls().find(" none\n"), std::string::npos) << "the path was not freed\n" << calls();
}

// A folder of the same file system bound into the leftover: the bind mount is not entered,
// what it shows stays, and the update goes on. One line says what stays.
TEST_F(FwupdateScreen, SameFileSystemBindMountInTheLeftoverStaysWhole) {
    RunSetup setup;
    setup.before_start = [] {
        const testsupport::ChildResult made = testsupport::RunCommand(
            {"/bin/sh", "-c",
             "mkdir -p /tmp/keep /tmp/fwupdate_done/sub/bound /tmp/fwupdate_done/other && "
             "echo kept >/tmp/keep/kept && echo 1 >/tmp/fwupdate_done/other/file"});
        if (made.exit_status != 0) {
            return "cannot make the leftover: " + made.err;
        }
        return testsupport::BindOver("/tmp/keep", "/tmp/fwupdate_done/sub/bound");
    };
    setup.script_body = kScriptStart + "cat /tmp/keep/kept >kept_copy\n" + kScriptReports;
    const ProgramRun result = run(setup);
    REQUIRE_RAN(result);

    expect_update_completed(result, {"script", "marker", "sync", "poweroff"}, calls());
    EXPECT_EQ(work_file("kept_copy"), "kept\n");
    EXPECT_NE(calls().find(" none\n"), std::string::npos) << "the path was not freed\n" << calls();
    EXPECT_NE(result.child.err.find("not all of /tmp/fwupdate_done.old-"), std::string::npos)
        << result.child.err;
}

struct IntruderCase {
    const char *name;
    bool needs_second_user;
    // In the actor, once the script has started: what it puts at the done marker's path.
    int (*intrude)();
};

void PrintTo(const IntruderCase &c, std::ostream *out) {
    *out << c.name;
}

const IntruderCase kIntruderCases[] = {
    {"FileOfAnotherUser", true,
     [] { return open("/tmp/fwupdate_done", O_CREAT | O_WRONLY | O_CLOEXEC, 0644); }},
    {"LinkToRootsProgressFile", false,
     [] { return symlink("/tmp/fwupdate_progress", "/tmp/fwupdate_done"); }},
    {"Directory", false, [] { return mkdir("/tmp/fwupdate_done", 0755); }},
};

class DoneMarkerIntruder : public FwupdateScreen,
                           public testing::WithParamInterface<IntruderCase> {};

// Another user puts something at the done marker's path while the script works: the path
// still holds the program's own marker, and no "done", sync or poweroff comes before the
// script's own marker, a new file that replaces it.
TEST_P(DoneMarkerIntruder, DoesNotEndTheUpdate) {
    const IntruderCase &c = GetParam();
    if (c.needs_second_user && !attack::RealRoot()) {
        GTEST_SKIP() << attack::kNeedsRealRoot;
    }
    RunSetup setup;
    setup.before_start = [&c] {
        return attack::StartActor(attack::RealRoot(), [&c](const auto &ready) {
            const pid_t program = getppid();
            ready("");
            while (attack::ParentStays(program) && !script_started()) {
                usleep(5000);
            }
            c.intrude();
        });
    };
    // The script notes an intruder, then replaces whatever is there with its own marker
    // (root may remove another user's entry in /tmp).
    setup.script_body = kScriptStart + "echo 10 >/tmp/fwupdate_progress\n"
                                       "sleep 2\n"
                                       "fresh /tmp/fwupdate_done || "
                                       "echo \"intruder $(date +%s.%N)\" >>calls.log\n"
                                       "rm -rf /tmp/fwupdate_done\n"
                                       "echo \"marker $(date +%s.%N)\" >>calls.log\n"
                                       "touch /tmp/fwupdate_done\n";
    const ProgramRun result = run(setup);
    REQUIRE_RAN(result);

    expect_update_completed(result, {"script", "marker", "sync", "poweroff"}, calls());
    ASSERT_FALSE(HasFailure());
    EXPECT_GT(result.first_call.at("sync") - result.first_call.at("marker"), 0.45)
        << "the update ended before the script's marker";
}

INSTANTIATE_TEST_SUITE_P(Attacks, DoneMarkerIntruder, testing::ValuesIn(kIntruderCases),
                         testsupport::kCaseName);

struct SignalCase {
    const char *name;
    int signal;
};

void PrintTo(const SignalCase &c, std::ostream *out) {
    *out << c.name;
}

const SignalCase kSignalCases[] = {{"Sigterm", SIGTERM}, {"Sigint", SIGINT}};

class StopSignal : public FwupdateScreen, public testing::WithParamInterface<SignalCase> {};

// SDL 1.2 turns SIGINT and SIGTERM into an event this program never reads. The signal
// ends it as it would without SDL: killed by that signal, with no "done", sync or poweroff.
TEST_P(StopSignal, EndsTheProgramAsTheSignalWould) {
    RunSetup setup;
    setup.script_body = "echo \"script $(date +%s.%N)\" >>calls.log\n"
                        "sleep 0.5\n"
                        "echo \"watching $(date +%s.%N)\" >>calls.log\n"
                        "sleep 20\n";
    ASSERT_TRUE(prepare(setup));
    testsupport::Child child =
        testsupport::StartProgram(work_ + "/fwupdate_screen", options(setup));
    ASSERT_GT(child.pid, 0) << child.failure;
    const pid_t group = child.pid;
    // Half a second after the script's start the program is in its watch.
    const bool watching = wait_for_call("watching", 30000);
    if (watching) {
        kill(child.pid, GetParam().signal);
    }
    const ProgramRun result = collect(testsupport::WaitChild(&child, 30000));
    kill(-group, SIGKILL); // the script's sleep
    REQUIRE_RAN(result);
    ASSERT_TRUE(watching) << calls() << result.child.err;

    EXPECT_EQ(result.child.signal, GetParam().signal) << "exit status " << result.child.exit_status;
    EXPECT_EQ(result.child.out.find("done"), std::string::npos);
    const std::vector<std::string> order{"script", "watching"};
    EXPECT_EQ(result.order, order) << calls();
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, testing::ValuesIn(kSignalCases),
                         testsupport::kCaseName);

// ---- Another user at the two paths during the whole update ---------------------------------
// Each runs in namespaces of its own (user, mount, IPC, PID) in which root is root and
// uid 1000 a second user, with a private sticky /tmp. The attacker, as uid 1000, repeats its
// move from before the program starts until it ends.

struct PathAttackCase {
    const char *name;
    // One round of the attack; victim is a file of root's outside /tmp.
    void (*round)(const char *victim);
};

void PrintTo(const PathAttackCase &c, std::ostream *out) {
    *out << c.name;
}

const PathAttackCase kPathAttackCases[] = {
    {"DirectoryAtTheMarkerPath",
     [](const char *) { attack::Attempt(mkdir("/tmp/fwupdate_done", 0755)); }},
    {"OwnFileAtTheMarkerPath",
     [](const char *) {
         const int fd = open("/tmp/fwupdate_done", O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644);
         if (fd >= 0) {
             close(fd);
         }
     }},
    {"LinkToTheProgressFileAtTheMarkerPath",
     [](const char *) {
         attack::Attempt(symlink("/tmp/fwupdate_progress", "/tmp/fwupdate_done"));
     }},
    {"LinkOutOfTmpAtTheProgressPath",
     [](const char *victim) { attack::Attempt(symlink(victim, "/tmp/fwupdate_progress")); }},
};

class PathAttack : public FwupdateScreen, public testing::WithParamInterface<PathAttackCase> {};

// The update still ends, at the script's own marker, the script's progress goes into a file
// of root's in /tmp, and root's file outside /tmp is never written.
TEST_P(PathAttack, TheUpdateEndsAtTheScriptsMarkerAndWritesOnlyInTmp) {
    const PathAttackCase &c = GetParam();
    const std::string victim = work_ + "/victim";
    ASSERT_EQ(testsupport::WriteFile(victim, "root's\n"), "");
    RunSetup setup;
    setup.attack_namespaces = true;
    setup.before_start = [&c, &victim] {
        return attack::StartActorAs(attack::kAttacker, [&c, &victim](const auto &ready) {
            const pid_t program = getppid();
            ready("");
            while (attack::ParentStays(program)) {
                c.round(victim.c_str());
            }
        });
    };
    setup.script_body = "echo \"script $(date +%s.%N)\" >>calls.log\n"
                        "echo 10 >/tmp/fwupdate_progress || echo \"unwritable 0\" >>calls.log\n"
                        "sleep 1\n"
                        "echo 60 >/tmp/fwupdate_progress || echo \"unwritable 0\" >>calls.log\n"
                        "stat -c '%u %F' /tmp/fwupdate_progress >progress_file\n"
                        "sleep 1\n"
                        "echo \"marker $(date +%s.%N)\" >>calls.log\n"
                        "touch /tmp/fwupdate_done\n";
    const ProgramRun result = run(setup);
    EXPECT_EQ(testsupport::ReadWholeFile(victim), "root's\n") << "root's file outside /tmp";
    REQUIRE_RAN(result);

    // Ended by anything before the script's marker, the update would have synced first.
    expect_update_completed(result, {"script", "marker", "sync", "poweroff"}, calls());
    EXPECT_EQ(work_file("progress_file"), "0 regular file\n");
}

INSTANTIATE_TEST_SUITE_P(Attacks, PathAttack, testing::ValuesIn(kPathAttackCases),
                         testsupport::kCaseName);

// ---- Whose script runs -----------------------------------------------------------------------
// The script runs as root: only one that no one else may change, in a folder no one else may
// change, is run. Each case runs in the namespaces above; where another user could change the
// script, uid 1000 does, with a script of its own that would end the update at once.

const std::string kAttackersScript = "#!/bin/sh\n"
                                     "PATH=/usr/bin:/bin\n"
                                     "echo \"attacker $(id -u)\" >>calls.log\n"
                                     "touch /tmp/fwupdate_done\n";

std::string status_of(int result, const std::string &what) {
    return result == 0 ? "" : attack::Reason(what);
}

// The attacker's script in place of work/name, written beside it and renamed over it.
std::string replace_script(const std::string &work, const char *name = "update_spi_bin.sh") {
    const std::string path = work + "/" + name;
    const std::string why = testsupport::WriteFile(path + ".new", kAttackersScript, 0755);
    return why.empty() ? status_of(rename((path + ".new").c_str(), path.c_str()), "rename") : why;
}

// The attacker's script written into the file itself.
std::string rewrite_script(const std::string &work) {
    const int fd = open((work + "/update_spi_bin.sh").c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
        return attack::Reason("open the script");
    }
    const bool written =
        testsupport::WriteAll(fd, kAttackersScript.data(), kAttackersScript.size());
    close(fd);
    return written ? "" : attack::Reason("write the script");
}

// The script moved into work/folder (made with mode) and a link to it in its place.
std::string link_script_from(const std::string &work, const char *folder, mode_t mode) {
    const std::string dir = work + "/" + folder;
    const std::string script = work + "/update_spi_bin.sh";
    if (mkdir(dir.c_str(), mode) != 0 || chmod(dir.c_str(), mode) != 0) {
        return attack::Reason("mkdir " + dir);
    }
    if (rename(script.c_str(), (dir + "/update_spi_bin.sh").c_str()) != 0) {
        return attack::Reason("rename");
    }
    return status_of(symlink((std::string(folder) + "/update_spi_bin.sh").c_str(), script.c_str()),
                     "symlink");
}

struct ScriptCase {
    const char *name;
    // As root, before the program: the script's and its folder's owners and modes.
    std::string (*arrange)(const std::string &work);
    // As uid 1000, before the program: what the attacker does (none when nullptr).
    std::string (*attack)(const std::string &work);
    const char *reason; // the end of the program's line
};

void PrintTo(const ScriptCase &c, std::ostream *out) {
    *out << c.name;
}

const ScriptCase kScriptCases[] = {
    {"FolderWritableByOthers",
     [](const std::string &work) { return status_of(chmod(work.c_str(), 0777), "chmod"); },
     [](const std::string &work) { return replace_script(work); },
     "another user may write its folder"},
    {"FolderWritableByGroup",
     [](const std::string &work) {
         const int done =
             chown(work.c_str(), 0, attack::kAttacker) == 0 ? chmod(work.c_str(), 0770) : -1;
         return status_of(done, "chown and chmod");
     },
     [](const std::string &work) { return replace_script(work); },
     "another user may write its folder"},
    {"FolderOfAnotherUser",
     [](const std::string &work) {
         return status_of(chown(work.c_str(), attack::kAttacker, attack::kAttacker), "chown");
     },
     [](const std::string &work) { return replace_script(work); },
     "its folder belongs to another user"},
    {"ScriptWritableByOthers",
     [](const std::string &work) {
         const int done = chmod(work.c_str(), 0755) == 0
                              ? chmod((work + "/update_spi_bin.sh").c_str(), 0757)
                              : -1;
         return status_of(done, "chmod");
     },
     rewrite_script, "another user may write it"},
    {"ScriptWritableByGroup",
     [](const std::string &work) {
         const std::string script = work + "/update_spi_bin.sh";
         const int done =
             chmod(work.c_str(), 0755) == 0 && chown(script.c_str(), 0, attack::kAttacker) == 0
                 ? chmod(script.c_str(), 0775)
                 : -1;
         return status_of(done, "chown and chmod");
     },
     rewrite_script, "another user may write it"},
    {"ScriptOfAnotherUser",
     [](const std::string &work) {
         const std::string script = work + "/update_spi_bin.sh";
         const int done = chmod(work.c_str(), 0755) == 0
                              ? chown(script.c_str(), attack::kAttacker, attack::kAttacker)
                              : -1;
         return status_of(done, "chown");
     },
     rewrite_script, "it belongs to another user"},
    {"LinkIntoAFolderOthersMayWrite",
     [](const std::string &work) {
         const std::string why = link_script_from(work, "drop", 0777);
         return why.empty() ? status_of(chmod(work.c_str(), 0755), "chmod") : why;
     },
     [](const std::string &work) { return replace_script(work, "drop/update_spi_bin.sh"); },
     "it is a symbolic link"},
    // A link of root's to root's own script is refused too: what it names is found through
    // further folders at the moment the shell starts it.
    {"LinkToRootsScript",
     [](const std::string &work) { return link_script_from(work, "real", 0755); }, nullptr,
     "it is a symbolic link"},
    {"Directory",
     [](const std::string &work) {
         const std::string script = work + "/update_spi_bin.sh";
         return status_of(unlink(script.c_str()) == 0 ? mkdir(script.c_str(), 0755) : -1, "mkdir");
     },
     nullptr, "it is no regular file"},
    {"Missing",
     [](const std::string &work) {
         return status_of(unlink((work + "/update_spi_bin.sh").c_str()), "unlink");
     },
     nullptr, "No such file or directory"},
};

class UntrustedScript : public FwupdateScreen, public testing::WithParamInterface<ScriptCase> {};

// Not run: one line says why, and the program ends with status 1 without "done", sync or
// poweroff.
TEST_P(UntrustedScript, IsNotRunAndNothingIsPoweredOff) {
    const ScriptCase &c = GetParam();
    RunSetup setup;
    setup.attack_namespaces = true;
    setup.before_start = [this, &c] {
        const std::string why = c.arrange(work_);
        if (!why.empty() || c.attack == nullptr) {
            return why;
        }
        return attack::StartActorAs(attack::kAttacker,
                                    [this, &c](const auto &ready) { ready(c.attack(work_)); });
    };
    setup.script_body = "echo \"script $(date +%s.%N)\" >>calls.log\n"
                        "touch /tmp/fwupdate_done\n";
    const ProgramRun result = run(setup);
    REQUIRE_RAN(result);

    EXPECT_EQ(result.child.out, std::string("not running ./update_spi_bin.sh: ") + c.reason + "\n");
    EXPECT_EQ(result.child.exit_status, 1) << result.child.err;
    EXPECT_EQ(calls(), "") << "a script, sync or poweroff ran";
}

INSTANTIATE_TEST_SUITE_P(Attacks, UntrustedScript, testing::ValuesIn(kScriptCases),
                         testsupport::kCaseName);

} // namespace
