// Support shared by the tests of every program in this tree: child processes with captured
// output and a deadline, private namespaces (also for an unprivileged user), pseudo-terminals,
// output capture at the descriptor level, files, the runner for the built programs and the
// dynamic-symbol check. Test code only: the programs themselves share nothing.
//
// Everything lives in namespace testsupport. Set-up calls return "" on success or the reason
// they failed, so that a test can assert on them or skip with the reason.
//
// Forking: ForkChild is the one way to make a child. It is glibc's fork() on the host and on
// the device (real or emulated), and a raw clone(SIGCHLD) only under qemu-user emulation,
// where the child of a dynamically linked armhf program's fork() crashes. A test program
// therefore needs no -static link to fork under the emulator. The raw clone skips glibc's
// child-side bookkeeping (the robust-mutex list is not registered again), which does not
// matter there: qemu-user has no robust lists at all, so owner-death tests must skip under
// it anyway (UserModeEmulation() says when).
#pragma once

#include "testsupport_tools.h"

#include <sched.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testsupport {

// Exit status by which a child says it could not set itself up here; the reason is on its
// standard error. RunChild's callers turn it into a skip with SKIP_IF_CHILD_SKIPPED.
inline constexpr int kChildSkip = 77;

// Deadline of a child or program run when the caller gives none: it only ends a child that
// hangs, far past what qemu-arm takes on a busy host (two test runs on two cores took a
// 100,000-level tree's removal past 60 s).
inline constexpr int kDefaultDeadlineMs = 300000;

// ---- Child processes ---------------------------------------------------------------------

// True when this process runs under qemu-user emulation (no robust-list system calls).
// Decided once, on the first call.
bool UserModeEmulation();

// A new child process as fork() makes it (see above); stdio is flushed first so nothing
// buffered is written twice. Returns 0 in the child, the child's pid or -1 in the parent.
pid_t ForkChild();

// What a finished child left behind.
struct ChildResult {
    int exit_status = -1;   // the exit status if it exited, else -1
    int signal = 0;         // the signal that ended it, 0 if it exited
    bool timed_out = false; // it was still running at the deadline and was SIGKILLed
    std::string out{};      // everything written to its standard output
    std::string err{};      // everything written to its standard error
};

// A child that is still running. Its standard output and error go to anonymous files the
// parent can read at any time; its standard input is /dev/null. The child leads its own
// process group, so a deadline kills whatever it started as well.
struct Child {
    pid_t pid = -1;
    int out_fd = -1;
    int err_fd = -1;
    std::string failure{}; // why it could not be started ("" when it was)
};

// Starts body in a child; the child exits with body's result (after flushing stdio).
// GoogleTest assertions inside body are lost: report through output and exit status.
// On failure pid is -1 and failure says why; WaitChild then returns it as err.
Child StartChild(const std::function<int()> &body);

// Waits for the child until deadline_ms have passed, then SIGKILLs its process group;
// collects its output and closes its files. child->pid is -1 afterwards.
ChildResult WaitChild(Child *child, int deadline_ms = kDefaultDeadlineMs);

// Sends signal to the child's process group, then waits as WaitChild does for up to
// grace_ms.
ChildResult StopChild(Child *child, int signal, int grace_ms = 10000);

// What the running child has written so far to its standard output / error.
std::string ChildOutputSoFar(const Child &child);
std::string ChildErrorsSoFar(const Child &child);

// True when the child has ended, or is no running child of this process. It is not
// reaped: WaitChild still collects it.
bool ChildHasEnded(const Child &child);

// Polls the child's standard output until it contains text (true) or deadline_ms have
// passed or the child has ended (false).
bool WaitForChildOutput(const Child &child, const std::string &text, int deadline_ms);

// StartChild and WaitChild in one.
ChildResult RunChild(const std::function<int()> &body, int deadline_ms = kDefaultDeadlineMs);

// RunChild, the child first entering EnterPrivateNamespaces(namespaces); if it cannot, the
// child exits kChildSkip with the reason.
ChildResult RunChildInNamespaces(int namespaces, const std::function<int()> &body,
                                 int deadline_ms = kDefaultDeadlineMs);

// In a child: writes reason to standard error and exits kChildSkip.
[[noreturn]] void SkipInChild(const std::string &reason);

// True when the child exited kChildSkip (it could not set itself up).
bool ChildSkipped(const ChildResult &result);

// In a test: skips it, with the child's reason, when the child could not set itself up.
#define SKIP_IF_CHILD_SKIPPED(result)                                                              \
    if (!::testsupport::ChildSkipped(result)) {                                                    \
    } else                                                                                         \
        GTEST_SKIP() << (result).err

// ---- Case tables -------------------------------------------------------------------------

// The name generator for parameterised cases that carry their own name (a member `name`):
//   INSTANTIATE_TEST_SUITE_P(Kinds, Suite, testing::ValuesIn(kCases), testsupport::kCaseName);
inline constexpr auto kCaseName = [](const auto &info) { return std::string(info.param.name); };

// ---- Private namespaces and mounts -------------------------------------------------------

// Flags for EnterPrivateNamespaces.
inline constexpr int kPrivateMounts = CLONE_NEWNS; // own mount table, / made private
inline constexpr int kPrivateIpc = CLONE_NEWIPC;   // own SysV IPC key space

// In the calling (child, single-threaded) process: enters new mount and/or IPC namespaces.
// Without root it first enters a user namespace that maps the caller to root (setgroups
// denied), so the same tests run unprivileged. With kPrivateMounts, / is made private
// recursively, so nothing mounted here reaches the machine. Returns "" or the reason.
// Under qemu-user the emulator's own threads forbid entering a user namespace; the device
// tree therefore starts each registered test program inside one already when not root.
std::string EnterPrivateNamespaces(int namespaces);

