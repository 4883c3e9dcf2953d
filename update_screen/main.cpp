// fwupdate_screen: the display during a firmware update.
#include "update_flow.h"

#include <cstdio>

int main() {
    // "poweroff" ends every process: no line may wait in a buffer for it.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    return run_update_screen();
}
