// keyshm: lists, shows or changes the key settings in the shared segment.
#include "keyshm_tool.h"

int main(int argc, char **argv) {
    return RunKeyShmTool(argc, argv);
}
