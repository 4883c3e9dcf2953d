/* Two symbols that GCC 12's static C++ library takes from glibc 2.32 and 2.36, defined
   for builds against an older glibc (linked only there). */
#include <stddef.h>
#include <stdint.h>
#include <sys/random.h>

/* Zero: the C++ library never assumes a single thread and always takes its atomic paths. */
char __libc_single_threaded = 0;

/* std::random_device's "arc4random" source, from the kernel's generator. */
uint32_t arc4random(void) {
    uint32_t value = 0;
    size_t got = 0;
    while (got < sizeof value) {
        ssize_t n = getrandom((char *)&value + got, sizeof value - got, 0);
        if (n > 0)
            got += (size_t)n;
    }
    return value;
}
