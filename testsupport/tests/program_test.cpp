// The program runner and the dynamic-symbol check, on support_probe, a program built like
// the others (and run through the emulator in a device tree).
#include "test_support.h"
#include "testsupport_test_paths.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

namespace testsupport {
namespace {

// Starts support_probe in one of its modes and compares what it prints with the exact text
// expected, so that each launch option is judged from inside the started program. Short modes go
// through RunProgram in one call; the sleeping mode is a Child that is awaited by its marker and
// then ended by WaitChild or StopChild. RunCommand is tried with commands outside the tree, and
// the last tests inspect the program's dynamic symbols and needed libraries instead of its output.
// The helper here reads a link in the test process, for comparison with the same link read by the
// probe.
std::string OwnLink(const char *path) {
    char target[256] = {};
    // readlink does not terminate its result. The zeroed array and the byte held back keep the
    // string terminated, and a target longer than 255 bytes is cut.
    const ssize_t got = readlink(path, target, sizeof target - 1);
    return got > 0 ? target : "?";
}

TEST(RunProgram, PassesTheArgumentsInOrder) {
    const ChildResult result =
        RunProgram(kSupportProbePath, {.args = {"args", "one", "", "two words", "--x=y"}});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // The probe prints one argument per line, so the empty one shows as an empty line. Joining the
    // arguments and splitting them at spaces would lose it and break "two words" in two.
    EXPECT_EQ(result.out, "one\n\ntwo words\n--x=y\n");
    EXPECT_EQ(result.err, "");
}

TEST(RunProgram, GivesTheExitStatusAndTheErrors) {
    EXPECT_EQ(RunProgram(kSupportProbePath, {.args = {"exit", "42"}}).exit_status, 42);
    const ChildResult unknown = RunProgram(kSupportProbePath, {.args = {"nonsense"}});
    EXPECT_EQ(unknown.exit_status, 2);
    EXPECT_EQ(unknown.err, "support_probe: unknown mode 'nonsense'\n");
}

TEST(RunProgram, AddsAndReplacesEnvironmentEntries) {
    setenv("TESTSUPPORT_KEPT", "kept", 1);
    setenv("TESTSUPPORT_REPLACED", "old", 1);
    const ChildResult result = RunProgram(
        kSupportProbePath,
        {.args = {"env", "TESTSUPPORT_KEPT", "TESTSUPPORT_REPLACED", "TESTSUPPORT_ADDED"},
         .env = {"TESTSUPPORT_REPLACED=new", "TESTSUPPORT_ADDED=a=b"}});
    // Only the first equals sign separates name from value, so TESTSUPPORT_ADDED has the value
    // "a=b".
    EXPECT_EQ(result.out,
              "TESTSUPPORT_KEPT=kept\nTESTSUPPORT_REPLACED=new\nTESTSUPPORT_ADDED=a=b\n")
        << result.err;
}

TEST(RunProgram, AClearedEnvironmentKeepsOnlyTheSanitizerOptions) {
    setenv("TESTSUPPORT_KEPT", "kept", 1);
    const char *asan = getenv("ASAN_OPTIONS");
    // The expectation follows the test's own environment: with ASAN_OPTIONS set the probe must see
    // the same value, otherwise it must report the name as unset.
    const std::string asan_line =
        asan != nullptr ? std::string("ASAN_OPTIONS=") + asan : "ASAN_OPTIONS unset";
    const ChildResult result = RunProgram(
        kSupportProbePath, {.args = {"env", "TESTSUPPORT_KEPT", "PATH", "ASAN_OPTIONS", "ONLY"},
                            .env = {"ONLY=this"},
                            .clear_env = true});
    EXPECT_EQ(result.out, "TESTSUPPORT_KEPT unset\nPATH unset\n" + asan_line + "\nONLY=this\n")
        << result.err;
}

TEST(RunProgram, RunsInTheWorkingDirectoryGiven) {
    const std::string dir = MakeTempDir("testsupport_cwd");
    ASSERT_NE(dir, "");
    const ChildResult result = RunProgram(kSupportProbePath, {.args = {"cwd"}, .work_dir = dir});
    // getcwd returns a path without symbolic links, so this equality needs the temporary
    // directory's path to be free of them too.
    EXPECT_EQ(result.out, dir + "\n") << result.err;
    RemoveTree(dir);
}

TEST(RunProgram, ReadsTheStandardInputGivenOrNothing) {
    EXPECT_EQ(RunProgram(kSupportProbePath, {.args = {"stdin"}}).out, "");
    int pipe_fds[2];
    ASSERT_EQ(pipe2(pipe_fds, O_CLOEXEC), 0);
    ASSERT_EQ(write(pipe_fds[1], "fed in\n", 7), 7);
    // The 7 bytes wait in the pipe's buffer. The writer must be closed before the run, or the
    // probe would never reach end of file and would go on reading.
    close(pipe_fds[1]);
    const ChildResult result =
        RunProgram(kSupportProbePath, {.args = {"stdin"}, .stdin_fd = pipe_fds[0]});
    close(pipe_fds[0]);
    EXPECT_EQ(result.out, "fed in\n") << result.err;
}

// A descriptor the test left inheritable would keep a pipe open in the program.
TEST(RunProgram, TheProgramGetsOnlyTheStandardDescriptors) {
    int pipe_fds[2];
    // Unlike pipe2 with O_CLOEXEC, plain pipe leaves both ends inheritable across exec, which
    // gives the test two descriptors that could leak.
    ASSERT_EQ(pipe(pipe_fds), 0);
    const ChildResult result = RunProgram(kSupportProbePath, {.args = {"fds"}});
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    // The probe exits with 0 even when it lists descriptors, so a leak shows only here, as a
    // printed number.
    EXPECT_EQ(result.out, "");
}

TEST(RunProgram, RunsInPrivateNamespaces) {
    const ChildResult result =
        RunProgram(kSupportProbePath, {.args = {"ns"}, .namespaces = kPrivateIpc | kPrivateMounts});
    SKIP_IF_CHILD_SKIPPED(result);
    EXPECT_EQ(result.exit_status, 0) << result.err;
    const std::string own = OwnLink("/proc/self/ns/ipc") + "\n" + OwnLink("/proc/self/ns/mnt");
    // The probe prints "?" for a link it cannot read. That would also differ from the test's own
    // link, so the real form is required before the comparisons below.
    ASSERT_NE(result.out.find("ipc:["), std::string::npos) << result.out;
    ASSERT_NE(result.out.find("mnt:["), std::string::npos) << result.out;
    const size_t newline = result.out.find('\n');
    EXPECT_NE(result.out.substr(0, newline), OwnLink("/proc/self/ns/ipc"));
    // The first line is the IPC link and the rest is the mount link with its newline still
    // attached, hence the newline added on the right.
    EXPECT_NE(result.out.substr(newline + 1), OwnLink("/proc/self/ns/mnt") + "\n");
}

TEST(RunProgram, AFailedSetUpSkipsWithItsReason) {
    // The set-up clears this flag through a reference. Run in the child, it changes only the
    // child's copy, so the flag staying true here shows that it did not run in the test process.
    bool ran_program = true;
    const ChildResult result =
        RunProgram(kSupportProbePath, {.args = {"args", "ran"}, .setup = [&] {
                                           ran_program = false;
                                           return std::string("no serial line here");
                                       }});
    EXPECT_TRUE(ChildSkipped(result));
    EXPECT_EQ(result.err, "no serial line here\n");
    // Had the program run after the failed set-up, its args mode would have printed "ran".
    EXPECT_EQ(result.out, "");
    EXPECT_TRUE(ran_program) << "the set-up ran in the test process";
}

TEST(WaitChild, ADeadlineEndsTheProgramAndItsEmulator) {
    Child child = StartProgram(kSupportProbePath, {.args = {"sleep"}});
    ASSERT_GT(child.pid, 0) << child.failure;
    // No ASSERT until the child is reaped: a failed wait must not leave it running.
    EXPECT_TRUE(WaitForChildOutput(child, "sleeping\n", kDefaultDeadlineMs))
        << ChildErrorsSoFar(child);
    // The sleeping mode never ends by itself, so the 100 ms deadline is sure to pass.
    const ChildResult result = WaitChild(&child, 100);
    EXPECT_TRUE(result.timed_out);
    EXPECT_EQ(result.signal, SIGKILL);
    EXPECT_EQ(result.out, "sleeping\n");
}

TEST(StartProgram, StopsOnTheSignalGiven) {
    Child child = StartProgram(kSupportProbePath, {.args = {"sleep"}});
    ASSERT_GT(child.pid, 0) << child.failure;
    EXPECT_TRUE(WaitForChildOutput(child, "sleeping\n", kDefaultDeadlineMs))
        << ChildErrorsSoFar(child);
    const ChildResult result = StopChild(&child, SIGTERM);
    // The probe installs no handler, so SIGTERM ends it by default action and is reported as a
    // signal, not as an exit status.
    EXPECT_EQ(result.signal, SIGTERM);
    EXPECT_FALSE(result.timed_out);
}

TEST(RunCommand, AMissingCommandExits127WithTheReason) {
    const ChildResult result = RunCommand({"/nonexistent/command", "x"});
    EXPECT_EQ(result.exit_status, 127);
    EXPECT_EQ(result.err, "cannot run /nonexistent/command: No such file or directory\n");
}

TEST(RunCommand, FindsTheCommandOnPath) {
    // After -c and its command string, sh takes the next argument as $0 and the one after as $1,
    // so "a b" shows both arrived in order.
    const ChildResult result = RunCommand({"sh", "-c", "echo $0 $1", "a", "b"});
    EXPECT_EQ(result.exit_status, 0) << result.err;
    EXPECT_EQ(result.out, "a b\n");
}

TEST(DynamicSymbols, TellsDefinedSymbolsFromImportedOnes) {
    const std::vector<std::string> symbols = DynamicSymbols(kSupportProbePath);
    auto listed = [&](const char *name) {
        return std::find(symbols.begin(), symbols.end(), name) != symbols.end();
    };
    EXPECT_TRUE(listed("gProbeMarker"));
    EXPECT_TRUE(listed("getenv")) << "imported symbols are listed too, without their version";
    EXPECT_TRUE(HasDynamicSymbol(kSupportProbePath, "gProbeMarker"));
    EXPECT_FALSE(HasDynamicSymbol(kSupportProbePath, "getenv")) << "getenv is only imported";
    // The name lacks its last letter: a symbol must match whole, not by prefix.
    EXPECT_FALSE(HasDynamicSymbol(kSupportProbePath, "gProbeMarke"));
    EXPECT_TRUE(DynamicSymbols("/nonexistent/program").empty());
}

TEST(DynamicSymbols, GivesTheRowOfADefinedSymbol) {
    const std::optional<DynamicSymbol> marker =
        DefinedDynamicSymbol(kSupportProbePath, "gProbeMarker");
    ASSERT_TRUE(marker.has_value());
    EXPECT_EQ(marker->name, "gProbeMarker");
    // The size is held as text, so a 4-byte int is compared as "4".
    EXPECT_EQ(marker->size, std::to_string(sizeof(int)));
    EXPECT_EQ(marker->type, "OBJECT");
    EXPECT_EQ(marker->binding, "GLOBAL");
    // UND is the section given for undefined symbols, the mark of an import.
    EXPECT_NE(marker->section, "UND");
    EXPECT_FALSE(DefinedDynamicSymbol(kSupportProbePath, "getenv").has_value())
        << "getenv is only imported";
}

TEST(NeededLibraries, ListsTheSharedLibrariesInOrder) {
    const std::vector<std::string> needed = NeededLibraries(kSupportProbePath);
    // An empty list must stop the test here, because end() - 1 below needs at least one element.
    ASSERT_FALSE(needed.empty());
    // libc comes last, but for the dynamic loader, which a hardened armhf program needs
    // after it for the stack protector's guard (__stack_chk_guard lives in ld.so there).
    auto last = needed.end() - 1;
    // rfind with position 0 can match only at the start, so this is a prefix test. For a list
    // ending in libc.so.6, ld-linux-armhf.so.3 it steps back to libc.so.6, and the size check
    // keeps that step inside the list.
    if (needed.size() > 1 && last->rfind("ld-linux", 0) == 0)
        --last;
    EXPECT_EQ(*last, "libc.so.6");
    EXPECT_TRUE(NeededLibraries("/nonexistent/program").empty());
}

} // namespace
} // namespace testsupport
