/*
 * Lets tests run code or whole programs in child processes, capture output, enter private
 * namespaces, open ptys and read ELF tables. StartChild forks a child whose output and errors go
 * to memory files; the parent keeps their descriptors in Child until WaitChild or StopChild reaps
 * the process and builds a ChildResult. Programs take the same path: StartProgram puts the
 * emulator's words in front, and ExecInChild prepares the child before the exec. A child that
 * cannot prepare its surroundings exits with kChildSkip, which ChildSkipped recognises. The
 * namespace, mount and pty helpers return an empty string on success and otherwise the reason.
 */
#include "test_support.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

extern char **environ;

namespace testsupport {

namespace {

// Reads errno, so it has to run before any clean-up call that could change it.
std::string Reason(const std::string &what) {
    return what + ": " + strerror(errno);
}

// An interrupted nanosleep writes the time left into pause, so the loop sleeps just the rest. 1500
// ms becomes 1 s and 500000000 ns.
void SleepMs(int ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// Uses the monotonic clock, so that setting the system time does not move a deadline. The value
// has meaning only relative to another NowMs value.
long NowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// An anonymous file for captured output, close-on-exec.
int OpenCaptureFile(const char *name) {
    return static_cast<int>(syscall(SYS_memfd_create, name, MFD_CLOEXEC));
}

// The whole content of a capture file, whatever its current offset.
std::string ReadFromStart(int fd) {
    std::string text;
    char chunk[4096];
    off_t at = 0;
    ssize_t got;
    // pread leaves the file offset alone. A running child shares that offset through its copied
    // descriptor, and moving it would change where its next output lands.
    while ((got = pread(fd, chunk, sizeof chunk, at)) > 0) {
        text.append(chunk, static_cast<size_t>(got));
        at += got;
    }
    return text;
}

// Writes one line of /proc/self/<file> (the user namespace's maps).
std::string WriteProcSelf(const char *file, const std::string &line) {
    const std::string path = std::string("/proc/self/") + file;
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        return Reason("opening " + path);
    }
    const bool written = WriteAll(fd, line.data(), line.size());
    // The reason is taken before close, which may overwrite errno.
    const std::string why = written ? "" : Reason("writing " + path);
    close(fd);
    return why;
}

// A user namespace in which the caller is root (uid and gid 0 mapped to the caller's).
std::string EnterUserNamespace() {
    // Read before unshare: inside the new namespace the ids show as the overflow id until the maps
    // are written.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER) != 0) {
        // The kernel answers EINVAL when a process with several threads asks for a user namespace.
        const bool threads = errno == EINVAL && UserModeEmulation();
        return Reason(threads ? "cannot enter a user namespace under qemu-user (the emulator "
                                "runs threads of its own)"
                              : "cannot enter a user namespace");
    }
    // Without privileges the kernel accepts gid_map only once setgroups is denied, so this comes
    // first. A line such as "0 1000 1" maps id 0 inside to 1000 outside, for a range of one id.
    std::string why = WriteProcSelf("setgroups", "deny");
    if (why.empty()) {
        why = WriteProcSelf("uid_map", "0 " + std::to_string(uid) + " 1");
    }
    if (why.empty()) {
        why = WriteProcSelf("gid_map", "0 " + std::to_string(gid) + " 1");
    }
    return why;
}

// A process killed by a signal has no exit status and gives -1; Collect reports the signal
// separately.
int ExitStatusOf(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Expects a child that has already been reaped, so the capture files are complete. Setting pid to
// -1 keeps later calls from signalling a process that has been given the same number.
ChildResult Collect(Child *child, int status, bool timed_out) {
    ChildResult result;
    result.exit_status = ExitStatusOf(status);
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    result.timed_out = timed_out;
    result.out = ReadFromStart(child->out_fd);
    result.err = ReadFromStart(child->err_fd);
    CloseIfOpen(&child->out_fd);
    CloseIfOpen(&child->err_fd);
    child->pid = -1;
    return result;
}

// The reason for the failed start takes the place of the error output, so that a test which prints
// err shows it.
ChildResult FailedStart(Child *child) {
    ChildResult result;
    result.err = child->failure;
    CloseIfOpen(&child->out_fd);
    CloseIfOpen(&child->err_fd);
    return result;
}

// Waits for pid until deadline (a NowMs value); -1 for no deadline. True when it ended.
bool WaitUntil(pid_t pid, long deadline, int *status) {
    int pause_ms = 1;
    for (;;) {
        pid_t done = waitpid(pid, status, WNOHANG);
        // An error other than an interruption, such as no such child, also ends the wait;
        // otherwise the loop would run forever without a deadline.
        if (done == pid || (done < 0 && errno != EINTR)) {
            return true;
        }
        // Checked after waitpid, so a child that has already ended counts as ended even when the
        // deadline has passed.
        if (deadline >= 0 && NowMs() >= deadline) {
            return false;
        }
        SleepMs(pause_ms);
        // The pause grows from 1 to 10 ms: short children are noticed quickly, and long ones do
        // not cost a busy loop.
        pause_ms = pause_ms < 10 ? pause_ms + 1 : 10;
    }
}

// Sends signal to the child's process group, and to the child itself should it have left
// the group.
void SignalChild(pid_t pid, int signal) {
    kill(-pid, signal);
    kill(pid, signal);
}

// On a missed deadline the process group is killed and then reaped without a deadline, since
// SIGKILL cannot be caught. Output written up to then is still returned, with timed_out set.
ChildResult WaitUntilOrKill(Child *child, long deadline) {
    if (child->pid <= 0) {
        return FailedStart(child);
    }
    int status = 0;
    const bool ended = WaitUntil(child->pid, deadline, &status);
    if (!ended) {
        SignalChild(child->pid, SIGKILL);
        WaitUntil(child->pid, -1, &status);
    }
    return Collect(child, status, !ended);
}

bool IsSanitizerOption(const char *entry) {
    // The prefixes include the equals sign, so a longer name that merely starts the same way does
    // not match.
    for (const char *prefix : {"ASAN_OPTIONS=", "UBSAN_OPTIONS=", "LSAN_OPTIONS="}) {
        if (strncmp(entry, prefix, strlen(prefix)) == 0) {
            return true;
        }
    }
    return false;
}

// An entry without an equals sign counts as a name as a whole, because find then returns npos.
std::string NameOf(const std::string &entry) {
    return entry.substr(0, entry.find('='));
}

// The program's environment: the caller's (or only its sanitizer options), then the
// options' entries replacing any of the same name.
std::vector<std::string> ProgramEnvironment(const RunOptions &options) {
    std::vector<std::string> env;
    for (char **entry = environ; *entry != nullptr; ++entry) {
        if (!options.clear_env || IsSanitizerOption(*entry)) {
            env.emplace_back(*entry);
        }
    }
    for (const std::string &added : options.env) {
        // Removing the old entry first avoids two values for one name, where the program's choice
        // would be uncertain. This also lets a later option replace an earlier one of the same
        // name.
        std::erase_if(env, [&](const std::string &kept) { return NameOf(kept) == NameOf(added); });
        env.push_back(added);
    }
    return env;
}

// The pointers refer into words, so that vector must outlive them and stay unchanged until the
// exec. The closing null is the end mark execvpe needs.
std::vector<char *> PointersTo(std::vector<std::string> &words) {
    std::vector<char *> pointers;
    for (std::string &word : words) {
        pointers.push_back(word.data());
    }
    pointers.push_back(nullptr);
    return pointers;
}

// In the child: namespaces, set-up, working directory, standard input, then the exec.
int ExecInChild(std::vector<std::string> argv, const RunOptions &options) {
    if (options.stdin_fd >= 0 && dup2(options.stdin_fd, STDIN_FILENO) < 0) {
        SkipInChild(Reason("cannot set standard input"));
    }
    if (options.namespaces != 0) {
        const std::string why = EnterPrivateNamespaces(options.namespaces);
        if (!why.empty()) {
            SkipInChild(why);
        }
    }
    if (options.setup) {
        const std::string why = options.setup();
        if (!why.empty()) {
            SkipInChild(why);
        }
    }
    if (!options.work_dir.empty() && chdir(options.work_dir.c_str()) != 0) {
        SkipInChild(Reason("cannot enter " + options.work_dir));
    }
    // Only the standard descriptors reach the program, so that it never holds the test's own
    // pipe ends open.
    for (int fd = 3; fd < 1024; ++fd) {
        // Marking instead of closing keeps the descriptors usable until the exec succeeds. For a
        // number that is not open, fcntl just fails.
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    // Built after setup has run, so variables that setup changes in the child are passed on too.
    std::vector<std::string> env = ProgramEnvironment(options);
    std::vector<char *> argv_pointers = PointersTo(argv);
    std::vector<char *> env_pointers = PointersTo(env);
    execvpe(argv_pointers[0], argv_pointers.data(), env_pointers.data());
    // Goes to the child's captured error output; 127 is the status shells use for a command that
    // was not found.
    fprintf(stderr, "cannot run %s: %s\n", argv[0].c_str(), strerror(errno));
    return 127;
}

Child StartCommand(const std::vector<std::string> &argv, const RunOptions &options) {
    return StartChild([&] { return ExecInChild(argv, options); });
}

// Splits at runs of white space, so the width of readelf's columns does not matter.
std::vector<std::string> Fields(const std::string &line) {
    std::vector<std::string> fields;
    std::istringstream in(line);
    for (std::string field; in >> field;) {
        fields.push_back(field);
    }
    return fields;
}

// The dynamic symbols of path as readelf's table rows.
std::vector<DynamicSymbol> DynamicSymbolRows(const std::string &path) {
    std::vector<DynamicSymbol> rows;
    const ChildResult run = RunCommand({kReadelfPath, "--dyn-syms", "--wide", path});
    if (run.exit_status != 0) {
        return rows;
    }
    // Rows look like "   5: 0001a2b0     4 OBJECT  GLOBAL DEFAULT   24 gLoopRun".
    for (const std::string &line : SplitLines(run.out)) {
        const std::vector<std::string> fields = Fields(line);
        // Symbol rows start with a number and a colon, which headings lack. The nameless first
        // symbol has fewer than eight fields and is dropped here as well.
        if (fields.size() < 8 || fields[0].empty() || fields[0].back() != ':') {
            continue;
        }
        // Cuts off a version suffix: name@VERSION and name@@VERSION both become name.
        const std::string name = fields[7].substr(0, fields[7].find('@'));
        if (!name.empty()) {
            rows.push_back({.name = name,
                            .size = fields[2],
                            .type = fields[3],
                            .binding = fields[4],
                            .section = fields[6]});
        }
    }
    return rows;
}

// Points target at a memory file while body runs, then restores it. If the preparation fails, body
// is not run and the result is empty. Captures can be nested, since each keeps its own copy of the
// descriptor it replaced.
std::string CaptureFd(int target, const std::function<void()> &body) {
    // Text buffered earlier must reach the real target before the switch, or it would turn up in
    // the capture.
    fflush(nullptr);
    int capture = OpenCaptureFile("capture");
    int saved = fcntl(target, F_DUPFD_CLOEXEC, 0);
    if (capture < 0 || saved < 0 || dup2(capture, target) < 0) {
        CloseIfOpen(&capture);
        CloseIfOpen(&saved);
        return "";
    }
    body();
    // Flushed before target is restored, so that text still in stdio's buffers is captured.
    fflush(nullptr);
    dup2(saved, target);
    close(saved);
    std::string text = ReadFromStart(capture);
    close(capture);
    return text;
}

// remove deletes files and empty directories alike. A non-zero result stops the walk in
// RemoveTree.
int RemoveEntry(const char *path, const struct stat *, int, FTW *) {
    return remove(path);
}

} // namespace

bool UserModeEmulation() {
    // A kernel answers get_robust_list for the calling thread; qemu-user lacks the call.
    static const bool emulated = [] {
        void *head = nullptr;
        size_t length = 0;
        return syscall(SYS_get_robust_list, 0, &head, &length) != 0 && errno == ENOSYS;
    }();
    return emulated;
}

pid_t ForkChild() {
    // Without this flush, buffered text would be copied into the child and written twice.
    fflush(nullptr);
    if (UserModeEmulation()) {
        // With SIGCHLD as its only flag and no new stack, clone acts as fork does: the child
        // continues on a copy of the parent's memory.
        return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
    }
    return fork();
}

// Runs body in the child and exits with its result. When the start fails, the reason is left in
// failure, and a later WaitChild turns it into a result and closes the files opened so far.
Child StartChild(const std::function<int()> &body) {
    Child child;
    child.out_fd = OpenCaptureFile("child-stdout");
    child.err_fd = OpenCaptureFile("child-stderr");
    const int no_input = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (child.out_fd < 0 || child.err_fd < 0 || no_input < 0) {
        child.failure = Reason("cannot prepare the child's files");
        if (no_input >= 0) {
            close(no_input);
        }
        return child;
    }
    const pid_t pid = ForkChild();
    if (pid == 0) {
        // A process group of its own lets SignalChild also reach processes that the child starts.
        setpgid(0, 0);
        dup2(no_input, STDIN_FILENO);
        // dup2 clears close-on-exec on the copy, so the standard descriptors survive an exec while
        // the originals are closed by it.
        dup2(child.out_fd, STDOUT_FILENO);
        dup2(child.err_fd, STDERR_FILENO);
        const int code = body();
        fflush(nullptr);
        // _exit skips the exit handlers and static destructors copied from the test process. It
        // does not flush stdio either, hence the fflush above.
        _exit(code);
    }
    close(no_input);
    if (pid < 0) {
        child.failure = Reason("fork failed");
        return child;
    }
    // Also here, so that a kill of the group right after the start reaches the child.
    setpgid(pid, pid);
    child.pid = pid;
    return child;
}

// The time limit counts from this call, not from the start of the child.
ChildResult WaitChild(Child *child, int deadline_ms) {
    return WaitUntilOrKill(child, NowMs() + deadline_ms);
}

// Gives the child grace_ms to end by itself after the signal; then WaitChild kills it and the
// result says timed_out. A child that did not start gets no signal and yields its failure reason.
ChildResult StopChild(Child *child, int signal, int grace_ms) {
    if (child->pid > 0) {
        SignalChild(child->pid, signal);
    }
    return WaitChild(child, grace_ms);
}

std::string ChildOutputSoFar(const Child &child) {
    // After Collect the descriptor is -1 and the text is in the ChildResult instead, so this
    // returns an empty string.
    return child.out_fd >= 0 ? ReadFromStart(child.out_fd) : "";
}

std::string ChildErrorsSoFar(const Child &child) {
    return child.err_fd >= 0 ? ReadFromStart(child.err_fd) : "";
}

bool ChildHasEnded(const Child &child) {
    siginfo_t ended{};
    // WNOWAIT leaves the child to be reaped, so WaitChild can still collect its status. With
    // WNOHANG a running child leaves si_pid at 0. A failing waitid counts as ended.
    return child.pid <= 0 || waitid(P_PID, child.pid, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 ||
           ended.si_pid != 0;
}

// Searches the whole output on each round, so text that arrives in several writes is still found.
// False means the child ended without writing it or the deadline passed; the child itself is
// neither reaped nor killed.
bool WaitForChildOutput(const Child &child, const std::string &text, int deadline_ms) {
    const long deadline = NowMs() + deadline_ms;
    for (;;) {
        if (ChildOutputSoFar(child).find(text) != std::string::npos) {
            return true;
        }
        if (ChildHasEnded(child)) {
            // Ended (or not ours): a last look at what it wrote.
            return ChildOutputSoFar(child).find(text) != std::string::npos;
        }
        if (NowMs() >= deadline) {
            return false;
        }
        SleepMs(5);
    }
}

ChildResult RunChild(const std::function<int()> &body, int deadline_ms) {
    Child child = StartChild(body);
    return WaitChild(&child, deadline_ms);
}

ChildResult RunChildInNamespaces(int namespaces, const std::function<int()> &body,
                                 int deadline_ms) {
    return RunChild(
        [&] {
            // Entered in the child, so the test process keeps its own view of the system.
            const std::string why = EnterPrivateNamespaces(namespaces);
            if (!why.empty()) {
                SkipInChild(why);
            }
            return body();
        },
        deadline_ms);
}

// Does not return. Earlier output is flushed first, so that the reason comes last in the child's
// error output.
void SkipInChild(const std::string &reason) {
    fflush(nullptr);
    fprintf(stderr, "%s\n", reason.c_str());
    fflush(nullptr);
    _exit(kChildSkip);
}

bool ChildSkipped(const ChildResult &result) {
    return result.exit_status == kChildSkip;
}

std::string EnterPrivateNamespaces(int namespaces) {
    // Root tries directly. Other users, and a root that lacks the right, first become root in a
    // user namespace, which permits the second unshare.
    if (geteuid() != 0 || unshare(namespaces) != 0) {
        const std::string why = EnterUserNamespace();
        if (!why.empty()) {
            return why;
        }
        if (unshare(namespaces) != 0) {
            return Reason("cannot enter private namespaces");
        }
    }
    // Where mounts are shared, a new one would spread back to the namespace the child came from;
    // making the whole tree private prevents this.
    if ((namespaces & kPrivateMounts) != 0 &&
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return Reason("cannot make / private");
    }
    return "";
}

std::string MountTmpfs(const std::string &dir) {
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "mode=0755") != 0) {
        return Reason("cannot mount a tmpfs over " + dir);
    }
    return "";
}

std::string BindOver(const std::string &source, const std::string &target) {
    struct stat source_info {};
    if (stat(source.c_str(), &source_info) != 0) {
        return Reason("cannot bind " + source);
    }
    // A bind mount needs an existing target of the matching kind, a directory for a directory and
    // a file for anything else, so a missing one is created.
    if (access(target.c_str(), F_OK) != 0) {
        const bool directory = S_ISDIR(source_info.st_mode);
        const int made = directory ? mkdir(target.c_str(), 0755)
                                   : open(target.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        if (made < 0) {
            return Reason("cannot create " + target);
        }
        // mkdir returned a plain 0 here, while open returned a descriptor that has to be closed.
        if (!directory) {
            close(made);
        }
    }
    if (mount(source.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        return Reason("cannot bind " + source + " over " + target);
    }
    return "";
}

// Goes through the descriptor's entry in /proc, so the caller needs no path for the source.
std::string BindFdOver(int fd, const std::string &target) {
    return BindOver("/proc/self/fd/" + std::to_string(fd), target);
}

// Closes a pair the Pty still holds, so its descriptors must be open or -1 on entry. The slave can
// be opened only after grantpt and unlockpt, and O_NOCTTY keeps the terminal from becoming the
// test's controlling one.
std::string OpenPty(Pty *pty) {
    ClosePty(pty);
    pty->master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty->master < 0) {
        return Reason("posix_openpt");
    }
    if (grantpt(pty->master) != 0 || unlockpt(pty->master) != 0) {
        const std::string why = Reason("unlocking the pty");
        ClosePty(pty);
        return why;
    }
    char name[64];
    if (ptsname_r(pty->master, name, sizeof name) != 0) {
        const std::string why = Reason("ptsname_r");
        ClosePty(pty);
        return why;
    }
    pty->slave_path = name;
    // While this end stays open, reading the master does not fail merely because a program closed
    // its own copy of the slave.
    pty->slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (pty->slave < 0) {
        const std::string why = Reason("opening " + pty->slave_path);
        ClosePty(pty);
        return why;
    }
    return "";
}

void ClosePty(Pty *pty) {
    CloseIfOpen(&pty->master);
    CloseIfOpen(&pty->slave);
    pty->slave_path.clear();
}

std::string CaptureStdout(const std::function<void()> &body) {
    return CaptureFd(STDOUT_FILENO, body);
}

std::string CaptureStderr(const std::function<void()> &body) {
    return CaptureFd(STDERR_FILENO, body);
}

CapturedOutput CaptureOutput(const std::function<void()> &body) {
    CapturedOutput captured;
    // The error capture runs inside the output capture, so body runs once with both descriptors
    // redirected.
    captured.out = CaptureStdout([&] { captured.err = CaptureStderr(body); });
    return captured;
}

// A final newline adds no empty line, but an empty line in between is kept: "a\n\nb\n" gives three
// entries.
std::vector<std::string> SplitLines(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// An unreadable file and an empty one both give an empty string.
std::string ReadWholeFile(const std::string &path) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return "";
    }
    std::string text = ReadAvailable(fd);
    close(fd);
    return text;
}

// Reads until end of file or an error. On a non-blocking descriptor that means what is there now;
// on a blocking pipe it waits until the writers have closed it.
std::string ReadAvailable(int fd) {
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            return text;
        }
        text.append(chunk, static_cast<size_t>(got));
    }
}

