#include "keyshm_tool.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>

namespace {

TEST(ParseKeyShmArg, ConvertsLikeAtoiWhereTheNumberFits) {
    const char *texts[] = {"0",   "42",         "-7",          "+7",  "  12",  "\t\n 5x", "abc",
                           "",    "-",          "+",           "3.9", "007",   "0x1f",    "- 3",
                           "1e3", "2147483647", "-2147483648", " -0", "12abc", "\v+9",    "99 100"};
    for (const char *text : texts) {
        EXPECT_EQ(ParseKeyShmArg(text), atoi(text)) << '"' << text << '"';
    }
}

TEST(ParseKeyShmArg, SaturatesNumbersBeyondTheIntRange) {
    struct Case {
        const char *text;
        int expected;
    };
    const Case cases[] = {
        {"2147483648", INT_MAX},
        {"-2147483649", INT_MIN},
        {"4294967296", INT_MAX},
        {"99999999999999999999999999", INT_MAX},
        {"-99999999999999999999999999", INT_MIN},
        {"  +000000000000000000000000042", 42},
        {"18446744073709551617x", INT_MAX},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ParseKeyShmArg(c.text), c.expected) << '"' << c.text << '"';
    }
}

} // namespace
