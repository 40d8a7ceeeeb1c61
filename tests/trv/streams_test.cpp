// trv in pipes and on terminals: standard input to standard output, tar both ways,
// concatenated files, compressed data kept off terminals, and the progress line,
// which a terminal (or -v) gets and a pipe does not.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "trv/trv_run.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Captured output arrives in a std::string that may hold zero bytes; copying by iterators keeps
// its full length, where a C string would stop at the first zero.
Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes joined(const Bytes& a, const Bytes& b) {
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// No file names, or "-": standard input to standard output, both ways, quietly.
TEST(TrvStreams, StandardInputToStandardOutput) {
    const Bytes plain = text_like(20000, 51);
    for (const std::vector<std::string>& args : {std::vector<std::string>{}, std::vector<std::string>{"-"}}) {
        SCOPED_TRACE(args.size());
        TrvSetup setup;
        setup.input = &plain;
        const TrvRun packed = run_trv(args, setup);
        ASSERT_EQ(packed.exit_code, 0) << packed.err;
        EXPECT_EQ(packed.err, "") << "no messages into a pipe";
        ASSERT_GT(packed.out.size(), 8u);
        EXPECT_EQ(packed.out[1], 0x42) << "the block container by default";
        // TrvSetup holds only a pointer to the input, so these bytes need a name that outlives the
        // run; a temporary would be gone by then.
        const Bytes packed_bytes = bytes_of(packed.out);
        setup.input = &packed_bytes;
        std::vector<std::string> restore = {"-d"};
        restore.insert(restore.end(), args.begin(), args.end());
        const TrvRun back = run_trv(restore, setup);
        EXPECT_EQ(back.exit_code, 0) << back.err;
        EXPECT_TRUE(bytes_of(back.out) == plain);
        EXPECT_EQ(back.err, "");
    }
}

// Containers one after another, of either layout, restore to the concatenation of
// their contents; a single stream restores alone.
TEST(TrvStreams, ConcatenatedFilesRestoreToTheirConcatenation) {
    TempDir dir;
    const Bytes a = text_like(9000, 52), b = random_bytes(3000, 53);
    write_file(dir / "a", a);
    write_file(dir / "b", b);
    TrvSetup setup;
    setup.cwd = dir.path;
    // Leaves a.trv and b.trv in the directory, where the cat commands below pick them up.
    ASSERT_EQ(run_trv({"a", "b"}, setup).exit_code, 0);
    // With -c the result goes to standard output, so it can be stored under a name of its own
    // while a.trv stays the container made above.
    write_file(dir / "as.trv", bytes_of(run_trv({"-c", "--single", "a"}, setup).out));
    Bytes old_layout;
    // The order of the names is part of the expectation: the layout 0 fixture has to restore to
    // exactly this sequence, compared byte for byte.
    for (const char* name : {"text.txt", "binary.bin", "random.bin", "image.pgm", "image24.bmp"})
        old_layout = joined(old_layout, read_file(fixture(name)));
    struct Case {
        std::string what, command;
        Bytes expected;
    };
    // The fixture's path stands in single quotes so that spaces in it survive the shell; the other
    // names are relative to the temporary directory the command runs in.
    const Case cases[] = {
        {"two containers", "cat a.trv b.trv | $TRV -d", joined(a, b)},
        {"layout 0 then layout 1", "cat '" + fixture("container_layout0.trv") + "' a.trv | $TRV -d",
         joined(old_layout, a)},
        {"a single stream alone", "cat as.trv | $TRV -d", a},
        {"two containers and a container", "cat a.trv b.trv a.trv | $TRV -d", joined(joined(a, b), a)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A pipeline's exit status is that of its last command, so the code checked here is that
        // of trv and not of cat.
        const TrvRun r = run_shell(c.command, dir.path);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_TRUE(bytes_of(r.out) == c.expected);
    }
}

// tar compresses through trv with no arguments and extracts through trv -d, with -I
// and with --use-compress-program.
TEST(TrvStreams, TarBothWays) {
    TempDir dir;
    ASSERT_EQ(run_shell("mkdir -p src/sub && echo hello > src/a && head -c 70000 /dev/urandom > src/sub/b", dir.path)
                  .exit_code,
              0);
    write_file(dir / "src/c", text_like(60000, 54));
    // The inner double quotes reach the shell, which expands $TRV inside them and keeps the path
    // in one word for tar.
    for (const std::string& way : {std::string("-I \"$TRV\""), std::string("--use-compress-program=\"$TRV\"")}) {
        SCOPED_TRACE(way);
        const TrvRun packed = run_shell("tar " + way + " -cf x.tar.trv -C src .", dir.path);
        ASSERT_EQ(packed.exit_code, 0) << packed.err;
        EXPECT_EQ(read_file(dir / "x.tar.trv")[1], 0x42);
        const TrvRun unpacked = run_shell("rm -rf out && mkdir out && tar " + way + " -xf x.tar.trv -C out", dir.path);
        ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
        EXPECT_EQ(run_shell("diff -r src out", dir.path).exit_code, 0);
        // The second way then starts from the same directory as the first, so a leftover archive
        // or tree cannot pass for its own result.
        EXPECT_EQ(run_shell("rm -rf out x.tar.trv", dir.path).exit_code, 0);
    }
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"src"}));
}

