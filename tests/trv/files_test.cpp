// trv on files: a table of command lines, each run in a fresh directory, with the
// exit code, the message and the directory afterwards (every name, and what each
// file holds: an original, a compressed form of one, or the old bytes it had).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "tarvik.h"
#include "trv/trv_run.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The originals of the table: "a" and "b" (text), "c" (random bytes).
const Bytes& original(const std::string& which) {
    // Built on the first call and kept for the whole program, so returned references stay valid.
    // at() throws on a letter that is not in the map.
    static const std::map<std::string, Bytes> originals = {
        {"a", text_like(5000, 41)}, {"b", text_like(3000, 42)}, {"c", random_bytes(2000, 43)}};
    return originals.at(which);
}

// Serves both as a foreign input and as an output that is already there, so check can tell an
// untouched file from an overwritten one.
const Bytes junk = {'o', 'l', 'd', ' ', 'b', 'y', 't', 'e', 's'};

// A compressed form of an original, made once through the library.
const Bytes& packed(const std::string& which) {
    // Each form is compressed on its first use and then reused by later rows. Adding an entry to a
    // std::map does not move the others, so references handed out earlier stay valid.
    static std::map<std::string, Bytes> made;
    if (made.count(which) == 0) {
        unsigned char* out = nullptr;
        size_t size = 0;
        EXPECT_EQ(tarvik_compress_buffer(3, 0, original(which).data(), original(which).size(), &out, &size), TARVIK_OK);
        // The bytes are copied out before tarvik_free releases the library's buffer.
        made[which] = Bytes(out, out + size);
        tarvik_free(out);
    }
    return made[which];
}

// A file of the table: "name=kind", kind one of
//   plain:X      the original X
//   packed:X     restores to X (made: the single stream of X)
//   container:X  restores to X and is a block container
//   single:X     restores to X and is a single stream
//   junk         the old bytes of a file trv must not touch
//   empty        a file of no bytes (the restored part of a damaged file)
//   dir          a directory
struct Entry {
    // For kinds without a colon, such as "junk" or "dir", which stays empty.
    std::string name, kind, which;
};

// Splits at the first '=' and the first ':' of the text, so a name may contain neither. In
// "a.trv=packed:a" they stand at 5 and 12: the name is the first 5 characters, the kind the 12 - 5
// - 1 = 6 characters "packed", and which is "a". Without a colon, the kind runs to the end.
Entry entry(const std::string& text) {
    const size_t equals = text.find('='), colon = text.find(':');
    Entry e;
    e.name = text.substr(0, equals);
    e.kind = text.substr(equals + 1, colon == std::string::npos ? std::string::npos : colon - equals - 1);
    if (colon != std::string::npos) e.which = text.substr(colon + 1);
    return e;
}

// Creates one entry of a row's "before" list. The kinds "container" and "single" can only be
// checked, not made, and end in FAIL here. The fatal assertions leave this function only; the
// calling test goes on.
void make(const TempDir& dir, const std::string& text) {
    const Entry e = entry(text);
    const std::string path = dir / e.name;
    if (e.kind == "plain") write_file(path, original(e.which));
    else if (e.kind == "packed") write_file(path, packed(e.which));
    else if (e.kind == "junk") write_file(path, junk);
    else if (e.kind == "empty") write_file(path, {});
    else if (e.kind == "dir") ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    else FAIL() << "no such kind " << text;
}

