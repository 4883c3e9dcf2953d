// fwupdate_screen as a whole program, each run in its own mount namespace with a
// private /tmp, a stand-in update script in its working directory and recording
// stand-ins for sync and poweroff as the only commands on its PATH. The machine's
// poweroff is covered by the stand-in inside the namespace as well, and the run does
// not start unless the stand-ins are what the shell finds.
#include "test_support.h"
#include "update_screen_binary_test_paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <map>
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
};

// In the child, once its namespaces are entered: a private /tmp and the stand-in over
// every poweroff of the machine, each checked.
std::string cover_the_machine(const std::string &poweroff) {
    std::string why = testsupport::MountTmpfs("/tmp");
    if (!why.empty()) {
        return why;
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

    ProgramRun run(const RunSetup &setup) {
        ProgramRun result;
        const std::string why = write_stand_ins(setup);
        if (!why.empty()) {
            ADD_FAILURE() << why;
            return result;
        }
        expect_the_shell_finds_the_stand_ins();
        if (HasFailure()) {
            return result; // never start the program without its stand-ins
        }
        const std::string poweroff = work_ + "/bin/poweroff";
        result.child = testsupport::RunProgram(
            work_ + "/fwupdate_screen",
            {.env = {"PATH=" + work_ + "/bin", "SDL_VIDEODRIVER=" + setup.video_driver},
             .clear_env = true,
             .namespaces = testsupport::kPrivateMounts,
             .setup =
                 [&] {
                     const std::string covered = cover_the_machine(poweroff);
                     if (!covered.empty() || !setup.before_start) {
                         return covered;
                     }
                     return setup.before_start();
                 },
             .work_dir = work_});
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

// The script's first lines: its start, and which of the old files it still finds.
const std::string kScriptStart = "old=none\n"
                                 "[ -e /tmp/fwupdate_progress ] && old=progress\n"
                                 "[ -e /tmp/fwupdate_done ] && old=done\n"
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

    expect_loader_lines_then_done(result.child.out);
    EXPECT_EQ(result.child.exit_status, 0) << result.child.err;
    const std::vector<std::string> order{"script", "marker", "sync", "poweroff"};
    ASSERT_EQ(result.order, order) << calls();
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

    expect_loader_lines_then_done(result.child.out);
    EXPECT_EQ(result.child.exit_status, 0);
    const std::vector<std::string> order{"script", "sync", "poweroff"};
    ASSERT_EQ(result.order, order);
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

    expect_loader_lines_then_done(result.child.out);
    EXPECT_EQ(result.child.exit_status, 0) << result.child.err;
    const std::vector<std::string> order{"script", "marker", "sync", "poweroff"};
    ASSERT_EQ(result.order, order) << calls();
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

    expect_loader_lines_then_done(result.child.out);
    EXPECT_EQ(result.child.exit_status, 0) << result.child.err;
    const std::vector<std::string> order{"script", "marker", "sync", "poweroff"};
    EXPECT_EQ(result.order, order) << calls();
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

    expect_loader_lines_then_done(result.child.out);
    EXPECT_EQ(result.child.exit_status, 0);
    const std::vector<std::string> order{"script", "sync", "poweroff"};
    EXPECT_EQ(result.order, order);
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

} // namespace