bool WriteAll(int fd, const void *data, size_t length) {
    const auto *bytes = static_cast<const char *>(data);
    size_t done = 0;
    while (done < length) {
        ssize_t wrote = write(fd, bytes + done, length - done);
        if (wrote < 0 && errno == EINTR) {
            continue;
        }
        if (wrote <= 0) {
            return false;
        }
        // write may take fewer bytes than asked: if 4 of 10 go out, the next round starts at byte
        // 4 with 6 left.
        done += static_cast<size_t>(wrote);
    }
    return true;
}

// The -1 makes a second call do nothing, so it cannot close a number that has since been given to
// another file.
void CloseIfOpen(int *fd) {
    if (*fd >= 0) {
        close(*fd);
    }
    *fd = -1;
}

std::string WriteFile(const std::string &path, const std::string &content, mode_t mode) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return Reason("cannot create " + path);
    }
    std::string why =
        WriteAll(fd, content.data(), content.size()) ? "" : Reason("cannot write " + path);
    // Some file systems report a failed write only at close. An earlier reason is kept, as it is
    // closer to the cause.
    if (close(fd) != 0 && why.empty()) {
        why = Reason("cannot write " + path);
    }
    // open reduces the mode by the umask and ignores it for an existing file. With umask 022, a
    // requested 0666 would otherwise end as 0644.
    if (why.empty() && chmod(path.c_str(), mode) != 0) {
        why = Reason("cannot set the mode of " + path);
    }
    return why;
}

