// Arbitrary bytes into the picture loader: whatever the decoder makes of them, a load
// gives a surface of the turned size or none, and never writes outside its buffers.
#include "image_loader.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // The loader's line per call would flood the run's log.
    if (freopen("/dev/null", "w", stdout) == nullptr) {
        abort();
    }
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size > INT32_MAX) {
        return 0;
    }
    SDL_Surface *surface = load_embedded_image(data, static_cast<int32_t>(size));
    if (surface != nullptr) {
        if (surface->w < 1 || surface->h < 1 || surface->w * surface->h > kImageStagingPixels) {
            abort();
        }
        SDL_FreeSurface(surface);
    }
    return 0;
}
