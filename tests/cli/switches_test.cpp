#include "cli/switches.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/run_settings.h"

namespace {

struct Settings {
    int speed_mode, use_hitcache, image_detection, audio_detection, memory_level;
    bool decode;
    std::string in_name, out_name;
};

Settings parse(std::vector<std::string> args) {
    set_default_settings();
    args.insert(args.begin(), "tarvik");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    const CommandLine line = parse_command_line((int)argv.size(), argv.data());
    return {SpeedMode, UseHitCache, image_detection, audio_detection, MemoryLevel, line.decode, line.in_name, line.out_name};
}

TEST(Switches, AcceptedCommandLines) {
    struct Case {
        std::vector<std::string> args;
        Settings expected;
    };
    const Case cases[] = {
        {{"a", "b"}, {2, 1, 0, 0, 0, false, "a", "b"}},
        {{"-s0", "a", "b"}, {0, 0, 1, 1, 0, false, "a", "b"}},
        {{"-S1", "a", "b"}, {1, 0, 1, 1, 0, false, "a", "b"}},
        {{"-s2", "a", "b"}, {2, 0, 1, 1, 0, false, "a", "b"}},
        {{"-s3", "a", "b"}, {2, 1, 0, 0, 0, false, "a", "b"}},
        {{"-s0abc", "a", "b"}, {0, 0, 1, 1, 0, false, "a", "b"}},
        {{"-M9", "a", "b"}, {2, 1, 0, 0, 9, false, "a", "b"}},
        {{"-m1", "-m5", "a", "b"}, {2, 1, 0, 0, 5, false, "a", "b"}},
        {{"-s0", "-s3", "a", "b"}, {2, 1, 0, 0, 0, false, "a", "b"}},
        {{"-d", "a", "b"}, {2, 1, 0, 0, 0, true, "a", "b"}},
        {{"-Dz", "a", "b"}, {2, 1, 0, 0, 0, true, "a", "b"}},
        {{"a", "-b"}, {2, 1, 0, 0, 0, false, "a", "-b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const Settings got = parse(c.args);
        EXPECT_EQ(got.speed_mode, c.expected.speed_mode);
        EXPECT_EQ(got.use_hitcache, c.expected.use_hitcache);
        EXPECT_EQ(got.image_detection, c.expected.image_detection);
        EXPECT_EQ(got.audio_detection, c.expected.audio_detection);
        EXPECT_EQ(got.memory_level, c.expected.memory_level);
        EXPECT_EQ(got.decode, c.expected.decode);
        EXPECT_EQ(got.in_name, c.expected.in_name);
        EXPECT_EQ(got.out_name, c.expected.out_name);
    }
}

}  // namespace
