// The command line as a user meets it: the built binary, its messages and exit codes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace {

// Several tests compare whole outputs that begin with this string, so a change to the program's
// version or banner has to be made here as well.
const std::string banner = "\nTarvik v1.65 - the Tarvik developers\n\n";
// Stops at the word Usage on purpose: the refusal cases compare only as many characters as the
// expected message has, so this prefix stands for the whole help text, which UsageTextIsComplete
// checks to the end.
const std::string usage_start = "Tarvik is a file (de-)compressor based on Halvard's\nDynamic Markov Coding (DMC) algorithm.\n\nUsage";

// Every refused command line prints the banner, then exactly its message.
TEST(CommandLine, RefusalsPrintTheirMessageAndExit1) {
    TempDir dir;
    // The input has to exist, or the cases about switches and argument counts could end in the
    // file input error instead.
    write_file(dir / "a", {'x'});
    struct Case {
        std::vector<std::string> args;
        std::string message;  // the first line after the banner
    };
    // Some lines have more than one thing wrong and so fix which check comes first: "-z -d a" also
    // lacks an output name, yet the switch is what gets reported. A directory given as input (".")
    // ends with the same message as a missing file.
    const Case cases[] = {
        {{}, usage_start},
        {{"a"}, usage_start},
        {{"-d", "a"}, usage_start},
        {{"-d", "-s0", "a", "b"}, usage_start},
        {{"-z", "a", "b"}, "unknown switch.\n"},
        {{"-", "a", "b"}, "unknown switch.\n"},
        {{"-m", "a", "b"}, "unknown memory switch.\n"},
        {{"-mx", "a", "b"}, "unknown memory switch.\n"},
        {{"-s4", "a", "b"}, "unknown speed mode switch.\n"},
        {{"-s", "a", "b"}, "unknown speed mode switch.\n"},
        {{"-z", "-d", "a"}, "unknown switch.\n"},  // switches are read left to right
        {{"-x", "-s0", "a", "b"}, "-x and -s do not go together: -x is a setting of its own.\n"},
        {{"-s3", "-p", "-x", "a", "b"}, "-x and -s do not go together: -x is a setting of its own.\n"},
        {{"-x2", "a", "b"}, "unknown switch.\n"},
        {{"a", "b", "c"}, "not enough or too many arguments.\n"},
        {{"-s1", "a"}, "not enough or too many arguments.\n"},
        {{"-s1", "-m2"}, "not enough or too many arguments.\n"},
        {{"missing", "b"}, "file input error.\n"},
        {{".", "b"}, "file input error.\n"},
        {{"a", "no/such/dir/b"}, "file output error.\n"},
    };
    for (const Case& c : cases) {
        // The empty list is the first case, so args[0] may only be touched after the empty() test.
        SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        const RunResult r = run_tarvik(c.args, dir.path);
        EXPECT_EQ(r.exit_code, 1);
        // This must be an ASSERT: with output shorter than the banner, the substr below would
        // start past the end and throw std::out_of_range.
        ASSERT_EQ(r.out.substr(0, banner.size()), banner);
        EXPECT_EQ(r.out.substr(banner.size(), c.message.size()), c.message);
        EXPECT_EQ(r.out.find("Time :"), std::string::npos) << "no timing line after an error";
    }
    // Checked once after the loop, because no case may create b; a file left by any of them would
    // still be there.
    EXPECT_FALSE(file_exists(dir / "b")) << "a refused run leaves no output";
}

