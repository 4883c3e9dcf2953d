// fwupdate_screen as a whole program, each run in its own mount namespace with a
// private /tmp, a stand-in update script in its working directory and recording
// stand-ins for sync and poweroff as the only commands on its PATH. The device's
// poweroff is covered by the stand-in inside the namespace as well.
#include "binary_test_paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

bool write_file(const std::string &path, const std::string &content, mode_t mode) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    out.close();
    return out && chmod(path.c_str(), mode) == 0;
}

std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// A stand-in that appends "<name> <seconds since the epoch>" to calls.log.
std::string recorder(const std::string &work, const char *name, int status) {
    return "#!/bin/sh\necho \"" + std::string(name) + " $(/bin/date +%s.%N)\" >>" + work +
           "/calls.log\nexit " + std::to_string(status) + "\n";
}

struct ProgramRun {
    bool ran = false; // the namespace was set up and the program started
    std::string why_not;
    int exit_status = -1;
    std::string out;
    std::string err;
    std::map<std::string, double> first_call; // event name -> time of its first record
    std::vector<std::string> order;           // event names in the order recorded
};

struct RunSetup {
    std::string script_body; // the stand-in update_spi_bin.sh after "#!/bin/sh"
    std::string video_driver = "dummy";
    std::string before_start; // shell lines run in the namespace before the program
    int poweroff_status = 0;
};

class FwupdateScreen : public testing::Test {
  protected:
    void SetUp() override {
        if (geteuid() != 0) {
            GTEST_SKIP() << "a private mount namespace needs root";
        }
        if (access("/usr/bin/unshare", X_OK) != 0) {
            GTEST_SKIP() << "/usr/bin/unshare is missing";
        }
        // Outside /tmp, which the namespace replaces.
        char pattern[] = "/var/tmp/fwupdate_screen_test.XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr) << strerror(errno);
        work_ = pattern;
    }
    void TearDown() override {
        if (!work_.empty()) {
            const std::string command = "rm -rf '" + work_ + "'";
            EXPECT_EQ(system(command.c_str()), 0);
        }
    }

    ProgramRun run(const RunSetup &setup) {
        ProgramRun result;
        const std::string bin = work_ + "/bin";
        const std::string program = work_ + "/fwupdate_screen";
        mkdir(bin.c_str(), 0755);
        const bool written =
            write_file(bin + "/sync", recorder(work_, "sync", 0), 0755) &&
            write_file(bin + "/poweroff", recorder(work_, "poweroff", setup.poweroff_status),
                       0755) &&
            symlink("/bin/rm", (bin + "/rm").c_str()) == 0 &&
            write_file(work_ + "/update_spi_bin.sh",
                       "#!/bin/sh\nPATH=/usr/bin:/bin\ncd " + work_ + "\n" + setup.script_body,
                       0755) &&
            write_file(program, read_file(fwupdate_screen_path), 0755) &&
            write_file(work_ + "/run.sh", namespace_script(setup, program), 0755);
        EXPECT_TRUE(written) << "cannot prepare " << work_;
        // Never start the program unless both stand-ins are there to be found.
        for (const char *name : {"/bin/sync", "/bin/poweroff", "/update_spi_bin.sh"}) {
            if (!written || access((work_ + name).c_str(), X_OK) != 0) {
                ADD_FAILURE() << "stand-in " << work_ << name << " is missing";
                return result;
            }
        }

        result.exit_status = run_in_namespace();
        if (access((work_ + "/namespace_ready").c_str(), F_OK) != 0) {
            result.why_not = "exit status " + std::to_string(result.exit_status) + ": " +
                             read_file(work_ + "/unshare_errors") + read_file(work_ + "/stderr");
            return result;
        }
        result.ran = true;
        result.out = read_file(work_ + "/stdout");
        result.err = read_file(work_ + "/stderr");
        for (const std::string &line : lines_of(read_file(work_ + "/calls.log"))) {
            std::istringstream fields(line);
            std::string name;
            double seconds = 0;
            fields >> name >> seconds;
            result.order.push_back(name);
            result.first_call.emplace(name, seconds);
        }
        return result;
    }

    std::string namespace_script(const RunSetup &setup, const std::string &program) {
        std::string runner;
        for (const char *const *word = program_runner; *word != nullptr; ++word) {
            runner += std::string("'") + *word + "' ";
        }
        return "#!/bin/sh\n"
               "set -e\n"
               "PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"
               "W=" +
               work_ +
               "\n"
               "exec >\"$W/stdout\" 2>\"$W/stderr\"\n"
               "mount -t tmpfs fwupdate_test_tmp /tmp\n"
               "for f in /sbin/poweroff /usr/sbin/poweroff /bin/poweroff /usr/bin/poweroff; do\n"
               "  if [ -e \"$f\" ]; then mount --bind \"$W/bin/poweroff\" \"$f\"; fi\n"
               "done\n"
               "cd \"$W\"\n" +
               setup.before_start +
               "touch \"$W/namespace_ready\"\n"
               "exec env -i PATH=\"$W/bin\" SDL_VIDEODRIVER=" +
               setup.video_driver +
               " ${ASAN_OPTIONS:+\"ASAN_OPTIONS=$ASAN_OPTIONS\"}"
               " ${LSAN_OPTIONS:+\"LSAN_OPTIONS=$LSAN_OPTIONS\"}"
               " ${UBSAN_OPTIONS:+\"UBSAN_OPTIONS=$UBSAN_OPTIONS\"} " +
               runner + "\"" + program + "\"\n";
    }

