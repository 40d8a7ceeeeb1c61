// tarvik -l: the listing of one compressed file from its header and records alone,
// line by line after the banner; refusals of the other switches' kind; nothing written.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace {

// The first test compares whole outputs against this text plus the case's own, for listings and
// refusals alike, so a change to the program's banner has to be made here too.
const std::string banner = "\nTarvik v1.65 - the Tarvik developers\n\n";

TEST(ListSwitch, ListingsOfEachFormat) {
    TempDir dir;
    write_file(dir / "plain", text_like(150000, 71));
    // With 64 KiB blocks, 150000 bytes make three: 65536 + 65536 + 18928. The listing must
    // therefore show 3 blocks, and 6 for the doubled file.
    ASSERT_EQ(run_tarvik({"-s1", "-p", "-b16", "plain", "blocks"}, dir.path).exit_code, 0);
    // Neither -p nor -b is given, so this is a single stream. Its -m3 differs from the -m0 of the
    // containers, and -l is passed no settings, so the listed level has to come from the file.
    ASSERT_EQ(run_tarvik({"-s2", "-m3", "plain", "single"}, dir.path).exit_code, 0);
    const Bytes blocks = read_file(dir / "blocks");
    Bytes twice = blocks;
    twice.insert(twice.end(), blocks.begin(), blocks.end());
    write_file(dir / "twice", twice);
    // 100 bytes still hold enough for the format line to be printed, but the records already fail
    // at block 0.
    write_file(dir / "cut", Bytes(blocks.begin(), blocks.begin() + 100));
    write_file(dir / "junk", {'j', 'u', 'n', 'k', 'j', 'u', 'n', 'k', '!'});
    const std::string packed = std::to_string(blocks.size());
    // m is the compressed and n the original size. Both figures are rounded to six decimals by %f:
    // 61294 of 110576 bytes gives 0.554316 and 8 times that, 4.434525 bits per byte.
    const auto ratio = [](uint64_t m, uint64_t n) {
        char text[80];
        std::snprintf(text, sizeof text, "Ratio: %f = %f bpb\n", (double)m / (double)n, 8.0 * (double)m / (double)n);
        return std::string(text);
    };
    // Expected for layout 1 only; the layout 0 fixture has its own check line, without the
    // chaining.
    const std::string chained = "Check: XXH3-64 of each block chained on the record before, and of the whole\n";
    struct Case {
        std::string name;
        int exit_code;
        std::string out;  // after the banner
    };
    // Sizes of files packed here are measured, so a change in compression does not break these
    // cases; the fixture's sizes are fixed numbers because its bytes are.
    const Case cases[] = {
        {"blocks", 0,
         "Format: block container, layout 1\nSettings: -s1 -m0\nBlock size: 65536 bytes (-b16)\n"
         "Blocks: 3 (0 stored as they were)\nOriginal size: 150000 bytes\nCompressed size: " + packed + " bytes\n" +
             ratio(blocks.size(), 150000) + chained},
        {"twice", 0,
         "Format: block container, layout 1\nSettings: -s1 -m0\nBlock size: 65536 bytes (-b16)\n"
         "Containers: 2, one after another\nBlocks: 6 (0 stored as they were)\nOriginal size: 300000 bytes\n"
         "Compressed size: " + std::to_string(twice.size()) + " bytes\n" + ratio(twice.size(), 300000) + chained},
        {"single", 0,
         "Format: single stream\nSettings: -s2 -m3\nOriginal size: known only by restoring the file (tarvik -t "
         "prints it)\nCompressed size: " + std::to_string(read_file(dir / "single").size()) + " bytes\nCheck: none\n"},
        {fixture("container_layout0.trv"), 0,
         "Format: block container, layout 0\nSettings: -s2 -m0\nBlock size: 65536 bytes (-b16)\n"
         "Blocks: 2 (0 stored as they were)\nOriginal size: 110576 bytes\nCompressed size: 61294 bytes\n" +
             ratio(61294, 110576) + "Check: XXH3-64 of each block, and of the whole\n"},
        {"junk", 1, "Unknown Input File Format.\n"},
        {"missing", 1, "file input error.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const RunResult r = run_tarvik({"-l", c.name}, dir.path);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_EQ(r.out, banner + c.out);
    }
    // Kept out of the table because the header part is listed before the damage is met: two lines
    // are looked for instead of the whole output.
    const RunResult damaged = run_tarvik({"-l", "cut"}, dir.path);
    EXPECT_EQ(damaged.exit_code, 1);
    EXPECT_NE(damaged.out.find("Format: block container, layout 1\n"), std::string::npos) << damaged.out;
    EXPECT_NE(damaged.out.find("The container's records are damaged at block 0.\n"), std::string::npos)
        << damaged.out;
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"blocks", "cut", "junk", "plain", "single", "twice"}))
        << "the listing writes nothing";
}

TEST(ListSwitch, RefusedWithOtherModes) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    const Case cases[] = {
        {{"-l", "a", "b"}, "not enough or too many arguments.\n"},
        {{"-l", "-t", "a"}, "not enough or too many arguments.\n"},
        {{"-l", "-c"}, ""},  // refused too; in filter mode the message goes to standard error
        {{"-l", "-d", "a", "b"}, "not enough or too many arguments.\n"},
        {{"-l"}, "Usage: tarvik"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size());
        const RunResult r = run_tarvik(c.args);
        EXPECT_EQ(r.exit_code, 1);
        // A search, not a comparison, since the usage case gives just the beginning of its text.
        EXPECT_NE(r.out.find(c.message), std::string::npos) << r.out;
    }
}

}  // namespace