TEST(CommandLine, UsageTextIsComplete) {
    const RunResult r = run_tarvik({});
    const std::string usage =
        "Tarvik is a file (de-)compressor based on Halvard's\nDynamic Markov Coding (DMC) algorithm.\n"
        "\nUsage: tarvik [-<switch 1>] [-<switch 2>] <infile> <outfile>"
        "\nEncoding example: tarvik -s0 -m1 myfile.ext myfile.ext.trv"
        "\nDecoding example: tarvik -d myfile.ext.trv myfile.ext\n"
        "\n<Switches>"
        "\n s:  Speed mode [0-3]:"
        "\n       s0: slowest (DMC+PPM+MATCH)  s2: fast (DMC)"
        "\n       s1: slow (DMC+PPM)           s3: fastest (HITCACHE+DMC) (=default)"
        "\n x:  Strongest: a context-mixing model per block, in the block container"
        "\n       (slower than s0; not with s)"
        "\n m:  Memory usage [0-9]:"
        "\n       m0: 64MB (=default)  m2: 200MB  m4: 400MB  m6: 600MB  m8: 800MB"
        "\n       m1: 100MB            m3: 300MB  m5: 500MB  m7: 700MB  m9: 900MB"
        "\n d:  Decodes <infile> to <outfile>"
        "\n p:  Block container, coded by every processor [p<N>: by N workers]"
        "\n       (with d: restores with at most N workers)"
        "\n b:  Block size of the container [16-30]: 2^N bytes (b24: 16MB =default)"
        "\n t:  Tests <infile>: restores and checks it, writes nothing"
        "\n l:  Lists <infile>: its format, settings, blocks and sizes, writes nothing"
        "\n c:  Filter: standard input to standard output, messages to standard error\n"
        "\nThis is experimental software. Use at your own risk!"
        "\nTarvik uses floating point arithmetic and is NOT hardware independant."
        "\nPlease report bugs to: bugs@tarvik.example\n";
    // Equality over the whole output, so one changed space in the help text, or anything printed
    // after it, fails here.
    EXPECT_EQ(r.out, banner + usage);
}

