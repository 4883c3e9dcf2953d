// load_embedded_image against the decoder alone on the same bytes: what the packing
// and the quarter turn add to each built-in picture's decode.
//
// decode_only and load_embedded time each side on its own. load_over_decode times
// both in the same iterations, one right after the other in alternating order, so that
// a change of clock speed or a busy neighbour core hits both sides alike; its counter
// overhead_pct is the load's extra time in percent of the decode. Pin the run to one
// core for steady figures, e.g. taskset -c 2 update_screen_bench.
#include "embedded_pictures.h"
#include "image_loader.h"

#define STBI_NO_STDIO
#include <stb_image.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Picture {
    const unsigned char *data;
    int32_t length;
};

const Picture kPictures[] = {
    {background_image, background_image_length},
    {done_image, done_image_length},
    {progress_bar_image, progress_bar_image_length},
};

// The baseline: the decoder build the loader links, asked for the same 4 channels, its
// pixels released as the loader releases them.
void decode_and_free(const Picture &picture) {
    int width = 0;
    int height = 0;
    int channels = 0;
    stbi_uc *rgba =
        stbi_load_from_memory(picture.data, picture.length, &width, &height, &channels, 4);
    benchmark::DoNotOptimize(rgba);
    stbi_image_free(rgba);
}

void load_and_free(const Picture &picture) {
    SDL_Surface *surface = load_embedded_image(picture.data, picture.length);
    benchmark::DoNotOptimize(surface);
    SDL_FreeSurface(surface);
}

void decode_only(benchmark::State &state) {
    const Picture &picture = kPictures[state.range(0)];
    for (auto _ : state) {
        decode_and_free(picture);
    }
}

void load_embedded(benchmark::State &state) {
    const Picture &picture = kPictures[state.range(0)];
    for (auto _ : state) {
        load_and_free(picture);
    }
}

using Clock = std::chrono::steady_clock;

double seconds_taken(void (*work)(const Picture &), const Picture &picture) {
    const Clock::time_point start = Clock::now();
    work(picture);
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each iteration runs one decode and one load, the order alternating; the time per
// iteration reported is the pair's.
void load_over_decode(benchmark::State &state) {
    const Picture &picture = kPictures[state.range(0)];
    double decode_seconds = 0;
    double load_seconds = 0;
    bool decode_first = true;
    for (auto _ : state) {
        if (decode_first) {
            decode_seconds += seconds_taken(decode_and_free, picture);
            load_seconds += seconds_taken(load_and_free, picture);
        } else {
            load_seconds += seconds_taken(load_and_free, picture);
            decode_seconds += seconds_taken(decode_and_free, picture);
        }
        decode_first = !decode_first;
    }
    const double iterations = static_cast<double>(state.iterations());
    state.counters["decode_us"] = decode_seconds / iterations * 1e6;
    state.counters["load_us"] = load_seconds / iterations * 1e6;
    state.counters["overhead_pct"] = (load_seconds / decode_seconds - 1) * 100;
}

double smallest(const std::vector<double> &values) {
    return *std::min_element(values.begin(), values.end());
}

// Arguments: 0 background_image, 1 done_image, 2 progress_bar_image.
BENCHMARK(decode_only)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(load_embedded)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(load_over_decode)
    ->DenseRange(0, 2)
    ->Unit(benchmark::kMicrosecond)
    ->Repetitions(9)
    ->ReportAggregatesOnly(true)
    ->ComputeStatistics("min", smallest);

} // namespace

int main(int argc, char **argv) {
    // The loader prints a line per call: those go to /dev/null, the report to the
    // original standard output.
    fflush(stdout);
    const int report_fd = dup(STDOUT_FILENO);
    const int null_fd = open("/dev/null", O_WRONLY);
    if (report_fd < 0 || null_fd < 0 || dup2(null_fd, STDOUT_FILENO) < 0) {
        perror("redirecting standard output");
        return 1;
    }
    std::ofstream report("/proc/self/fd/" + std::to_string(report_fd));
    benchmark::Initialize(&argc, argv);
    benchmark::ConsoleReporter reporter;
    reporter.SetOutputStream(&report);
    reporter.SetErrorStream(&report);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
