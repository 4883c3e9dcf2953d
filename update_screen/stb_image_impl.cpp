// The stb_image decoder, compiled into the program with only the readers the built-in
// pictures need, so the device needs no shared library for it.
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_JPEG
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb_image.h>