std::string MakeTempDir(const std::string &stem) {
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR counts as unset; it would otherwise put the directory at the root. mkdtemp
    // writes the final name into pattern itself.
    std::string pattern = std::string(base != nullptr && base[0] != '\0' ? base : "/var/tmp") +
                          "/" + stem + ".XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        return "";
    }
    return pattern;
}

void RemoveTree(const std::string &path) {
    // FTW_DEPTH visits the contents before their directory, which remove needs to find empty.
    // FTW_PHYS does not follow symbolic links, so files outside the tree stay.
    nftw(path.c_str(), RemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::vector<std::string> ProgramCommand(const std::string &program) {
    std::vector<std::string> command;
    // The list ends with a null pointer; when it holds no words, the program is started directly.
    for (const char *const *word = kEmulatorCommand; *word != nullptr; ++word) {
        command.emplace_back(*word);
    }
    command.push_back(program);
    return command;
}

Child StartProgram(const std::string &program, const RunOptions &options) {
    std::vector<std::string> argv = ProgramCommand(program);
    argv.insert(argv.end(), options.args.begin(), options.args.end());
    return StartCommand(argv, options);
}

ChildResult RunProgram(const std::string &program, const RunOptions &options) {
    Child child = StartProgram(program, options);
    return WaitChild(&child, options.deadline_ms);
}

ChildResult RunCommand(const std::vector<std::string> &argv, const RunOptions &options) {
    Child child = StartCommand(argv, options);
    return WaitChild(&child, options.deadline_ms);
}

// Includes symbols the file merely refers to, unlike DefinedDynamicSymbol. If readelf fails, the
// list is empty.
std::vector<std::string> DynamicSymbols(const std::string &path) {
    std::vector<std::string> names;
    for (const DynamicSymbol &symbol : DynamicSymbolRows(path)) {
        names.push_back(symbol.name);
    }
    return names;
}

std::optional<DynamicSymbol> DefinedDynamicSymbol(const std::string &path,
                                                  const std::string &name) {
    for (const DynamicSymbol &symbol : DynamicSymbolRows(path)) {
        // UND marks a symbol that the file uses but expects from another library.
        if (symbol.name == name && symbol.section != "UND") {
            return symbol;
        }
    }
    return std::nullopt;
}

bool HasDynamicSymbol(const std::string &path, const std::string &name) {
    return DefinedDynamicSymbol(path, name).has_value();
}

std::vector<std::string> NeededLibraries(const std::string &path) {
    std::vector<std::string> needed;
    const ChildResult run = RunCommand({kReadelfPath, "--dynamic", "--wide", path});
    if (run.exit_status != 0) {
        return needed;
    }
    // Rows look like " 0x00000001 (NEEDED)  Shared library: [libc.so.6]".
    for (const std::string &line : SplitLines(run.out)) {
        const size_t open = line.find("(NEEDED)");
        // Each search starts where the last one matched, or at the end of the line if it did not,
        // so one missing mark makes the later ones missing too. From "(NEEDED) ... [libc.so.6]"
        // the text between the brackets is kept.
        const size_t from = line.find('[', open == std::string::npos ? line.size() : open);
        const size_t to = line.find(']', from == std::string::npos ? line.size() : from);
        if (open != std::string::npos && from != std::string::npos && to != std::string::npos) {
            needed.push_back(line.substr(from + 1, to - from - 1));
        }
    }
    return needed;
}

} // namespace testsupport
