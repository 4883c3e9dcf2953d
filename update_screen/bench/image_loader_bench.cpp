// load_embedded_image against the decoder alone on the same bytes: what the packing
// and the quarter turn add to each built-in picture's decode.
#include "embedded_pictures.h"
#include "image_loader.h"

#define STBI_NO_STDIO
#include <stb_image.h>

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

struct Picture {
    const unsigned char *data;
    int32_t length;
};

const Picture pictures[] = {
    {background_image, background_image_length},
    {done_image, done_image_length},
    {progress_bar_image, progress_bar_image_length},
};

void decode_only(benchmark::State &state) {
    const Picture &picture = pictures[state.range(0)];
    for (auto _ : state) {
        int width = 0;
        int height = 0;
        int channels = 0;
        stbi_uc *rgba =
            stbi_load_from_memory(picture.data, picture.length, &width, &height, &channels, 4);
        benchmark::DoNotOptimize(rgba);
        stbi_image_free(rgba);
    }
}

void load_embedded(benchmark::State &state) {
    const Picture &picture = pictures[state.range(0)];
    for (auto _ : state) {
        SDL_Surface *surface = load_embedded_image(picture.data, picture.length);
        benchmark::DoNotOptimize(surface);
        SDL_FreeSurface(surface);
    }
}

// Arguments: 0 background_image, 1 done_image, 2 progress_bar_image.
BENCHMARK(decode_only)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);
BENCHMARK(load_embedded)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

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