// Mounts an empty tmpfs over directory dir (for example /dev or /tmp). Descriptors opened
// before stay usable. Inside a private mount namespace only.
std::string MountTmpfs(const std::string &dir);

// Binds source over target, creating target first (an empty file, or a directory when
// source is one) if it does not exist. Inside a private mount namespace only.
std::string BindOver(const std::string &source, const std::string &target);

// Binds the file open as fd over target (see BindOver). The descriptor must have been opened
// inside the current mount namespace.
std::string BindFdOver(int fd, const std::string &target);

// ---- Pseudo-terminals --------------------------------------------------------------------

// A pseudo-terminal pair, both ends close-on-exec and without controlling-terminal effects.
struct Pty {
    int master = -1;
    int slave = -1;
    std::string slave_path{}; // /dev/pts/N
};

// Opens a pty pair into *pty. Returns "" or the reason.
std::string OpenPty(Pty *pty);

// Closes whichever ends are open.
void ClosePty(Pty *pty);

// ---- Output capture in this process ------------------------------------------------------

// What body wrote to standard output (or error) at the descriptor level: printf, write(1)
// and child processes alike. stdio is flushed before and after.
std::string CaptureStdout(const std::function<void()> &body);
std::string CaptureStderr(const std::function<void()> &body);

// Both at once.
struct CapturedOutput {
    std::string out{};
    std::string err{};
};
CapturedOutput CaptureOutput(const std::function<void()> &body);

// ---- Files -------------------------------------------------------------------------------

// The lines of text, without their line ends (a last line without one included).
std::vector<std::string> SplitLines(const std::string &text);

// The whole file at path ("" when it cannot be read).
std::string ReadWholeFile(const std::string &path);

// Everything readable from fd from its current offset until end of file, or until a
// non-blocking descriptor has nothing more (a pipe's waiting bytes).
std::string ReadAvailable(int fd);

// Writes all length bytes at data to fd, going on after interruptions; false on failure.
bool WriteAll(int fd, const void *data, size_t length);

// Closes *fd if it is open, and sets it to -1.
void CloseIfOpen(int *fd);

// Writes content to path (created or truncated) and sets its mode. Returns "" or the reason.
std::string WriteFile(const std::string &path, const std::string &content, mode_t mode = 0644);

// A new empty directory named after stem, under $TMPDIR or else /var/tmp (not /tmp, which a
// test's private namespace may cover). Returns its path, "" on failure.
std::string MakeTempDir(const std::string &stem);

// Removes path and everything below it (does not follow symbolic links).
void RemoveTree(const std::string &path);

// ---- Running programs --------------------------------------------------------------------

// How to run a program. Designated initialisers keep calls short:
//   RunProgram(kKeyshmPath, {.args = {"get", "3"}, .namespaces = kPrivateIpc}).
struct RunOptions {
    std::vector<std::string> args{};      // arguments after the program's name
    std::vector<std::string> env{};       // NAME=value entries, added to or replacing the caller's
    bool clear_env = false;               // start from an empty environment (the sanitizers'
                                          // *SAN_OPTIONS are kept)
    int namespaces = 0;                   // EnterPrivateNamespaces flags, 0 for none
    std::function<std::string()> setup{}; // run in the child after the namespaces, before the
                                          // program: "" or why it failed (the child then
                                          // exits kChildSkip)
    std::string work_dir{};               // working directory, "" to keep the caller's
    int stdin_fd = -1;                    // the program's standard input, -1 for /dev/null
    int deadline_ms = kDefaultDeadlineMs;
};

// Starts a built program of this tree (its path from the suite's generated header) through
// the cross-build's emulator when there is one (kEmulatorCommand). The program gets only the
// standard descriptors. A failed set-up shows as kChildSkip, a failed exec as exit status 127,
// each with the reason on standard error.
Child StartProgram(const std::string &program, const RunOptions &options);

// StartProgram, then WaitChild with options.deadline_ms.
ChildResult RunProgram(const std::string &program, const RunOptions &options = {});

// Runs a command of the build machine (argv[0] searched on PATH, never the emulator), with
// options.args ignored.
ChildResult RunCommand(const std::vector<std::string> &argv, const RunOptions &options = {});

// The command RunProgram executes: kEmulatorCommand followed by the program.
std::vector<std::string> ProgramCommand(const std::string &program);

// ---- Built programs ----------------------------------------------------------------------

// One row of a dynamic symbol table, its fields as readelf prints them.
struct DynamicSymbol {
    std::string name{};    // without its version suffix
    std::string size{};    // in bytes
    std::string type{};    // OBJECT, FUNC, ...
    std::string binding{}; // GLOBAL, WEAK, ...
    std::string section{}; // the section index, UND for an imported symbol
};

// The names in the dynamic symbol table of the ELF file at path (version suffixes removed),
// read with the build's readelf (kReadelfPath). Empty when readelf fails.
std::vector<std::string> DynamicSymbols(const std::string &path);

// The row of name when it is a defined dynamic symbol of the ELF file at path.
std::optional<DynamicSymbol> DefinedDynamicSymbol(const std::string &path, const std::string &name);

// True when name is a defined dynamic symbol of the ELF file at path.
bool HasDynamicSymbol(const std::string &path, const std::string &name);

// The NEEDED entries (shared libraries) of the ELF file at path, in order.
std::vector<std::string> NeededLibraries(const std::string &path);

} // namespace testsupport
