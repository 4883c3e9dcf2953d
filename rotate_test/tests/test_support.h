// Helpers shared by the rotation test's tests: output capture, private mount
// namespaces for the framebuffer path, temporary working directories.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <sched.h>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

inline std::string read_file(const std::string &path) {
    std::string text;
    FILE *file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) {
        return text;
    }
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, got);
    }
    std::fclose(file);
    return text;
}

inline std::string make_temp_dir() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/rotate_test.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        return "";
    }
    return pattern;
}

inline std::string make_temp_file() {
    const char *base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/rotate_out.XXXXXX";
    const int fd = mkstemp(pattern.data());
    if (fd < 0) {
        return "";
    }
    close(fd);
    return pattern;
}

// Redirects one standard descriptor (1 or 2) into a temporary file while it lasts.
struct FdCapture {
    int target;
    int saved;
    std::string path;
};

inline FdCapture start_capture(int target) {
    std::fflush(target == 1 ? stdout : stderr);
    FdCapture capture = {target, dup(target), make_temp_file()};
    const int fd = open(capture.path.c_str(), O_WRONLY | O_TRUNC);
    dup2(fd, target);
    close(fd);
    return capture;
}

inline std::string finish_capture(const FdCapture &capture) {
    std::fflush(capture.target == 1 ? stdout : stderr);
    dup2(capture.saved, capture.target);
    close(capture.saved);
    std::string text = read_file(capture.path);
    unlink(capture.path.c_str());
    return text;
}

// What a child process left: its exit status (-1 if killed by a signal), its standard
// output and error, and the report string its body returned.
struct ChildResult {
    bool isolated; // false: the private namespace could not be set up
    std::string skip_reason;
    int status;
    std::string out;
    std::string err;
    std::string report;
};

enum class FbNode {
    kMissing,     // nothing at /dev/fb0
    kRegularFile, // a plain file bound over /dev/fb0
};

// In the child: a private mount namespace with a fresh tmpfs on /dev, so that nothing
// of the machine's /dev is reachable, and the requested node at /dev/fb0.
inline std::string isolate_framebuffer(FbNode node, const std::string &plain_file) {
    if (unshare(CLONE_NEWNS) != 0) {
        return std::string("unshare(CLONE_NEWNS) failed: ") + std::strerror(errno);
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("making / private failed: ") + std::strerror(errno);
    }
    if (mount("tmpfs", "/dev", "tmpfs", 0, "mode=0755") != 0) {
        return std::string("tmpfs on /dev failed: ") + std::strerror(errno);
    }
    if (node == FbNode::kRegularFile) {
        const int fd = open("/dev/fb0", O_CREAT | O_WRONLY, 0666);
        if (fd < 0) {
            return std::string("creating /dev/fb0 failed: ") + std::strerror(errno);
        }
        close(fd);
        if (mount(plain_file.c_str(), "/dev/fb0", nullptr, MS_BIND, nullptr) != 0) {
            return std::string("binding a file over /dev/fb0 failed: ") + std::strerror(errno);
        }
    }
    if (access("/dev/fb0", F_OK) == 0 && node == FbNode::kMissing) {
        return "/dev/fb0 still exists in the private namespace";
    }
    return "";
}

// A child process as fork makes it. Under qemu-arm user-mode emulation glibc's fork
// crashes in the child (null access after the failing set_robust_list); a bare clone
// with SIGCHLD is what fork does in the kernel and works there as on the device.
inline pid_t fork_child() {
#if defined(__arm__)
    return static_cast<pid_t>(syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0));
#else
    return fork();
#endif
}

// Runs body in a forked child inside the namespace of isolate_framebuffer, with its
// standard output and error in files. body may exec; then the report stays empty.
inline ChildResult run_isolated(FbNode node, const std::function<std::string()> &body) {
    ChildResult result = {true, "", -1, "", "", ""};
    const std::string out_path = make_temp_file();
    const std::string err_path = make_temp_file();
    const std::string plain_file = make_temp_file();
    {
        FILE *plain = std::fopen(plain_file.c_str(), "wb");
        const std::string page(4096, '\x5a');
        std::fwrite(page.data(), 1, page.size(), plain);
        std::fclose(plain);
    }
    int report_pipe[2];
    if (pipe2(report_pipe, O_CLOEXEC) != 0) {
        result.isolated = false;
        result.skip_reason = "pipe failed";
        return result;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    const pid_t pid = fork_child();
    if (pid == 0) {
        close(report_pipe[0]);
        std::string report;
        const std::string problem = isolate_framebuffer(node, plain_file);
        if (!problem.empty()) {
            report = "skip:" + problem;
        } else {
            const int out_fd = open(out_path.c_str(), O_WRONLY | O_TRUNC);
            const int err_fd = open(err_path.c_str(), O_WRONLY | O_TRUNC);
            dup2(out_fd, 1);
            dup2(err_fd, 2);
            close(out_fd);
            close(err_fd);
            report = body();
            std::fflush(stdout);
            std::fflush(stderr);
        }
        if (write(report_pipe[1], report.data(), report.size()) < 0) {
            _exit(126);
        }
        _exit(0);
    }
    close(report_pipe[1]);
    char buffer[512];
    ssize_t got;
    while ((got = read(report_pipe[0], buffer, sizeof buffer)) > 0) {
        result.report.append(buffer, static_cast<size_t>(got));
    }
    close(report_pipe[0]);
    int wait_status = 0;
    waitpid(pid, &wait_status, 0);
    result.status = WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : -1;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    unlink(plain_file.c_str());
    if (result.report.rfind("skip:", 0) == 0) {
        result.isolated = false;
        result.skip_reason = result.report.substr(5);
    }
    return result;
}

// What a run without a framebuffer writes before it stops: the table's corner lines, the
// framebuffer banner and open failure, then the failed pan.
inline const std::string kNoFramebufferRunLines = "x=0,y=0  sx=639,sy=0\n"
                                                  "x=479,y=0  sx=639,sy=479\n"
                                                  "x=0,y=639  sx=0,sy=0\n"
                                                  "x=479,y=639  sx=0,sy=479\n"
                                                  "================= lcd_fb_init ===============\n"
                                                  "cat't open /dev/fb0 \n"
                                                  "s_vinfo.yoffset:0\n"
                                                  "FBIOPAN_DISPLAY fail\n";