    // Runs run.sh through unshare and returns the exit status, -1 if it did not exit.
    int run_in_namespace() {
        const std::string script = work_ + "/run.sh";
        // posix_spawn rather than fork: a forked child crashes under qemu-arm 7.2
        // user-mode emulation, a spawned one does not. Until run.sh takes them over,
        // unshare's own complaints go to a file.
        const std::string errors = work_ + "/unshare_errors";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errors.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const char *argv[] = {"unshare", "--mount",      "--propagation", "private",
                              "/bin/sh", script.c_str(), nullptr};
        pid_t child = -1;
        const int spawned = posix_spawn(&child, "/usr/bin/unshare", &actions, nullptr,
                                        const_cast<char **>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        if (spawned != 0) {
            ADD_FAILURE() << "cannot start unshare: " << strerror(spawned);
            return -1;
        }
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        int status = 0;
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > give_up) {
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                ADD_FAILURE() << "fwupdate_screen did not finish within 120 s";
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    std::string work_;
};

const std::regex kLoaderLine(R"(0x[0-9a-f]+:(\d+)x(\d+)@(\d+)chn)");

void expect_loader_lines_then_done(const std::string &out) {
    const std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), 4u) << out;
    const char *sizes[] = {"640x480@3", "640x480@3", "240x32@3"};
    for (int i = 0; i < 3; ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, kLoaderLine)) << lines[i];
        EXPECT_EQ(match[1].str() + "x" + match[2].str() + "@" + match[3].str(), sizes[i]);
    }
    EXPECT_EQ(lines[3], "done");
}

#define SKIP_IF_NOT_RAN(result)                                                                    \
    if (!(result).ran) {                                                                           \
        GTEST_SKIP() << "no private mount namespace: " << (result).why_not;                        \
    }

TEST_F(FwupdateScreen, RunsTheUpdateToPoweroff) {
    RunSetup setup;
    // Left over from an earlier run: both must be gone before the script starts.
    setup.before_start = "echo 77 >/tmp/fwupdate_progress\ntouch /tmp/fwupdate_done\n";
    setup.script_body = "old=none\n"
                        "[ -e /tmp/fwupdate_progress ] && old=progress\n"
                        "[ -e /tmp/fwupdate_done ] && old=done\n"
                        "echo \"script $(date +%s.%N) $old\" >>calls.log\n"
                        "echo 10 >/tmp/fwupdate_progress\n"
                        "sleep 1\n"
                        "echo 60 >/tmp/fwupdate_progress\n"
                        "sleep 1\n"
                        "echo \"marker $(date +%s.%N)\" >>calls.log\n"
                        "touch /tmp/fwupdate_done\n";
    const ProgramRun result = run(setup);
    SKIP_IF_NOT_RAN(result);

    expect_loader_lines_then_done(result.out);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    const std::vector<std::string> order{"script", "marker", "sync", "poweroff"};
    EXPECT_EQ(result.order, order);
    const std::string calls = read_file(work_ + "/calls.log");
    EXPECT_NE(calls.find(" none\n"), std::string::npos) << "old files not removed:\n" << calls;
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
    SKIP_IF_NOT_RAN(result);

    expect_loader_lines_then_done(result.out);
    EXPECT_EQ(result.exit_status, 0);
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
    setup.before_start = "mkdir -p /tmp/fwupdate_done/old/deeper /tmp/fwupdate_progress\n"
                         "echo 77 >/tmp/fwupdate_done/old/deeper/file\n"
                         "ln -s /tmp /tmp/fwupdate_done/old/link\n";
    setup.script_body = "old=none\n"
                        "[ -e /tmp/fwupdate_progress ] && old=progress\n"
                        "[ -e /tmp/fwupdate_done ] && old=done\n"
                        "echo \"script $(date +%s.%N) $old\" >>calls.log\n"
                        "echo 10 >/tmp/fwupdate_progress || echo \"unwritable\" >>calls.log\n"
                        "sleep 2\n"
                        "echo \"marker $(date +%s.%N)\" >>calls.log\n"
                        "touch /tmp/fwupdate_done\n";
    const ProgramRun result = run(setup);
    SKIP_IF_NOT_RAN(result);

    expect_loader_lines_then_done(result.out);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    const std::vector<std::string> order{"script", "marker", "sync", "poweroff"};
    EXPECT_EQ(result.order, order) << read_file(work_ + "/calls.log");
    const std::string calls = read_file(work_ + "/calls.log");
    EXPECT_NE(calls.find(" none\n"), std::string::npos) << "old files not removed:\n" << calls;
    ASSERT_TRUE(result.first_call.count("marker") && result.first_call.count("sync"));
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
    SKIP_IF_NOT_RAN(result);

    expect_loader_lines_then_done(result.out);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    const std::vector<std::string> order{"script", "marker", "sync", "poweroff"};
    EXPECT_EQ(result.order, order);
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
    SKIP_IF_NOT_RAN(result);

    expect_loader_lines_then_done(result.out);
    EXPECT_EQ(result.exit_status, 0);
    const std::vector<std::string> order{"script", "sync", "poweroff"};
    EXPECT_EQ(result.order, order);
    std::vector<std::string> errors;
    for (const std::string &line : lines_of(result.err)) {
        if (line.rfind("rm: ", 0) != 0) {
            errors.push_back(line);
        }
    }
    ASSERT_EQ(errors.size(), 1u) << result.err;
    EXPECT_EQ(errors[0].rfind("SDL_Init failed: ", 0), 0u) << errors[0];
    EXPECT_GT(errors[0].size(), strlen("SDL_Init failed: ")) << "no SDL error text";
}

} // namespace