// Verifies one entry of a row's "after" list. A directory is settled first, since it cannot be
// read as a file; for the other kinds a missing file makes read_file throw. The last branch covers
// "packed", "container" and "single", which must all restore to the original.
void check(const TempDir& dir, const std::string& text) {
    SCOPED_TRACE(text);
    const Entry e = entry(text);
    const std::string path = dir / e.name;
    if (e.kind == "dir") {
        struct stat info;
        EXPECT_TRUE(stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
        return;
    }
    const Bytes bytes = read_file(path);
    if (e.kind == "plain") {
        EXPECT_TRUE(bytes == original(e.which));
    } else if (e.kind == "junk") {
        EXPECT_TRUE(bytes == junk);
    } else if (e.kind == "empty") {
        EXPECT_TRUE(bytes.empty());
    } else {
        // Starts as false, so the check below passes only if restored reports success itself.
        bool ok = false;
        EXPECT_TRUE(restored(bytes, &ok) == original(e.which));
        EXPECT_TRUE(ok);
        // Guards the access to bytes[1] below.
        ASSERT_GE(bytes.size(), 2u);
        // A container has 0x42 as its second byte and a single stream 0x41. For "packed" the byte
        // is compared with itself, so either form is accepted.
        const int second_byte = e.kind == "container" ? 0x42 : e.kind == "single" ? 0x41 : bytes[1];
        EXPECT_EQ(bytes[1], second_byte) << "the format's second header byte";
    }
}

// One command line with the state before and after it. Inputs that survive the run must be
// repeated in "after", because the names found are compared with that list as a whole.
struct FileCase {
    const char* what;
    std::vector<std::string> before;  // the directory before the run
    std::vector<std::string> args;
    int exit_code;
    const char* message;              // a part of standard error; "" for none at all
    std::vector<std::string> after;   // the whole directory afterwards, sorted by name
};

// The rows also fix the exit codes: 0 for success, 1 for an error, 2 when there were only
// warnings. With "-d b gone.trv" the unknown suffix of b alone would give 2, but the missing file
// makes it 1. -q silences the message of a warning and leaves its code at 2. A refused option
// gives 1 and must leave the directory as it was, with no output begun.
const FileCase file_cases[] = {
    {"compress keeps the input", {"a=plain:a"}, {"a"}, 0, "", {"a=plain:a", "a.trv=container:a"}},
    {"several files", {"a=plain:a", "b=plain:b"}, {"a", "b"}, 0, "",
     {"a=plain:a", "a.trv=container:a", "b=plain:b", "b.trv=container:b"}},
    {"-k is the default", {"a=plain:a"}, {"-k", "a"}, 0, "", {"a=plain:a", "a.trv=container:a"}},
    {"--single", {"a=plain:a"}, {"--single", "a"}, 0, "", {"a=plain:a", "a.trv=single:a"}},
    {"--rm removes the input after a verified write", {"a=plain:a"}, {"--rm", "a"}, 0, "", {"a.trv=container:a"}},
    {"--rm then -k keeps it", {"a=plain:a"}, {"--rm", "-k", "a"}, 0, "", {"a=plain:a", "a.trv=container:a"}},
    {"settings", {"c=plain:c"}, {"-3", "--memory=1", "-T2", "--block-size=64K", "c"}, 0, "",
     {"c=plain:c", "c.trv=container:c"}},
    {"speed and threads combined", {"a=plain:a"}, {"-2T1", "a"}, 0, "", {"a=plain:a", "a.trv=container:a"}},
    {"-T N and --threads=0", {"a=plain:a", "b=plain:b"}, {"-T", "2", "a", "--threads=0", "b"}, 0, "",
     {"a=plain:a", "a.trv=container:a", "b=plain:b", "b.trv=container:b"}},
    {"--speed and --block-size as a power", {"a=plain:a"}, {"--speed=0", "--block-size=16", "a"}, 0, "",
     {"a=plain:a", "a.trv=container:a"}},
    {"-x", {"a=plain:a"}, {"-x", "a"}, 0, "", {"a=plain:a", "a.trv=container:a"}},
    {"--strongest with workers and blocks", {"c=plain:c"}, {"--strongest", "-T2", "--block-size=64K", "c"}, 0, "",
     {"c=plain:c", "c.trv=container:c"}},
    {"-x --rm: the output verified as restoring", {"a=plain:a"}, {"-x", "--rm", "a"}, 0, "", {"a.trv=container:a"}},
    {"an existing output is refused", {"a=plain:a", "a.trv=junk"}, {"a"}, 1,
     "trv: a.trv: already exists; not overwritten", {"a=plain:a", "a.trv=junk"}},
    {"the other files go on", {"a=plain:a", "a.trv=junk", "b=plain:b"}, {"a", "b"}, 1, "a.trv: already exists",
     {"a=plain:a", "a.trv=junk", "b=plain:b", "b.trv=container:b"}},
    {"-f overwrites", {"a=plain:a", "a.trv=junk"}, {"-f", "a"}, 0, "", {"a=plain:a", "a.trv=container:a"}},
    {"-kf combined", {"a=plain:a", "a.trv=junk"}, {"-kf", "a"}, 0, "", {"a=plain:a", "a.trv=container:a"}},
    {"a missing input", {}, {"nothing"}, 1, "trv: nothing: No such file or directory\n", {}},
    {"a directory is skipped with a warning", {"d=dir"}, {"d"}, 2, "trv: d: is a directory -- ignored\n", {"d=dir"}},
    {"-q keeps warnings quiet", {"d=dir"}, {"-q", "d"}, 2, "", {"d=dir"}},
    {"-- ends the options", {"-a=plain:a"}, {"--", "-a"}, 0, "", {"-a=plain:a", "-a.trv=container:a"}},
    {"-d strips the suffix", {"a.trv=packed:a"}, {"-d", "a.trv"}, 0, "", {"a=plain:a", "a.trv=packed:a"}},
    {"--decompress", {"a.trv=packed:a"}, {"--decompress", "a.trv"}, 0, "", {"a=plain:a", "a.trv=packed:a"}},
    {"-d --rm", {"a.trv=packed:a"}, {"-d", "--rm", "a.trv"}, 0, "", {"a=plain:a"}},
    {"-d restores what trv wrote", {"a.trv=packed:a", "b=plain:b"}, {"-d", "a.trv"}, 0, "",
     {"a=plain:a", "a.trv=packed:a", "b=plain:b"}},
    {"-d refuses an existing output", {"a.trv=packed:a", "a=junk"}, {"-d", "a.trv"}, 1,
     "trv: a: already exists; not overwritten", {"a=junk", "a.trv=packed:a"}},
    {"-df overwrites", {"a.trv=packed:a", "a=junk"}, {"-df", "a.trv"}, 0, "", {"a=plain:a", "a.trv=packed:a"}},
    {"-d: a name without the suffix", {"b=plain:b"}, {"-d", "b"}, 2, "trv: b: unknown suffix -- ignored\n",
     {"b=plain:b"}},
    {"-d: the suffix alone", {".trv=packed:a"}, {"-d", ".trv"}, 2, "trv: .trv: unknown suffix -- ignored\n",
     {".trv=packed:a"}},
    {"-d: a warning and the next file", {"a.trv=packed:a", "b=plain:b"}, {"-d", "b", "a.trv"}, 2,
     "b: unknown suffix", {"a=plain:a", "a.trv=packed:a", "b=plain:b"}},
    {"-d: an error outweighs a warning", {"b=plain:b"}, {"-d", "b", "gone.trv"}, 1,
     "trv: gone.trv: No such file or directory", {"b=plain:b"}},
    {"-d: not a Tarvik file", {"x.trv=junk"}, {"-d", "x.trv"}, 1, "trv: x.trv: not in Tarvik format\n",
     {"x.trv=junk"}},
    {"-t writes nothing", {"a.trv=packed:a"}, {"-t", "a.trv"}, 0, "", {"a.trv=packed:a"}},
    {"-t on a file that is not Tarvik's", {"x.trv=junk"}, {"-t", "x.trv"}, 1, "x.trv: not in Tarvik format",
     {"x.trv=junk"}},
    {"-c writes no file", {"a=plain:a"}, {"-c", "a"}, 0, "", {"a=plain:a"}},
    {"-dc writes no file", {"a.trv=packed:a"}, {"-dc", "a.trv"}, 0, "", {"a.trv=packed:a"}},
    {"-4 is refused", {"a=plain:a"}, {"-4", "a"}, 1, "trv: -4: no such speed setting", {"a=plain:a"}},
    {"-19 is refused", {"a=plain:a"}, {"-19", "a"}, 1, "trv: -19: no such speed setting", {"a=plain:a"}},
    {"an unknown option", {"a=plain:a"}, {"-y", "a"}, 1, "trv: -y: unknown option", {"a=plain:a"}},
    {"an unknown long option", {"a=plain:a"}, {"--fast", "a"}, 1, "trv: --fast: unknown option", {"a=plain:a"}},
    {"--memory out of range", {"a=plain:a"}, {"--memory=10", "a"}, 1, "--memory", {"a=plain:a"}},
    {"-T without a number", {"a=plain:a"}, {"a", "-T"}, 1, "-T needs a number", {"a=plain:a"}},
    {"a block size that is no power of two", {"a=plain:a"}, {"--block-size=100K", "a"}, 1, "--block-size",
     {"a=plain:a"}},
    {"a block size below 64K", {"a=plain:a"}, {"--block-size=15", "a"}, 1, "--block-size", {"a=plain:a"}},
    {"--single has no blocks", {"a=plain:a"}, {"--single", "--block-size=20", "a"}, 1, "--single", {"a=plain:a"}},
    {"-x has no single stream", {"a=plain:a"}, {"-x", "--single", "a"}, 1,
     "trv: -x and --single do not go together", {"a=plain:a"}},
    {"--strongest takes no value", {"a=plain:a"}, {"--strongest=1", "a"}, 1, "--strongest takes no value",
     {"a=plain:a"}},
};

// Each row gets its own TempDir, so no row sees the files of another. The names are compared
// before the contents, so a leftover temporary is reported even when every listed file is right.
TEST(TrvFiles, TableOfCommandLines) {
    for (const FileCase& c : file_cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        for (const std::string& e : c.before) make(dir, e);
        TrvSetup setup;
        // Running inside the directory lets the rows use bare names, which the expected messages
        // then quote unchanged.
        setup.cwd = dir.path;
        const TrvRun r = run_trv(c.args, setup);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        // An empty message has to be its own case: every text contains "", so the search below
        // would accept any output.
        if (*c.message == 0) {
            EXPECT_EQ(r.err, "");
        } else {
            EXPECT_TRUE(contains(r.err, c.message)) << r.err;
        }
        std::vector<std::string> names;
        // names_in returns sorted names and the vectors are compared in order, so a row has to
        // list "a" before "a.trv" and "-a" before "-a.trv".
        for (const std::string& e : c.after) names.push_back(entry(e).name);
        EXPECT_EQ(names_in(dir.path), names) << "every name, and no temporary";
        for (const std::string& e : c.after) check(dir, e);
    }
}

// -c and -dc: the data on standard output, the files untouched.
TEST(TrvFiles, StandardOutput) {
    TempDir dir;
    make(dir, "a=plain:a");
    make(dir, "b=plain:b");
    TrvSetup setup;
    setup.cwd = dir.path;
    // Both files go to the same standard output, so the result is two compressed forms in the
    // order of the arguments.
    const TrvRun packed_ab = run_trv({"-c", "a", "b"}, setup);
    ASSERT_EQ(packed_ab.exit_code, 0) << packed_ab.err;
    Bytes ab = original("a");
    // The two calls must yield the same vector for the iterators to form a range; they do, because
    // original returns a reference into its static map.
    ab.insert(ab.end(), original("b").begin(), original("b").end());
    bool ok = false;
    EXPECT_TRUE(restored(Bytes(packed_ab.out.begin(), packed_ab.out.end()), &ok) == ab) << "two containers, one after the other";
    EXPECT_TRUE(ok);
    // Stored as one file to show that -dc restores all the concatenated parts, not just the first.
    write_file(dir / "ab.trv", Bytes(packed_ab.out.begin(), packed_ab.out.end()));
    const TrvRun restored_ab = run_trv({"-dc", "ab.trv"}, setup);
    EXPECT_EQ(restored_ab.exit_code, 0) << restored_ab.err;
    EXPECT_TRUE(Bytes(restored_ab.out.begin(), restored_ab.out.end()) == ab);
    // ab.trv was written by the test itself. Neither "a.trv" and "b.trv" from -c nor "ab" from -dc
    // may appear.
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"a", "ab.trv", "b"}));
}

