// A small program the support library's tests run as "a built program of this tree":
//   support_probe args               prints each argument on its own line
//   support_probe env NAME...        prints NAME=value (or NAME unset) for each name
//   support_probe cwd                prints the working directory
//   support_probe stdin              copies standard input to standard output
//   support_probe fds                prints the open descriptors above 2
//   support_probe ns                 prints the identity of its IPC and mount namespaces
//   support_probe exit N             exits with status N
//   support_probe sleep              sleeps until killed
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
// Looked up by name in the program's dynamic symbol table.
__attribute__((used, visibility("default"))) int gProbeMarker = 1;
}

namespace {

void PrintLink(const char *path) {
    char target[256] = {};
    const ssize_t got = readlink(path, target, sizeof target - 1);
    printf("%s\n", got > 0 ? target : "?");
}

int PrintOpenDescriptors() {
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr) {
        return 1;
    }
    const int own = dirfd(fds);
    for (dirent *entry = readdir(fds); entry != nullptr; entry = readdir(fds)) {
        const int fd = atoi(entry->d_name);
        if (entry->d_name[0] != '.' && fd > 2 && fd != own) {
            printf("%d\n", fd);
        }
    }
    closedir(fds);
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const char *mode = argc > 1 ? argv[1] : "";
    if (strcmp(mode, "args") == 0) {
        for (int i = 2; i < argc; ++i) {
            printf("%s\n", argv[i]);
        }
    } else if (strcmp(mode, "env") == 0) {
        for (int i = 2; i < argc; ++i) {
            const char *value = getenv(argv[i]);
            printf(value != nullptr ? "%s=%s\n" : "%s unset\n", argv[i], value);
        }
    } else if (strcmp(mode, "cwd") == 0) {
        char cwd[4096];
        printf("%s\n", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
    } else if (strcmp(mode, "stdin") == 0) {
        for (int c = getchar(); c != EOF; c = getchar()) {
            putchar(c);
        }
    } else if (strcmp(mode, "fds") == 0) {
        return PrintOpenDescriptors();
    } else if (strcmp(mode, "ns") == 0) {
        PrintLink("/proc/self/ns/ipc");
        PrintLink("/proc/self/ns/mnt");
    } else if (strcmp(mode, "exit") == 0 && argc > 2) {
        return atoi(argv[2]);
    } else if (strcmp(mode, "sleep") == 0) {
        printf("sleeping\n");
        fflush(stdout);
        for (;;) {
            pause();
        }
    } else {
        fprintf(stderr, "support_probe: unknown mode '%s'\n", mode);
        return 2;
    }
    return 0;
}
