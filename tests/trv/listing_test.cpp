// trv -l: one line per file from its header and records alone, and a total line for
// several; single streams, containers of both layouts, concatenated, damaged and
// foreign files. Each line is compared word by word.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "trv/trv_run.h"

namespace {

using Words = std::vector<std::string>;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Splits on any run of white space, so column widths and alignment do not count. A column may
// yield several words: "container L1" under Format is two.
Words words_of(const std::string& line) {
    std::istringstream in(line);
    Words words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

// The listing's lines, each split into words.
std::vector<Words> lines_of(const std::string& text) {
    // A blank line becomes an empty Words and still counts, so a stray one makes the comparison
    // fail.
    std::vector<Words> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(words_of(line));
    return lines;
}

// The packed size as a share of the original with two decimals: 4500 of 9000 gives "50.00%". The
// original size must not be zero, as it is the divisor.
std::string percent(uint64_t packed, uint64_t plain) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f%%", 100.0 * (double)packed / (double)plain);
    return text;
}

const Words header = {"Format", "Speed", "Memory", "Block", "Blocks", "Compressed", "Original", "Ratio", "Check", "Name"};
const std::string note =
    "A single stream records no original size: it is known only by restoring the file (trv -t -v prints it).";

// Every line of standard output has to be given, the header included; of standard error a part is
// enough.
struct ListCase {
    std::string what;
    std::vector<std::string> names;
    int exit_code;
    std::vector<Words> lines;  // standard output, line by line
    std::string message;       // a part of standard error, "" for none
};

TEST(TrvListing, TableOfFiles) {
    TempDir dir;
    const Bytes a = text_like(9000, 61), b = random_bytes(3000, 62);
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    TrvSetup setup;
    setup.cwd = dir.path;
    ASSERT_EQ(run_trv({"a"}, setup).exit_code, 0);
    ASSERT_EQ(run_trv({"-3", "--block-size=1G", "b"}, setup).exit_code, 0);
    // A copy of "a" under another name, so that its output does not meet the a.trv that already
    // exists.
    write_file(dir / "x", a);
    ASSERT_EQ(run_trv({"-x", "--memory=1", "x"}, setup).exit_code, 0);
    // -c sends the stream to standard output, from where it is stored as s.trv; a.trv stays the
    // container made above.
    const TrvRun single = run_trv({"--single", "-2", "--memory=4", "-c", "a"}, setup);
    ASSERT_EQ(single.exit_code, 0);
    write_file(dir / "s.trv", Bytes(single.out.begin(), single.out.end()));
    const Bytes pa = read_file(dir / "a.trv"), pb = read_file(dir / "b.trv"), ps = read_file(dir / "s.trv");
    // Two containers back to back: their listing must add up to 9000 + 3000 = 12000 bytes in 1 + 1
    // = 2 blocks.
    Bytes ab = pa;
    ab.insert(ab.end(), pb.begin(), pb.end());
    write_file(dir / "ab.trv", ab);
    write_file(dir / "cut.trv", Bytes(pa.begin(), pa.begin() + (long)pa.size() / 2));
    write_file(dir / "junk.trv", {'n', 'o', 't', ' ', 'o', 'u', 'r', 's'});
    const std::string old = fixture("container_layout0.trv");
    // In blocks of 64K, 110576 bytes need two: 65536 and the remaining 45040. This is the 2 under
    // Blocks in its row.
    const uint64_t old_plain = 110576;  // the five fixtures it holds
    const uint64_t old_packed = read_file(old).size();
    const std::string sa = std::to_string(pa.size()), sb = std::to_string(pb.size()), ss = std::to_string(ps.size());
    const Words row_a = {"container", "L1", "1", "0", "16M", "1", sa, "9000", percent(pa.size(), 9000),
                         "XXH3-64", "chained", "a.trv"};
    // A dash stands where a single stream has no value to show, such as the original size and the
    // ratio that would need it.
    const Words row_s = {"single", "stream", "2", "4", "-", "-", ss, "-", "-", "none", "s.trv"};
    const Words separator = {"------------", "------------", "-------"};
    const Bytes px = read_file(dir / "x.trv");
    // The rows also fix when the extra lines appear. The total follows two listed files, but not
    // one listed beside a foreign one. A single stream among the files turns the total's original
    // size and ratio into dashes and adds the note once, at the end. If no file can be listed,
    // even the header is left out.
    const ListCase cases[] = {
        {"a container", {"a.trv"}, 0, {header, row_a}, ""},
        {"the strongest setting", {"x.trv"}, 0,
         {header, {"container", "L2", "x", "1", "16M", "1", std::to_string(px.size()), "9000",
                   percent(px.size(), 9000), "XXH3-64", "chained", "x.trv"}},
         ""},
        {"a container of 1G blocks", {"b.trv"}, 0,
         {header, {"container", "L1", "3", "0", "1G", "1", sb, "3000", percent(pb.size(), 3000), "XXH3-64", "chained",
                   "b.trv"}},
         ""},
        {"a single stream", {"s.trv"}, 0, {header, row_s, words_of(note)}, ""},
        {"layout 0", {old}, 0,
         {header, {"container", "L0", "2", "0", "64K", "2", std::to_string(old_packed), std::to_string(old_plain),
                   percent(old_packed, old_plain), "XXH3-64", "per", "block", old}},
         ""},
        {"two containers in one file", {"ab.trv"}, 0,
         {header, {"container", "L1", "x2", "1", "0", "16M", "2", std::to_string(ab.size()), "12000",
                   percent(ab.size(), 12000), "XXH3-64", "chained", "ab.trv"}},
         ""},
        {"several files", {"a.trv", "s.trv"}, 0,
         {header, row_a, row_s, separator,
          {"total", "1", std::to_string(pa.size() + ps.size()), "-", "-", "2", "files"}, words_of(note)},
         ""},
        {"containers only: the total's ratio", {"a.trv", "a.trv"}, 0,
         {header, row_a, row_a, separator,
          {"total", "2", std::to_string(2 * pa.size()), "18000", percent(2 * pa.size(), 18000), "2", "files"}},
         ""},
        {"not a Tarvik file, then one", {"junk.trv", "a.trv"}, 1, {header, row_a},
         "trv: junk.trv: not in Tarvik format\n"},
        {"a missing file", {"gone.trv"}, 1, {}, "trv: gone.trv: No such file or directory\n"},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> args = {"-l"};
        args.insert(args.end(), c.names.begin(), c.names.end());
        const TrvRun r = run_trv(args, setup);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(lines_of(r.out), c.lines) << r.out;
        if (c.message.empty()) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        }
    }
    // A damaged container: its line shows what was read, and the message says so.
    const TrvRun damaged = run_trv({"-l", "cut.trv"}, setup);
    EXPECT_EQ(damaged.exit_code, 1);
    EXPECT_TRUE(contains(damaged.err, "trv: cut.trv: damaged")) << damaged.err;
    const std::vector<Words> lines = lines_of(damaged.out);
    // Stops the test here if the row is absent, since lines[1] is read next.
    ASSERT_EQ(lines.size(), 2u) << damaged.out;
    // Only the five words up to the block size are fixed; the figures after them are left open for
    // a container cut in half.
    EXPECT_EQ(Words(lines[1].begin(), lines[1].begin() + 5), (Words{"container", "L1", "1", "0", "16M"}));
    EXPECT_EQ(lines[1].back(), "cut.trv");
    // Standard input, for "-" or no name.
    setup.input_file = dir / "a.trv";
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-l"}, std::vector<std::string>{"-l", "-"}}) {
        const TrvRun r = run_trv(args, setup);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        Words row = row_a;
        // Only the name differs; every other word, the compressed size included, must equal the
        // row of a.trv.
        row.back() = "stdin";
        EXPECT_EQ(lines_of(r.out), (std::vector<Words>{header, row})) << r.out;
    }
}

}  // namespace