// The output gets the input's permission bits and modification time, both ways.
TEST(TrvFiles, ModeAndTimesOfTheInput) {
    TempDir dir;
    make(dir, "a=plain:a");
    ASSERT_EQ(chmod((dir / "a").c_str(), 0640), 0);
    // The first value is the access time and the second the modification time; only the second is
    // checked below.
    const struct timespec times[2] = {{1000000000, 0}, {1200000000, 0}};
    // Done after the file is written, since writing would set the modification time anew.
    ASSERT_EQ(utimensat(AT_FDCWD, (dir / "a").c_str(), times, 0), 0);
    TrvSetup setup;
    setup.cwd = dir.path;
    // --rm takes "a" away, so the next run can create it without being refused, and the "a"
    // examined below is the restored file, not the one prepared here. The second run keeps a.trv,
    // so both outputs can be inspected together.
    ASSERT_EQ(run_trv({"--rm", "a"}, setup).exit_code, 0);
    ASSERT_EQ(run_trv({"-d", "a.trv"}, setup).exit_code, 0);
    for (const char* name : {"a.trv", "a"}) {
        SCOPED_TRACE(name);
        struct stat info;
        ASSERT_EQ(stat((dir / name).c_str(), &info), 0);
        // The mask drops the file type bits, which st_mode holds beside the permissions.
        EXPECT_EQ(info.st_mode & 0777, 0640u);
        EXPECT_EQ(info.st_mtim.tv_sec, 1200000000);
    }
    check(dir, "a=plain:a");
}

