// The strongest setting's block coder: the logistic tables, the bit histories and
// their maps, the x86 call transform, and blocks through the coder and back.
#include <gtest/gtest.h>

#include <atomic>

#include "cm/bit_history.h"
#include "cm/cm.h"
#include "cm/logistic.h"
#include "cm/model.h"
#include "cm/x86_calls.h"
#include "test_util.h"

namespace {

// squash maps a logit to a 12-bit probability that stays within 1 to 4095, so neither bit is ever
// held impossible. The loop starts at 1 because squash never returns 0.
TEST(Logistic, SquashAndStretchAreInverses) {
    // The table's points, and the clamp beyond them.
    const struct {
        int d, p;
    } points[] = {{-2047, 1}, {-1920, 2}, {-128, 1546}, {0, 2048}, {128, 2550}, {1920, 4094}, {2047, 4095}, {5000, 4095}, {-5000, 1}};
    for (const auto& c : points) EXPECT_EQ(squash(c.d), c.p) << c.d;
    // stretch(p) is the least d whose squash reaches p.
    for (int p = 1; p < 4096; ++p) {
        const int d = stretch(p);
        ASSERT_GE(squash(d), p) << p;
        // At p = 1 the least d is the clamp itself: squash(-2048) is also 1, so the step below
        // would not be smaller and has to be left out.
        if (d > -2047) {
            ASSERT_LT(squash(d - 1), p) << p;
        }
    }
    EXPECT_EQ(stretch(2048), 0);
}

TEST(BitHistory, StatesCountAndDiscount) {
    const BitHistoryTable& t = bit_history;
    EXPECT_LE(t.states, 256);
    // State 0 is the empty history with both counts zero, and the walks below start from it.
    EXPECT_EQ(t.n0[0] + t.n1[0], 0);
    const auto after = [&](int s, const char* bits) {
        // Follows the transition table one bit at a time, turning the character '0' or '1' into
        // the index of the successor.
        for (const char* b = bits; *b != 0; ++b) s = t.next[s][*b - '0'];
        return s;
    };
    // A bit raises its own count by one and cuts the opposite count when that is above 2, to half
    // plus one. In "00001" the four zeros become 4 / 2 + 1 = 3 as the single one is counted.
    struct Case {
        const char* bits;
        int n0, n1;
    } cases[] = {
        {"1", 0, 1},
        {"0", 1, 0},
        {"0000", 4, 0},
        {"00001", 3, 1},  // 4 zeros, above 2: halved plus one
        {"001", 2, 1},    // 2 zeros: kept
        {"11111111111111111111111111111111111111111111111111111111111111", 0, 50},  // saturates
        {"111111111111111111110", 1, 11},
        {"10101010101010101010", 3, 2},  // from (2, 3), each bit's other count 3 becomes 2
    };
    for (const Case& c : cases) {
        const int s = after(0, c.bits);
        EXPECT_EQ(t.n0[s], c.n0) << c.bits;
        EXPECT_EQ(t.n1[s], c.n1) << c.bits;
    }
    // Every state's successors are states, and the priority is the total count.
    for (int s = 0; s < t.states; ++s) {
        ASSERT_LT(t.next[s][0], t.states);
        ASSERT_LT(t.next[s][1], t.states);
        ASSERT_EQ(t.priority[s], t.n0[s] + t.n1[s]);
        // The shift is 1 when exactly one of the two counts is zero, a history that has seen a
        // single bit value. Mixed histories get 3, and so does the empty state, where both counts
        // are zero.
        ASSERT_EQ(t.confidence_shift[s], (t.n0[s] == 0) != (t.n1[s] == 0) ? 1 : 3) << s;
    }
}

TEST(StateMap, StartsAtTheStateAndMovesByTheCount) {
    uint32_t store[256];
    StateMap map;
    // With the last argument true, each entry starts at (n1 + 0.5) / (n0 + n1 + 1) for its state,
    // and its update count starts at zero.
    init_state_map(map, store, 256, true);
    EXPECT_EQ(state_map_p(map, 0), 2048);  // (0, 0): one half
    const int s01 = bit_history.next[0][1];  // (0, 1): 1.5 / 2
    EXPECT_EQ(state_map_p(map, (uint32_t)s01), 3072);
    // The first step moves two thirds of the way (1 / 1.5), the next two fifths.
    state_map_update(map, 0, 1, state_map_limit);
    // An entry packs a 22-bit probability above a 10-bit count. The start is 2097152, the gap to
    // the top is 2097151, and 43690 / 65536 of it is 1398079, which gives 3495231, about 0.83.
    EXPECT_EQ(store[0] >> 10, (1u << 21) + (uint32_t)((((int64_t)(1 << 22) - 1 - (1 << 21)) * 43690) >> 16));
    EXPECT_EQ(store[0] & 1023, 1u);
    const uint32_t p1 = store[0] >> 10;
    state_map_update(map, 0, 0, state_map_limit);
    // The shift rounds the negative step down, to -1398072, and the unsigned addition wraps to
    // subtract it. 3495231 becomes 2097159, just above one half again after one bit of each kind.
    EXPECT_EQ(store[0] >> 10, p1 + (uint32_t)((-(int64_t)p1 * 26214) >> 16));
    // The count stops at the limit.
    for (int i = 0; i < 3000; ++i) state_map_update(map, 5, i & 1, 10);
    EXPECT_EQ(store[5] & 1023, 10u);
}

// The forward pass adds the address after the five-byte instruction to the displacement, so calls
// to one target from different places get equal bytes. The first two cases show it: 0 + 5 and -16
// + 21 both give 5.
TEST(X86Calls, DisplacementsBecomeTargetsAndBack) {
    struct Case {
        size_t at;
        Bytes before, after;
    } cases[] = {
        {0, {0xE8, 0x00, 0x00, 0x00, 0x00}, {0xE8, 0x05, 0x00, 0x00, 0x00}},        // call +0 from 5
        {16, {0xE8, 0xF0, 0xFF, 0xFF, 0xFF}, {0xE8, 0x05, 0x00, 0x00, 0x00}},       // call -16 from 21
        {0, {0xE9, 0xFD, 0xFF, 0xFF, 0xFF}, {0xE9, 0x02, 0x00, 0x00, 0x00}},        // jmp -3
        {0, {0xE8, 0xFF, 0xFF, 0xFF, 0x00}, {0xE8, 0x04, 0x00, 0x00, 0xFF}},        // 2^24 - 1 + 5: bit 24 spread
        {0, {0xE8, 0x00, 0x00, 0x00, 0x01}, {0xE8, 0x00, 0x00, 0x00, 0x01}},        // too far: left
        {0, {0xE8, 0x00, 0x00, 0x00}, {0xE8, 0x00, 0x00, 0x00}},                    // no room for four bytes
    };
    for (const Case& c : cases) {
        // The padding puts the opcode at offset c.at, since the result depends on the position,
        // and 0x90 is not an opcode the transform looks for.
        Bytes bytes(c.at, 0x90);
        bytes.insert(bytes.end(), c.before.begin(), c.before.end());
        x86_calls_forward(bytes.data(), bytes.size());
        EXPECT_EQ(Bytes(bytes.begin() + (long)c.at, bytes.end()), c.after) << c.at;
        x86_calls_inverse(bytes.data(), bytes.size());
        EXPECT_EQ(Bytes(bytes.begin() + (long)c.at, bytes.end()), c.before) << c.at;
    }
    // Random bytes full of opcodes, opcodes inside displacements among them.
    Bytes noise = random_bytes(1 << 16, 7);
    // Opcodes three bytes apart fall inside each other's four-byte displacements. The inverse must
    // pick the same instructions as the forward pass did, or the bytes would not return.
    for (size_t i = 0; i < noise.size(); i += 3) noise[i] = (unsigned char)(0xE8 + (noise[i] & 1));
    Bytes bytes = noise;
    x86_calls_forward(bytes.data(), bytes.size());
    // Without this check a transform that changed nothing would pass the round trip.
    EXPECT_NE(bytes, noise);
    x86_calls_inverse(bytes.data(), bytes.size());
    EXPECT_EQ(bytes, noise);
}

TEST(X86Calls, WorthwhileOnCodeOnly) {
    EXPECT_FALSE(x86_calls_worthwhile(text_like(1 << 16, 3).data(), 1 << 16));
    EXPECT_FALSE(x86_calls_worthwhile(random_bytes(1 << 16, 3).data(), 1 << 16));
    Bytes code = random_bytes(1 << 16, 4);
    // This plants 1639 calls whose top displacement byte is 0, which puts them in range. Plain
    // random data of this size has about four opcodes with a top byte of 0x00 or 0xFF, 65536 *
    // 2/256 * 2/256.
    for (size_t i = 0; i + 5 <= code.size(); i += 40) code[i] = 0xE8, code[i + 4] = 0;
    EXPECT_TRUE(x86_calls_worthwhile(code.data(), code.size()));
}

Bytes code_of(const Bytes& block, int level = 0) {
    std::vector<unsigned char> code;
    EXPECT_EQ(cm_encode(block.data(), block.size(), level, code), cm_ok);
    return code;
}

// The caller supplies the block size and the level used for coding. A test of refused input passes
// the expected result and still gets the block, to see that it is empty.
Bytes restored(const Bytes& code, size_t size, int level = 0, CmResult expect = cm_ok) {
    std::vector<unsigned char> block;
    EXPECT_EQ(cm_decode(code.data(), code.size(), size, level, block), expect);
    return block;
}

TEST(BlockCoder, BlocksComeBack) {
    Bytes code_like = random_bytes(200000, 5);
    // A top byte of 0xFF makes a short backward displacement, so these calls are in range and the
    // encoder should choose the transform.
    for (size_t i = 0; i + 5 <= code_like.size(); i += 23) code_like[i] = 0xE8, code_like[i + 4] = 0xFF;
    struct Case {
        const char* name;
        Bytes block;
        int level;
        unsigned char transform;
    } cases[] = {
        {"one byte", {0x41}, 0, 0},
        {"eight bytes", {0, 1, 2, 3, 4, 5, 6, 7}, 0, 0},
        {"zeros", Bytes(300000, 0), 0, 0},
        {"text", read_file(fixture("text.txt")), 0, 0},
        {"text, level 9", read_file(fixture("text.txt")), 9, 0},
        {"random", random_bytes(70000, 9), 0, 0},
        {"image", read_file(fixture("image24.bmp")), 0, 0},
        {"x86-like", code_like, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes code = code_of(c.block, c.level);
        ASSERT_FALSE(code.empty());
        // The first byte of the code names the transform, 1 for x86 calls and 0 for none.
        EXPECT_EQ(code[0], c.transform);
        EXPECT_EQ(restored(code, c.block.size(), c.level), c.block);
    }
    // What the models are for: text and repeats shrink well, random bytes grow little.
    EXPECT_LT(code_of(Bytes(300000, 0)).size(), 200u);
    EXPECT_LT(code_of(read_file(fixture("text.txt"))).size(), 35149u * 3 / 10);
    // The bound is 70350 bytes, so incompressible data may grow by at most 350 bytes, or 0.5
    // percent.
    EXPECT_LT(code_of(random_bytes(70000, 9)).size(), 70000u * 1005 / 1000);
}

TEST(BlockCoder, DamageIsToldOrComesBackAsOtherBytes) {
    const Bytes text = read_file(fixture("text.txt"));
    Bytes code = code_of(text);
    Bytes wrong = code;
    wrong[0] = 2;  // a transform no build knows
    EXPECT_TRUE(restored(wrong, text.size(), 0, cm_damaged).empty());
    EXPECT_TRUE(restored(Bytes(), text.size(), 0, cm_damaged).empty());
    // Cut short, or a bit flipped: as many bytes as asked for, not the original.
    const Bytes cut(code.begin(), code.begin() + (long)code.size() / 2);
    // The decoder still answers cm_ok here, the default expectation of restored, so that result
    // alone does not prove the content right.
    const Bytes from_cut = restored(cut, text.size());
    EXPECT_EQ(from_cut.size(), text.size());
    EXPECT_NE(from_cut, text);
    code[code.size() / 3] ^= 0x10;
    EXPECT_NE(restored(code, text.size()), text);
}

TEST(BlockCoder, ReportsAndStops) {
    const Bytes block = text_like(300000, 11);
    std::vector<uint64_t> reports;
    std::atomic<bool> stop{false};
    CmControl control;
    control.context = &reports;
    // The lambda captures nothing, so the vector reaches it through the context pointer.
    control.report = [](void* context, uint64_t bytes) { static_cast<std::vector<uint64_t>*>(context)->push_back(bytes); };
    std::vector<unsigned char> code;
    ASSERT_EQ(cm_encode(block.data(), block.size(), 0, code, control), cm_ok);
    // Reports come at multiples of 65536 bytes. The fifth would be at 327680, past the 300000 in
    // the block, and the end itself is not reported.
    EXPECT_EQ(reports, (std::vector<uint64_t>{65536, 131072, 196608, 262144}));
    reports.clear();
    std::vector<unsigned char> back;
    ASSERT_EQ(cm_decode(code.data(), code.size(), block.size(), 0, back, control), cm_ok);
    EXPECT_EQ(back, block);
    EXPECT_EQ(reports.size(), 4u);
    // The flag is already set when the calls begin, so both directions must notice it themselves
    // and return cm_cancelled.
    stop = true;
    control.stop = &stop;
    std::vector<unsigned char> more;
    EXPECT_EQ(cm_encode(block.data(), block.size(), 0, more, control), cm_cancelled);
    EXPECT_EQ(cm_decode(code.data(), code.size(), block.size(), 0, back, control), cm_cancelled);
}

TEST(BlockCoder, TableFitsShortBlocks) {
    // The table has a floor of 4 MiB even for one byte, grows with the block, and stops at a
    // ceiling set by the level: 128 MiB at level 0, 704 MiB at level 9.
    EXPECT_EQ(cm_table_bytes(0, 1), 4u << 20);
    EXPECT_EQ(cm_table_bytes(0, 100000), 16u << 20);
    EXPECT_EQ(cm_table_bytes(0, 1 << 20), 128u << 20);
    EXPECT_EQ(cm_table_bytes(0, 1 << 24), 128u << 20);
    EXPECT_EQ(cm_table_bytes(9, 1 << 24), 704u << 20);
    // cm_memory takes no block size, so it counts the table at the level's ceiling.
    EXPECT_EQ(cm_memory(0), (128u << 20) + (16u << 20) + 65536u * 33 * 2 + sizeof(CmModel));
}

}  // namespace