// Compressed data is neither written to a terminal nor read from one (unless -f);
// restored data may go to a terminal.
TEST(TrvStreams, TerminalsAreRefusedForCompressedData) {
    TempDir dir;
    const Bytes plain = text_like(400, 55);
    write_file(dir / "a", plain);
    TrvSetup plain_setup;
    plain_setup.cwd = dir.path;
    ASSERT_EQ(run_trv({"a"}, plain_setup).exit_code, 0);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool in_on_terminal, out_on_terminal;
        int exit_code;
        const char* message;
    };
    // Nothing is ever typed on the terminal, so a run that tried to read it would wait until the
    // runner's alarm killed it and report 142 (128 + 14); an exit code of 1 shows that it refused
    // instead.
    const Case cases[] = {
        {"-c to a terminal", {"-c", "a"}, false, true, 1, "trv: stdout is a terminal"},
        {"standard input to a terminal", {"-"}, false, true, 1, "trv: stdout is a terminal"},
        {"no name, to a terminal", {}, false, true, 1, "trv: stdout is a terminal"},
        {"compressing a terminal", {}, true, false, 1, "trv: stdin is a terminal"},
        {"restoring a terminal", {"-d"}, true, false, 1, "trv: stdin is a terminal"},
        {"listing a terminal", {"-l"}, true, false, 1, "trv: stdin is a terminal"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrvSetup setup = plain_setup;
        // Takes effect where standard input is not the terminal. Those runs get ordinary readable
        // data, so only the output side gives them a cause to refuse.
        setup.input_file = dir / "a";
        setup.in_on_terminal = c.in_on_terminal;
        setup.out_on_terminal = c.out_on_terminal;
        const TrvRun r = run_trv(c.args, setup);
        EXPECT_EQ(r.exit_code, c.exit_code);
        EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        if (c.out_on_terminal) {
            EXPECT_EQ(r.out, "") << "nothing reached the terminal";
        }
        // A refused run must leave the directory as it was, with neither a finished output nor a
        // partial one.
        EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"a", "a.trv"}));
    }
    TrvSetup restore = plain_setup;
    restore.out_on_terminal = true;
    const TrvRun r = run_trv({"-dc", "a.trv"}, restore);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(bytes_of(r.out) == plain) << "restored data may go to a terminal";
}

// The progress line: drawn with \r and cleared on a terminal, also with -v into a
// pipe; never into a pipe without -v, nor with -q. -v adds the summary line.
TEST(TrvStreams, ProgressOnTerminalsOnly) {
    TempDir dir;
    write_file(dir / "a", text_like(30000, 56));
    struct Case {
        const char* what;
        std::vector<std::string> args;
        bool err_on_terminal;
        bool progress;
        const char* summary;  // a part of the summary line, "" for none
    };
    // The cases share one directory and depend on this order: the first creates a.trv, which later
    // ones overwrite, restore or test. -f permits the overwriting.
    const Case cases[] = {
        {"terminal", {"-f", "a"}, true, true, ""},
        {"pipe", {"-f", "a"}, false, false, ""},
        {"pipe with -v", {"-f", "-v", "a"}, false, true, "a: "},
        {"terminal with -q", {"-f", "-q", "a"}, true, false, ""},
        {"restoring on a terminal", {"-f", "-d", "a.trv"}, true, true, ""},
        {"restoring into a pipe with -v", {"-fdv", "a.trv"}, false, true, " => 30000 bytes, a)\n"},
        {"testing into a pipe with -v", {"-tv", "a.trv"}, false, true, "a.trv: OK ("},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TrvSetup setup;
        setup.cwd = dir.path;
        setup.err_on_terminal = c.err_on_terminal;
        const TrvRun r = run_trv(c.args, setup);
        ASSERT_EQ(r.exit_code, 0) << r.err;
        if (c.progress) {
            EXPECT_TRUE(contains(r.err, "\ra")) << "the line, drawn with \\r: " << r.err;
            EXPECT_TRUE(contains(r.err, "%")) << r.err;
            // Looks at the text between the last two carriage returns, which is what was drawn
            // over the progress line. If the output ends with \r, five spaces and \r, the piece
            // cut out is those five spaces, the search for anything else finds nothing, and the
            // check passes. A summary line may still follow the last \r without disturbing this.
            const size_t last_cr = r.err.rfind('\r');
            ASSERT_NE(last_cr, std::string::npos);
            const size_t before = r.err.rfind('\r', last_cr - 1);
            ASSERT_NE(before, std::string::npos);
            EXPECT_EQ(r.err.substr(before + 1, last_cr - before - 1).find_first_not_of(' '), std::string::npos)
                << "cleared at the end: " << r.err;
        } else {
            EXPECT_EQ(r.err, "");
        }
        // An empty part is found in any string, so the check would say nothing for cases without a
        // summary.
        if (*c.summary != 0) {
            EXPECT_TRUE(contains(r.err, c.summary)) << r.err;
        }
    }
    TrvSetup setup;
    setup.cwd = dir.path;
    const TrvRun verbose = run_trv({"-f", "-v", "a"}, setup);
    // Read only after the run above has rewritten a.trv, so the size in the message and the size
    // on disk belong to the same file.
    const Bytes packed = read_file(dir / "a.trv");
    char ratio[32];
    // Packed size over plain size: 7500 bytes out of 30000 would print as 25.00%. The divisor has
    // to match the length of the text written at the start of the test.
    std::snprintf(ratio, sizeof ratio, "%.2f%%", 100.0 * (double)packed.size() / 30000.0);
    EXPECT_TRUE(contains(verbose.err, "a: " + std::string(ratio) + " (30000 => " + std::to_string(packed.size()) +
                                          " bytes, a.trv)\n"))
        << verbose.err;
}

}  // namespace
