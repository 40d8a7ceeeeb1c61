// Failing I/O and damaged input, against the built binary: every failure is one line
// and exit code 1, and nothing incomplete is left looking like a finished output.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "stream/stream_header.h"
#include "test_util.h"

namespace {

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(IoErrors, DirectoryAsInput) {
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "d").c_str(), 0755), 0);
    for (const std::vector<std::string>& args : {std::vector<std::string>{"d", "out"}, {"-d", "d", "out"}}) {
        const RunResult r = run_tarvik(args, dir.path);
        EXPECT_EQ(r.exit_code, 1);
        EXPECT_TRUE(contains(r.out, "file input error.\n")) << r.out;
        EXPECT_FALSE(file_exists(dir / "out"));
    }
}

TEST(IoErrors, FullDeviceAsOutput) {
    if (!file_exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    TempDir dir;
    write_file(dir / "in", text_like(300000, 2));
    RunResult r = run_tarvik({"-s2", "in", "/dev/full"}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.out, "file output error.\n")) << r.out;
    EXPECT_TRUE(file_exists("/dev/full")) << "a device is never removed";

    ASSERT_EQ(run_tarvik({"-s2", "in", "packed"}, dir.path).exit_code, 0);
    r = run_tarvik({"-d", "packed", "/dev/full"}, dir.path);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(contains(r.out, "file output error.\n")) << r.out;
}

TEST(IoErrors, EmptyAndShortCompressedFiles) {
    TempDir dir;
    for (size_t n : {0, 1, 7}) {
        Bytes data = {0x01, 0x41, 0x02, 0x00, 0x03, 0x00, 0x00};
        data.resize(n);
        write_file(dir / "short", data);
        const RunResult r = run_tarvik({"-d", "short", "out"}, dir.path);
        EXPECT_EQ(r.exit_code, 1) << n;
        EXPECT_TRUE(contains(r.out, "Unknown Input File Format.\n")) << r.out;
    }
}

// Every truncation of a compressed file is seen: the decoder runs out of input
// before its end test, says so and exits with 1.
TEST(IoErrors, TruncatedFilesAreReported) {
    TempDir dir;
    struct Case {
        const char* speed;
        Bytes data;
    };
    const Case cases[] = {
        {"-s3", text_like(20000, 8)},
        {"-s2", read_file(fixture("audio8m.wav"))},
        {"-s1", text_like(3000, 9)},
        {"-s0", read_file(fixture("image.pgm"))},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        write_file(dir / "in", c.data);
        ASSERT_EQ(run_tarvik({c.speed, "in", "packed"}, dir.path).exit_code, 0);
        const Bytes packed = read_file(dir / "packed");
        const size_t step = packed.size() / 37 + 1;
        for (size_t n = 8; n < packed.size(); n += step) {
            write_file(dir / "cut", Bytes(packed.begin(), packed.begin() + (long)n));
            const RunResult r = run_tarvik({"-d", "cut", "out"}, dir.path);
            EXPECT_EQ(r.exit_code, 1) << "cut at " << n;
            EXPECT_TRUE(contains(r.out, "Decoded file seems to be damaged!\n")) << "cut at " << n;
        }
        // One byte short of the whole: only the last tail byte is missing.
        write_file(dir / "cut", Bytes(packed.begin(), packed.end() - 1));
        EXPECT_EQ(run_tarvik({"-d", "cut", "out"}, dir.path).exit_code, 1);
    }
}

// The format has no checksum, so a flipped bit can go unseen; but every decode ends,
// without a crash, and a decode that sees the damage says so with exit code 1.
TEST(IoErrors, BitFlipsEndCleanly) {
    TempDir dir;
    for (const char* speed : {"-s3", "-s2", "-s1", "-s0"}) {
        SCOPED_TRACE(speed);
        const Bytes data = text_like(4000, 10);
        write_file(dir / "in", data);
        ASSERT_EQ(run_tarvik({speed, "in", "packed"}, dir.path).exit_code, 0);
        const Bytes packed = read_file(dir / "packed");
        const Bytes noise = random_bytes(64, 12);
        for (int i = 0; i < 24; ++i) {
            Bytes flipped = packed;
            const size_t at = 8 + (noise[i] * 131u + i) % (flipped.size() - 8);
            flipped[at] ^= (unsigned char)(1u << (noise[i + 24] % 8));
            write_file(dir / "flipped", flipped);
            const RunResult r = run_tarvik({"-d", "flipped", "out"}, dir.path);
            ASSERT_TRUE(r.exit_code == 0 || r.exit_code == 1) << "ended by signal: " << r.exit_code << " at " << at;
            const bool reported = contains(r.out, "Decoded file seems to be damaged!\n");
            EXPECT_EQ(reported, r.exit_code == 1);
        }
    }
}

}  // namespace

namespace {

// Inputs the decoder fuzzer kept for the code paths they reach: a speed-setting byte,
// then a code stream that follows a valid header of that setting. Each must decode to
// its end (intact or reported as damaged), never crash or hang.
TEST(IoErrors, FuzzCorpusDecodes) {
    TempDir dir;
    const std::string corpus = fixture("fuzz_decode");
    int decoded = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        const Bytes input = read_file(entry.path().string());
        if (input.empty()) continue;
        const ContainerHeader header = make_header(settings_for(input[0] % 4, 0));
        Bytes file(header.bytes, header.bytes + sizeof header.bytes);
        file.insert(file.end(), input.begin() + 1, input.end());
        write_file(dir / "packed", file);
        const RunResult r = run_tarvik({"-d", "packed", "out"}, dir.path);
        EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << entry.path() << " ended with " << r.exit_code;
        ++decoded;
    }
    EXPECT_GT(decoded, 0);
}

}  // namespace
