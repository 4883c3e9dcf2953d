// The decoder as the program builds it, with every allocation zeroed. On a malformed JPEG
// whose scan uses a Huffman table it never defined, stb decodes with that table's
// uninitialised heap bytes and reads far outside its arrays, depending on what earlier
// inputs left in the heap. The program decodes only its built-in pictures and never meets
// such input; zeroed tables make it fail cleanly, so the fuzz runs stay about our loader.
#include <cstdlib>

#define STBI_MALLOC(size) calloc(1, size)
#define STBI_REALLOC(pointer, size) realloc(pointer, size)
#define STBI_FREE(pointer) free(pointer)
#include "stb_image_impl.cpp"
