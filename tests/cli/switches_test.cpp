/*
 * Checks how accepted argument lists are read: each row of a table goes through the helper, which
 * expects neither a refusal nor a usage request, and the resulting settings and names are compared
 * one by one.
 */
#include "cli/switches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Parsed {
    int speed_digit, memory_level;
    bool decode;
    std::string in_name, out_name;
};

Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "tarvik");
    std::vector<char*> argv;
    // Pointers are taken only after the insert above, which may move the strings and their
    // characters.
    for (std::string& arg : args) argv.push_back(arg.data());
    const CommandLine line = parse_command_line((int)argv.size(), argv.data());
    EXPECT_EQ(line.refusal, nullptr);
    EXPECT_FALSE(line.usage);
    // The names are copied into strings here, since args and the characters argv points into end
    // with this call.
    return {line.speed_digit, line.memory_level, line.decode, line.in_name, line.out_name};
}

TEST(Switches, AcceptedCommandLines) {
    struct Case {
        std::vector<std::string> args;
        Parsed expected;
    };
    // Without switches the speed is 3 and the memory level 0. A repeated switch takes its last
    // value, so -m1 -m5 gives 5.
    const Case cases[] = {
        {{"a", "b"}, {3, 0, false, "a", "b"}},
        {{"-s0", "a", "b"}, {0, 0, false, "a", "b"}},
        {{"-S1", "a", "b"}, {1, 0, false, "a", "b"}},
        {{"-s2", "a", "b"}, {2, 0, false, "a", "b"}},
        {{"-s3", "a", "b"}, {3, 0, false, "a", "b"}},
        {{"-s0abc", "a", "b"}, {0, 0, false, "a", "b"}},
        {{"-M9", "a", "b"}, {3, 9, false, "a", "b"}},
        {{"-m1", "-m5", "a", "b"}, {3, 5, false, "a", "b"}},
        {{"-s0", "-s3", "a", "b"}, {3, 0, false, "a", "b"}},
        {{"-d", "a", "b"}, {3, 0, true, "a", "b"}},
        {{"-Dz", "a", "b"}, {3, 0, true, "a", "b"}},
        {{"a", "-b"}, {3, 0, false, "a", "-b"}},
    };
    for (const Case& c : cases) {
        // Rows sharing a first argument, such as the two starting with -s0, share this trace.
        SCOPED_TRACE(c.args[0]);
        const Parsed got = parse(c.args);
        EXPECT_EQ(got.speed_digit, c.expected.speed_digit);
        EXPECT_EQ(got.memory_level, c.expected.memory_level);
        EXPECT_EQ(got.decode, c.expected.decode);
        EXPECT_EQ(got.in_name, c.expected.in_name);
        EXPECT_EQ(got.out_name, c.expected.out_name);
    }
}

}  // namespace
