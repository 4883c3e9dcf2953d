#include "lcd_rotate_test.h"

#include <cstdio>

int main(int, char **) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    return lcd_rotate_test_main();
}