TEST(CommandLine, CompressionPrintsStatisticsAndTime) {
    TempDir dir;
    write_file(dir / "a", Bytes(1000, 'a'));
    const RunResult r = run_tarvik({"a", "b"}, dir.path);
    EXPECT_EQ(r.exit_code, 0);
    const Bytes packed = read_file(dir / "b");
    // The packed size is taken from the file itself, so a change in how well the coder packs does
    // not break this test; the ratio's value is left open.
    const std::string stats = "\r1000 Bytes encoded to " + std::to_string(packed.size()) + " Bytes\nRatio: ";
    // The progress line is wiped by 79 spaces between carriage returns. Encoding sends two returns
    // before the spaces and decoding only one, so the two expected strings differ; stats brings
    // the return that follows the spaces.
    EXPECT_NE(r.out.find("encoding...\r\r" + std::string(79, ' ') + stats), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\nTime : "), std::string::npos);
    const RunResult d = run_tarvik({"-d", "b", "c"}, dir.path);
    EXPECT_EQ(d.exit_code, 0);
    EXPECT_NE(d.out.find("decoding...\r" + std::string(79, ' ') + "\r" + std::to_string(packed.size()) +
                         " Bytes decoded to 1000 Bytes\n"),
              std::string::npos)
        << d.out;
}

// The end symbol alone: header, no renormalisation byte, three tail bytes.
TEST(CommandLine, EmptyInputPrintsInfiniteRatio) {
    TempDir dir;
    write_file(dir / "a", {});
    const RunResult r = run_tarvik({"a", "b"}, dir.path);
    EXPECT_EQ(r.exit_code, 0);
    // The 8 header bytes and 3 tail bytes make 11. Dividing by an input of 0 bytes gives a
    // floating-point infinity, printed as inf, and must not stop the run.
    EXPECT_NE(r.out.find("\r0 Bytes encoded to 11 Bytes\nRatio: inf = inf bpb\n"), std::string::npos) << r.out;
    const RunResult d = run_tarvik({"-d", "b", "c"}, dir.path);
    EXPECT_EQ(d.exit_code, 0);
    EXPECT_NE(d.out.find("11 Bytes decoded to 0 Bytes\n"), std::string::npos) << d.out;
    EXPECT_TRUE(read_file(dir / "c").empty());
}

TEST(CommandLine, OutputNameMayBeginWithDash) {
    TempDir dir;
    write_file(dir / "a", {'h', 'i'});
    // Once the first file name has been read, a later word is a name even with a dash; before it,
    // -b would be taken as a switch.
    EXPECT_EQ(run_tarvik({"a", "-b"}, dir.path).exit_code, 0);
    EXPECT_TRUE(file_exists(dir / "-b"));
}

TEST(CommandLine, SwitchesReachTheHeader) {
    TempDir dir;
    write_file(dir / "a", {'h', 'i'});
    struct Case {
        std::vector<std::string> args;
        Bytes header;
    };
    // Capital letters work as small ones, and the last of a repeated switch wins: -m1 -m3 puts 3
    // in the fourth byte. The default speed 3 and -s2 both give 0x02 in the third byte; only the
    // last three bytes tell them apart, 00 00 01 against 01 01 00.
    const Case cases[] = {
        {{"a", "b"}, {0x01, 0x41, 0x02, 0x00, 0x03, 0x00, 0x00, 0x01}},
        {{"-S1", "-M2", "a", "b"}, {0x01, 0x41, 0x01, 0x02, 0x03, 0x01, 0x01, 0x00}},
        {{"-m1", "-m3", "-s0", "-s2", "a", "b"}, {0x01, 0x41, 0x02, 0x03, 0x03, 0x01, 0x01, 0x00}},
    };
    for (const Case& c : cases) {
        // Every case writes the same b, so a failed run must end the test here, or the header of
        // the case before could be compared instead.
        ASSERT_EQ(run_tarvik(c.args, dir.path).exit_code, 0);
        const Bytes packed = read_file(dir / "b");
        // Taking 8 bytes needs a packed file at least that long; even an empty input packs to 11.
        EXPECT_EQ(Bytes(packed.begin(), packed.begin() + 8), c.header);
    }
}

// Input and output naming one file would empty the input before it is read.
TEST(CommandLine, SameFileIsRefusedAndInputKept) {
    TempDir dir;
    const Bytes content = text_like(3000, 1);
    write_file(dir / "x", content);
    // The target is relative to the link's own directory, so it leads to x whatever directory the
    // test itself runs in.
    ASSERT_EQ(symlink("x", (dir / "link").c_str()), 0);
    // A hard link is a second name for the same file with no path leading back to x, so comparing
    // names, even after following symbolic links, would not notice it.
    ASSERT_EQ(link((dir / "x").c_str(), (dir / "hard").c_str()), 0);
    const std::vector<std::vector<std::string>> cases = {
        {"x", "x"}, {"x", "./x"}, {"x", "link"}, {"link", "hard"}, {"-s0", "x", "hard"}, {"-d", "x", "x"}};
    for (const auto& args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        const RunResult r = run_tarvik(args, dir.path);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_NE(r.out.find("input and output are the same file.\n"), std::string::npos) << r.out;
        EXPECT_EQ(read_file(dir / "x"), content);
    }
}

// Swapped names (-d on the original): the existing output is left exactly as it was.
TEST(CommandLine, RefusedHeaderKeepsTheExistingOutput) {
    TempDir dir;
    // Differs from the default header only in its third byte, 0x03 where 0x02 is accepted.
    write_file(dir / "bad", {0x01, 0x41, 0x03, 0x00, 0x03, 0x00, 0x00, 0x01, 0x00});
    write_file(dir / "out", {'o', 'l', 'd'});
    const RunResult r = run_tarvik({"-d", "bad", "out"}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    // The exact match also shows that the refusal comes before any progress, statistics or timing
    // line.
    EXPECT_EQ(r.out, banner + "Unknown Input File Format.\n");
    EXPECT_EQ(read_file(dir / "out"), (Bytes{'o', 'l', 'd'}));
    // A temporary file left behind by the refused run would show up as a third name.
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"bad", "out"}));
}

TEST(CommandLine, DamagedStreamIsReportedWithExit1) {
    TempDir dir;
    // A valid header followed by three 0xFF code bytes meets the end test at once.
    write_file(dir / "ended", {0x01, 0x41, 0x02, 0x00, 0x03, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF});
    RunResult r = run_tarvik({"-d", "ended", "out"}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    // Unlike a refused header, this damage shows only once decoding has begun, so the statistics
    // are printed first: 8 header bytes and 3 code bytes read, 0 restored.
    EXPECT_NE(r.out.find("11 Bytes decoded to 0 Bytes\nDecoded file seems to be damaged!\n"), std::string::npos) << r.out;
    EXPECT_TRUE(read_file(dir / "out").empty());

    // A header alone: the decoder reads past the end and stops.
    write_file(dir / "header_only", {0x01, 0x41, 0x02, 0x00, 0x03, 0x00, 0x00, 0x01});
    // The out of the run before is still there, so this run also meets an existing output.
    r = run_tarvik({"-d", "header_only", "out"}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find("Decoded file seems to be damaged!\n"), std::string::npos) << r.out;
}

}  // namespace
