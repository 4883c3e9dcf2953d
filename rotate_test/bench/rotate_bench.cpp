// rotate_frame90 against a plain copy of the same 1,228,800 bytes, the straightforward
// gather in ascending order, (where available) libyuv's ARGBRotate, and the same count
// of table reads, source reads and destination writes on data held in the first-level
// cache: the least that any visiting order of the frame can cost.
// Run pinned, with the cases interleaved so that the load of a shared machine falls on
// all of them alike:
//   taskset -c 2 rotate_test_bench --benchmark_repetitions=5
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true
#include "rotate_table.h"

#include <array>
#include <benchmark/benchmark.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>
#if ROTATE_BENCH_LIBYUV
#include <libyuv/rotate_argb.h>
#endif

namespace {

constexpr size_t kFrameBytes = kFramePixels * sizeof(std::uint32_t);
static_assert(kFrameBytes == 1228800);

struct Frames {
    std::vector<std::uint32_t> src;
    std::vector<std::uint32_t> dst;
    std::vector<std::uint32_t> expected;
};

// Builds the table once (its corner lines go to stderr, out of the benchmark's report)
// and a source frame whose every word differs.
Frames &frames() {
    static Frames f = [] {
        fflush(stdout);
        FILE *saved = stdout;
        stdout = stderr;
        make_rotate_table90();
        stdout = saved;
        Frames made;
        made.src.resize(kFramePixels);
        made.dst.resize(kFramePixels);
        made.expected.resize(kFramePixels);
        for (int i = 0; i < kFramePixels; ++i) {
            made.src[i] = static_cast<std::uint32_t>(i) * 2654435761u;
        }
        for (int py = 0; py < kPortraitHeight; ++py) {
            for (int px = 0; px < kPortraitWidth; ++px) {
                made.expected[py * kPortraitWidth + px] =
                    made.src[px * kLandscapeWidth + (kLandscapeWidth - 1 - py)];
            }
        }
        return made;
    }();
    return f;
}

void require_expected(benchmark::State &state, Frames &f) {
    if (std::memcmp(f.dst.data(), f.expected.data(), kFrameBytes) != 0) {
        state.SkipWithError("output differs from the quarter turn");
        std::fprintf(stderr, "output differs from the quarter turn\n");
        std::abort();
    }
}

__attribute__((noinline)) void ascending_gather(const std::uint32_t *src, std::uint32_t *dst) {
    for (int i = 0; i < kFramePixels; ++i) {
        dst[i] = src[rotate_table90[i]];
    }
}

template <typename Run> void run_case(benchmark::State &state, Run run) {
    Frames &f = frames();
    std::fill(f.dst.begin(), f.dst.end(), 0);
    run(f);
    require_expected(state, f);
    for (auto _ : state) {
        run(f);
        benchmark::DoNotOptimize(f.dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}

void BM_memcpy(benchmark::State &state) {
    Frames &f = frames();
    for (auto _ : state) {
        std::memcpy(f.dst.data(), f.src.data(), kFrameBytes);
        benchmark::DoNotOptimize(f.dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}

void BM_rotate_frame90(benchmark::State &state) {
    // The line of every call goes to a null stream, as a terminal would slow it.
    FILE *sink = std::fopen("/dev/null", "w");
    FILE *saved = stdout;
    stdout = sink;
    run_case(state, [](Frames &f) { rotate_frame90(f.src.data(), f.dst.data()); });
    stdout = saved;
    std::fclose(sink);
}

void BM_ascending_gather(benchmark::State &state) {
    run_case(state, [](Frames &f) { ascending_gather(f.src.data(), f.dst.data()); });
}

// 2,048 words of table, source and destination, 150 passes: 307,200 pixels.
constexpr int kResidentPixels = 2048;
static_assert(kFramePixels % kResidentPixels == 0);

__attribute__((noinline)) void resident_gather(const std::int32_t *__restrict table,
                                               const std::uint32_t *__restrict src,
                                               std::uint32_t *__restrict dst) {
#pragma GCC unroll 16
    for (int i = 0; i < kResidentPixels; ++i) {
        dst[i] = src[table[i]];
    }
}

void BM_gather_cache_resident(benchmark::State &state) {
    alignas(64) static std::array<std::int32_t, kResidentPixels> table;
    alignas(64) static std::array<std::uint32_t, kResidentPixels> src;
    alignas(64) static std::array<std::uint32_t, kResidentPixels> dst;
    for (int i = 0; i < kResidentPixels; ++i) {
        table[i] = (i * 7) % kResidentPixels;
        src[i] = static_cast<std::uint32_t>(i);
    }
    for (auto _ : state) {
        for (int pass = 0; pass < kFramePixels / kResidentPixels; ++pass) {
            resident_gather(table.data(), src.data(), dst.data());
        }
        benchmark::DoNotOptimize(dst.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kFrameBytes);
}

#if ROTATE_BENCH_LIBYUV
void BM_libyuv_ARGBRotate(benchmark::State &state) {
    run_case(state, [](Frames &f) {
        libyuv::ARGBRotate(reinterpret_cast<const uint8_t *>(f.src.data()), kLandscapeWidth * 4,
                           reinterpret_cast<uint8_t *>(f.dst.data()), kPortraitWidth * 4,
                           kLandscapeWidth, kLandscapeHeight, libyuv::kRotate270);
    });
}
#endif

} // namespace

BENCHMARK(BM_memcpy);
BENCHMARK(BM_rotate_frame90);
BENCHMARK(BM_ascending_gather);
BENCHMARK(BM_gather_cache_resident);
#if ROTATE_BENCH_LIBYUV
BENCHMARK(BM_libyuv_ARGBRotate);
#endif
BENCHMARK_MAIN();
