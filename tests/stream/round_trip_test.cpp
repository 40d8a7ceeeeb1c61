// Round trips through the built binary, and whole runs in memory where the test
// needs to see what the run did.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "analysis/media_files.h"
#include "fresh_stream.h"
#include "test_util.h"

namespace {

struct Input {
    std::string name;
    Bytes data;
};

// A header that is read, then data: what the detection makes of odd headers.
Bytes after_header(const std::string& header, size_t size) {
    Bytes out(header.begin(), header.end());
    for (size_t i = 0; i < size; ++i) out.push_back((unsigned char)(i * 7));
    return out;
}

std::vector<Input> round_trip_inputs() {
    return {
        {"empty", {}},
        {"one byte", {'x'}},
        {"1000 zeros", Bytes(1000, 0)},
        {"end symbol bytes", Bytes(300, '?')},
        {"text", read_file(fixture("text.txt"))},
        {"binary", read_file(fixture("binary.bin"))},
        {"random", read_file(fixture("random.bin"))},
        {"image", read_file(fixture("image.pgm"))},
        {"bmp", read_file(fixture("image24.bmp"))},
        {"audio 8 mono", read_file(fixture("audio8m.wav"))},
        {"audio 16 stereo", read_file(fixture("audio16s.wav"))},
        {"early end mono", read_file(fixture("early_end_mono.wav"))},
        {"early end stereo", read_file(fixture("early_end_stereo.wav"))},
        {"wav 8 mono", make_wav(8, 1, 20000)},
        {"wav 16 stereo fmt 18", make_wav(16, 2, 8000, 18)},
        {"bmp 8", make_bmp(8, 120, 90)},
        {"bmp 24", make_bmp(24, 90, 60)},
        {"pgm", make_pnm('5', 100, 80)},
        {"ppm", make_pnm('6', 70, 50)},
        // A width check stopped on too many digits keeps an earlier pending P6: the
        // image has width 12345678, so every neighbour above lies outside the history.
        {"odd width", after_header("P6\n640 P6\n12345678 480\n255\n", 30000)},
        {"zero width", after_header("P5\n0 480\n255\n", 30000)},
    };
}

void expect_round_trip(const std::vector<std::string>& switches, const Input& input, const TempDir& dir) {
    SCOPED_TRACE(input.name);
    write_file(dir / "in", input.data);
    std::vector<std::string> args = switches;
    args.insert(args.end(), {"in", "packed"});
    const RunResult encoded = run_tarvik(args, dir.path);
    ASSERT_EQ(encoded.exit_code, 0) << encoded.out;
    const RunResult decoded = run_tarvik({"-d", "packed", "back"}, dir.path);
    EXPECT_EQ(decoded.exit_code, 0) << decoded.out;
    EXPECT_EQ(decoded.out.find("damaged"), std::string::npos) << decoded.out;
    EXPECT_TRUE(read_file(dir / "back") == input.data) << "restored bytes differ";
}

class RoundTrip : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(RoundTrip, EveryInputComesBack) {
    TempDir dir;
    for (const Input& input : round_trip_inputs()) expect_round_trip(GetParam(), input, dir);
}

INSTANTIATE_TEST_SUITE_P(Settings, RoundTrip,
                         ::testing::Values(std::vector<std::string>{"-s3"}, std::vector<std::string>{"-s3", "-m2"},
                                           std::vector<std::string>{"-s2"}, std::vector<std::string>{"-s2", "-m2"},
                                           std::vector<std::string>{"-s1"}, std::vector<std::string>{"-s1", "-m2"},
                                           std::vector<std::string>{"-s0"}, std::vector<std::string>{"-s0", "-m2"}));

// A text of a few MB: thousands of checkpoints, counter halvings and take-overs of
// counter slots, score halvings, and in speed mode 0 MATCH searches over a long history.
class LargeText : public ::testing::TestWithParam<std::string> {};

TEST_P(LargeText, ComesBack) {
    TempDir dir;
    expect_round_trip({GetParam()}, {"2 MB text", text_like(2000000, 77)}, dir);
}

INSTANTIATE_TEST_SUITE_P(Settings, LargeText, ::testing::Values("-s1", "-s0"));

// Restores `packed` and expects exactly `data`, with no damage reported.
void expect_restores(const Bytes& packed, const Bytes& data) {
    const MemoryRun decoded = decode_in_memory(packed);
    EXPECT_EQ(decoded.status, TARVIK_OK);
    EXPECT_TRUE(decoded.out == data) << "restored bytes differ";
}

TEST(WholeRun, RandomDataTriggersTheExpansionReset) {
    const Bytes data = random_bytes(100000, 11);
    for (int speed : {2, 3}) {
        SCOPED_TRACE(speed);
        const MemoryRun run = encode_in_memory(speed, data);
        ASSERT_EQ(run.status, TARVIK_OK);
        EXPECT_GT(run.stream->stats.expansion_resets, 10u);
        expect_restores(run.out, data);
    }
}

TEST(WholeRun, StoreExhaustionResetsTheMainGraph) {
    // Varied text clones steadily; 6 MB is more than one fill of the -m0 store.
    const Bytes data = text_like(6000000, 21);
    const MemoryRun run = encode_in_memory(2, data);
    ASSERT_EQ(run.status, TARVIK_OK);
    EXPECT_GE(run.stream->dmc.main_graph.resets, 1u);
    expect_restores(run.out, data);
}

// Audio stepping by +127 is coded as a run of 0xFF deltas, and so is its end symbol:
// with the usual tail (high - 1) the decoder would meet its end test at the start of
// that run. The encoder writes low instead, and the decoder ends on it only once its
// input is used up.
TEST(WholeRun, EarlyEndKeepsEveryByte) {
    for (const char* name : {"early_end_mono.wav", "early_end_stereo.wav"}) {
        SCOPED_TRACE(name);
        const Bytes data = read_file(fixture(name));
        for (int speed : {0, 1, 2}) {
            SCOPED_TRACE(speed);
            const MemoryRun run = encode_in_memory(speed, data);
            ASSERT_EQ(run.status, TARVIK_OK);
            ASSERT_TRUE(run.stream->stats.early_end) << "the fixture must meet the early-end case";
            expect_restores(run.out, data);

            // The usual tail would have lost bytes.
            Bytes packed = run.out;
            const int32_t usual_tail = run.stream->stats.usual_tail;
            packed[packed.size() - 3] = (unsigned char)(usual_tail >> 16);
            packed[packed.size() - 2] = (unsigned char)(usual_tail >> 8);
            packed[packed.size() - 1] = (unsigned char)usual_tail;
            const MemoryRun lost = decode_in_memory(packed);
            EXPECT_EQ(lost.status, TARVIK_DAMAGED);
            EXPECT_LT(lost.out.size(), data.size() - 10);
        }
    }
}

}  // namespace
