#include "bridge.h"

#include <cstdio>

int main() {
    setvbuf(stdout, nullptr, _IOLBF, 0);
    BridgeRun(BridgeStart());
}
