// Looks at the key-settings segment from outside the key store: "info" prints its
// size and the 32-bit words from byte 24 to its end; "hold" takes the mutex at its
// start, prints "holding" and sleeps until killed. Only the key comes from the key store's
// header; everything else is done by hand, as another program of the device would.
#include "key_shm.h"

#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

int info(int shmid, const char *mem) {
    shmid_ds stat{};
    if (shmctl(shmid, IPC_STAT, &stat) != 0) {
        std::perror("shmctl");
        return 1;
    }
    std::printf("size %zu mode %o\n", static_cast<size_t>(stat.shm_segsz),
                static_cast<unsigned>(stat.shm_perm.mode & 0777));
    for (size_t offset = 24; offset + 4 <= stat.shm_segsz; offset += 4) {
        int32_t word = 0;
        std::memcpy(&word, mem + offset, sizeof(word));
        std::printf("word %zu %d\n", offset, word);
    }
    return 0;
}

int hold(char *mem) {
    auto *mutex = reinterpret_cast<pthread_mutex_t *>(mem);
    int rc = pthread_mutex_lock(mutex);
    std::printf("holding %d\n", rc);
    std::fflush(stdout);
    for (;;)
        pause();
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: probe_shm info|hold\n");
        return 2;
    }
    int shmid = shmget(kKeyShmKey, 0, 0);
    if (shmid < 0) {
        std::printf("no segment: %s\n", std::strerror(errno));
        return 1;
    }
    void *mem = shmat(shmid, nullptr, 0);
    if (mem == reinterpret_cast<void *>(-1)) {
        std::perror("shmat");
        return 1;
    }
    if (std::strcmp(argv[1], "hold") == 0)
        return hold(static_cast<char *>(mem));
    return info(shmid, static_cast<const char *>(mem));
}
