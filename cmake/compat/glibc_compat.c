/* Two symbols that GCC 12's static C++ library takes from glibc 2.32 and 2.36, defined
   for builds against an older glibc (linked only there). */
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <unistd.h>

/* Zero: the C++ library never assumes a single thread and always takes its atomic paths. */
char __libc_single_threaded = 0;

/* Fills buffer from /dev/urandom, for kernels without getrandom (before 3.17). */
static int read_urandom(unsigned char *buffer, size_t length) {
    int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC | O_NOCTTY);
    size_t got = 0;
    while (fd >= 0 && got < length) {
        ssize_t n = read(fd, buffer + got, length - got);
        if (n > 0)
            got += (size_t)n;
        else if (n == 0 || errno != EINTR)
            break;
    }
    if (fd >= 0)
        close(fd);
    return got == length ? 0 : -1;
}

/* std::random_device's "arc4random" source, from the kernel's generator. Without it there
   is no value to give: any failure other than an interruption ends the process. */
uint32_t arc4random(void) {
    uint32_t value = 0;
    unsigned char *bytes = (unsigned char *)&value;
    size_t got = 0;
    while (got < sizeof value) {
        ssize_t n = getrandom(bytes + got, sizeof value - got, 0);
        if (n > 0) {
            got += (size_t)n;
        } else if (n < 0 && errno == ENOSYS) {
            if (read_urandom(bytes + got, sizeof value - got) == 0)
                return value;
            fprintf(stderr, "arc4random: cannot read /dev/urandom: %s\n", strerror(errno));
            abort();
        } else if (n < 0 && errno != EINTR) {
            fprintf(stderr, "arc4random: getrandom failed: %s\n", strerror(errno));
            abort();
        }
    }
    return value;
}
