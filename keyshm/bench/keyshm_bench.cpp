// Cost of one settings access (GetKeyShm, SetKeyShm) and of the module's own lock and
// unlock (a time-limited lock, its kind checked first) against a bare lock and unlock of
// the same robust, process-shared mutex, and of one attach and detach. Runs in a private IPC
// namespace, so the machine's own segment is never touched.
#include "key_shm.h"

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

KeyShmHandle s_handle;

pthread_mutex_t *SegmentMutex() {
    return &static_cast<KeyShmData *>(s_handle.addr)->mutex;
}

void BM_BareLockUnlock(benchmark::State &state) {
    pthread_mutex_t *mutex = SegmentMutex();
    for (auto _ : state) {
        pthread_mutex_lock(mutex);
        pthread_mutex_unlock(mutex);
    }
}
BENCHMARK(BM_BareLockUnlock);

void BM_LockShmMutex(benchmark::State &state) {
    pthread_mutex_t *mutex = SegmentMutex();
    for (auto _ : state) {
        LockShmMutex(mutex, "bench");
        UnlockShmMutex(mutex, "bench");
    }
}
BENCHMARK(BM_LockShmMutex);

void BM_GetKeyShm(benchmark::State &state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(GetKeyShm(&s_handle, 5));
    }
}
BENCHMARK(BM_GetKeyShm);

void BM_SetKeyShm(benchmark::State &state) {
    int32_t value = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(SetKeyShm(&s_handle, 5, ++value));
    }
}
BENCHMARK(BM_SetKeyShm);

// Attaching to the existing segment and detaching again, as every keyshm run does once;
// its "create shm fail" line goes to /dev/null.
void BM_InitUninitExisting(benchmark::State &state) {
    fflush(stdout);
    int saved_stdout = dup(STDOUT_FILENO);
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDOUT_FILENO);
    for (auto _ : state) {
        KeyShmHandle handle;
        benchmark::DoNotOptimize(InitKeyShm(&handle));
        UninitKeyShm(&handle);
    }
    fflush(stdout);
    dup2(saved_stdout, STDOUT_FILENO);
    close(saved_stdout);
    close(devnull);
}
BENCHMARK(BM_InitUninitExisting);

} // namespace

int main(int argc, char **argv) {
    if (unshare(CLONE_NEWIPC) != 0) {
        fprintf(stderr, "keyshm_bench: no private IPC namespace (needs root): %s\n",
                strerror(errno));
        return 1;
    }
    if (InitKeyShm(&s_handle) < 0) {
        return 1;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    UninitKeyShm(&s_handle);
    return 0;
}
