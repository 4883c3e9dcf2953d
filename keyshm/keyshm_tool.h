// The keyshm command line: lists, shows or changes the key settings 0 to 11.
#pragma once

#include <cstdint>

// Converts KEY or VALUE as atoi does (leading white space, optional sign, decimal digits
// up to the first other character; 0 for text without a number). Numbers beyond the int
// range saturate at INT_MAX or INT_MIN.
int32_t ParseKeyShmArg(const char *text);

// Runs one keyshm invocation; always returns 0, the program's exit status.
int RunKeyShmTool(int argc, char **argv);