// A damaged container: the message names the block; as with tarvik, the restored
// part stays under the new name, the input stays, and nothing else is left.
TEST(TrvFiles, DamagedInput) {
    TempDir dir;
    make(dir, "a=plain:a");
    TrvSetup setup;
    setup.cwd = dir.path;
    ASSERT_EQ(run_trv({"a"}, setup).exit_code, 0);
    Bytes cut = read_file(dir / "a.trv");
    // Half of the file is gone, so the container ends too early.
    cut.resize(cut.size() / 2);
    write_file(dir / "cut.trv", cut);
    Bytes flipped = read_file(dir / "a.trv");
    // One bit changes and the length stays the same, so here the damage has to be noticed from the
    // content and not from a missing end.
    flipped[flipped.size() / 2] ^= 0x10;
    write_file(dir / "flip.trv", flipped);
    for (const char* name : {"cut.trv", "flip.trv"}) {
        SCOPED_TRACE(name);
        // --rm is given on purpose: the input must survive because the restore failed, not because
        // keeping it is the default.
        const TrvRun r = run_trv({"-d", "--rm", name}, setup);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.err, std::string("trv: ") + name + ": damaged")) << r.err;
        EXPECT_TRUE(file_exists(dir / name)) << "--rm never removes a damaged input";
        // The -t run reads the same file again and so relies on the input having been kept.
        const TrvRun t = run_trv({"-t", name}, setup);
        EXPECT_EQ(t.exit_code, 1);
        EXPECT_TRUE(contains(t.err, "damaged")) << t.err;
    }
    // "a" is still there because the first run had no --rm; "cut" and "flip" are the outputs of
    // the failed restores.
    EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"a", "a.trv", "cut", "cut.trv", "flip", "flip.trv"}));
    EXPECT_TRUE(read_file(dir / "cut").empty()) << "the damaged first block is not written";
}

// -h and -V: their text on standard output, exit 0.
TEST(TrvFiles, HelpAndVersion) {
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    // Each text is only a part of the expected output, so other help lines may change without
    // touching this table.
    const Case cases[] = {
        {{"-h"}, "Usage: trv [OPTION]... [FILE]...\n"},
        {{"--help"}, "  -d, --decompress"},
        {{"-V"}, "trv (Tarvik) 1.65\n"},
        {{"--version"}, std::string("libtarvik ") + tarvik_version() + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        const TrvRun r = run_trv(c.args);
        EXPECT_EQ(r.exit_code, 0);
        EXPECT_TRUE(contains(r.out, c.text)) << r.out;
        EXPECT_EQ(r.err, "");
    }
}

}  // namespace
