/*
 * Checks the hashed counter table, and the counters that learn from each bit, against exact slot
 * numbers, keys and counts. A key picks a slot inside its context's region, the slot's index is
 * kept in ctx_slot, and the update raises the counts found there and halves a pair that passes its
 * limit. The tests write the models' globals directly, run a step and read the tables back, so
 * start_models has to run first to drop what an earlier test left. The update fixture plants the
 * slot indices itself, which lets counts be checked without a lookup.
 */
#include "ppm/counter_table.h"

#include <gtest/gtest.h>

#include "analysis/stream_analysis.h"
#include "dmc/dmc_graph.h"
#include "mixer/mixer.h"
#include "model_state.h"

namespace {

struct CounterTableTest : ::testing::Test {
    void SetUp() override { start_models(1); }
    CounterSlot* const table = counter_table;
    // Occupies absolute slot s with another key and the given counts.
    void occupy(uint32_t s, uint32_t count0, uint32_t count1) {
        // The check word differs from the keys looked up below, so a probe neither matches this
        // slot nor takes it for an empty one.
        table[s].check_word = 0x12345678 + s;
        table[s].count0 = (uint8_t)count0;
        table[s].count1 = (uint8_t)count1;
    }
};

TEST_F(CounterTableTest, FindSlotClaimsAndFinds) {
    // The region comes from the first argument of find_slot, not from the key: the 5 here has no
    // effect on the slot, and only key % region_size = 1234 does.
    const uint32_t key = 5 * region_size + 1234;  // home slot 1234 of its region
    const uint32_t s = find_slot(2, key);
    EXPECT_EQ(s, 2 * region_size + 1234);
    EXPECT_EQ(table[s].check_word, key) << "an empty slot is claimed";
    table[s].count0 = 9;
    EXPECT_EQ(find_slot(2, key), s);
    EXPECT_EQ(table[s].count0, 9) << "a found slot keeps its counts";
}

TEST_F(CounterTableTest, FindSlotProbesTriangularOffsetsAndWrapsInsideItsRegion) {
    const uint32_t base = 1 * region_size;
    const uint32_t home = region_size - 2;  // offsets 0, 1, 3, 6, 10: the third wraps to slot 1
    const uint32_t probes[] = {home, home + 1, 1, 4, 8};
    // Five probes are needed to get past the four occupied slots. With a limit of 3 the search
    // would give up at slot 1 and take over an occupied slot instead.
    probe_limit = 30;
    for (uint32_t p : {probes[0], probes[1], probes[2], probes[3]}) occupy(base + p, 5, 5);
    const uint32_t key = home + 7 * region_size;
    EXPECT_EQ(find_slot(1, key), base + probes[4]);
    EXPECT_EQ(table[base + probes[4]].check_word, key);
    // An unwrapped third probe would land here: base + (region_size - 2) + 3 = 2 * region_size +
    // 1.
    EXPECT_EQ(table[2 * region_size + 1].check_word, empty_key) << "never enters the next region";
}

TEST_F(CounterTableTest, FindSlotTakesOverTheSmallestSumEarliestOnTies) {
    struct Case {
        uint32_t sums[3][2];  // counts at probe offsets 0, 1, 3
        int taken;            // index of the probe taken over
    };
    // The first row has the sums 10, 3 and 18, so probe 1 loses its slot. A takeover sets both
    // counts back to 1, since the old counts belong to another key.
    const Case cases[] = {
        {{{5, 5}, {2, 1}, {9, 9}}, 1},
        {{{2, 2}, {1, 3}, {3, 1}}, 0},  // all sums 4: the first probed
        {{{9, 9}, {9, 9}, {1, 1}}, 2},
    };
    for (const Case& c : cases) {
        start_models(1);
        const uint32_t home = 777;
        const uint32_t probes[3] = {home, home + 1, home + 3};
        for (int i = 0; i < 3; ++i) occupy(probes[i], c.sums[i][0], c.sums[i][1]);
        const uint32_t key = home + 3 * region_size;
        EXPECT_EQ(find_slot(0, key), probes[c.taken]);
        EXPECT_EQ(table[probes[c.taken]].check_word, key);
        EXPECT_EQ(table[probes[c.taken]].count0, 1);
        EXPECT_EQ(table[probes[c.taken]].count1, 1);
        // Offset 6 would be the fourth probe. It is empty, so a search that got this far would
        // have claimed it and evicted nobody.
        EXPECT_EQ(table[home + 6].check_word, empty_key) << "probe_limit 3 examines three slots";
    }
}

// A key equal to the marker compares equal to an empty slot's check word and counts as found, so
// the slot still looks empty while its counts change. Claiming an empty slot writes only the check
// word, unlike a takeover, so the next key inherits the 40.
TEST_F(CounterTableTest, EmptyMarkerKeyMatchesAnEmptySlotWithoutClaimingIt) {
    const uint32_t s = find_slot(0, empty_key);
    EXPECT_EQ(s, empty_key % region_size);
    EXPECT_EQ(table[s].check_word, empty_key);
    table[s].count1 = 40;
    // A different key with the same home slot claims it, counts and all.
    const uint32_t other = empty_key + region_size;
    EXPECT_EQ(find_slot(0, other), s);
    EXPECT_EQ(table[s].check_word, other);
    EXPECT_EQ(table[s].count1, 40);
}

// The keys of the five hashed contexts, as bit fields.
TEST_F(CounterTableTest, ContextKeyLayouts) {
    bit_history = 0xABCDE12u;  // becomes H = 0x1579BC25 after a 1 bit
    const uint32_t h = 0x1579BC25u, k = 5;
    predicted_byte = 0xC3;
    word_initial = 0x41;
    word_len = 4;
    word_letters[4] = 0x6E;
    prev_word_letters[4] = 0x73;
    neighbour_bits = 0x00ABCD80u;

    TextRank = 20;
    update_contexts(1, (int)k);
    ASSERT_EQ(bit_history, h);
    // find_slot stores the whole 32-bit key as the check word, so the key can be read back through
    // the slot index that update_contexts left in ctx_slot.
    auto key_of = [](int r) { return counter_table[ctx_slot[r]].check_word; };
    EXPECT_EQ(key_of(0), h ^ k);
    EXPECT_EQ(key_of(1), k | (h & 0xFFFFFF) << 3);
    EXPECT_EQ(key_of(2), (h & 0xF0F0F0F0u) + k);
    // The fields fill the 32 bits exactly: 3 for the bit position, 8 for word_initial, 8 for
    // predicted_byte and 13 of history. The next key packs 3 + 8 + 8 + 8 + 5.
    EXPECT_EQ(key_of(3), k | 0x41u << 3 | 0xC3u << 11 | (h & 0x1FFF) << 19);
    EXPECT_EQ(key_of(4), k | 0x6Eu << 3 | 0x73u << 11 | 4u << 19 | (h & 0x1F) << 27);
    EXPECT_EQ(direct17_index, h & 0x1FFFF);
    EXPECT_EQ(direct11_index, h & 0x7FF);
    EXPECT_EQ(direct7_index, h & 0x7F);

    // An image: ctx4 sees the neighbour bits whatever TextRank is.
    PixelBits = 24;
    TextRank = 200;
    // The first call shifted the history, so it is set again to give the same h; otherwise the
    // expected keys below would not hold.
    bit_history = 0xABCDE12u;
    update_contexts(1, (int)k);
    EXPECT_EQ(key_of(4), k | (h & 0xFF) << 3 | (0x00ABCD80u & 0x1FFFFF) << 11);
    EXPECT_EQ(key_of(3), (h & 0xF000F0FFu) + k);
    EXPECT_EQ(key_of(0), h) << "no bit position above TextRank 47";
    EXPECT_EQ(key_of(1), h & 0xFFFFFF);
    EXPECT_EQ(key_of(2), h & 0xF0F0F0F0u);
}

TEST_F(CounterTableTest, TextRankThresholdsOfTheKeys) {
    struct Case {
        int rank, confidence;
        bool ctx0_has_position, ctx1_has_position, ctx3_is_text;
    };
    // The rows sit on both sides of each threshold. ctx0 drops the bit position when the rank is
    // below 10 and the confidence above 20, ctx0 and ctx1 both drop it from rank 48, and ctx3
    // leaves its text key at rank 25.
    const Case cases[] = {
        {9, 21, false, true, true},  // steady text: ctx0 keeps all 32 bits
        {10, 21, true, true, true},  {9, 20, true, true, true},   {24, 0, true, true, true},
        {25, 0, true, true, false},  {47, 0, true, true, false},  {48, 0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rank);
        start_models(1);
        TextRank = c.rank;
        text_confidence = c.confidence;
        bit_history = 0x11223344u;
        update_contexts(0, 3);
        const uint32_t h = 0x22446688u;
        EXPECT_EQ(counter_table[ctx_slot[0]].check_word, c.ctx0_has_position ? h ^ 3 : h);
        EXPECT_EQ(counter_table[ctx_slot[1]].check_word, c.ctx1_has_position ? (h & 0xFFFFFF) * 8 + 3 : h & 0xFFFFFF);
        EXPECT_EQ(counter_table[ctx_slot[3]].check_word == (h & 0xF000F0FFu) + 3, !c.ctx3_is_text);
    }
}

TEST_F(CounterTableTest, SpeedMode2LeavesEverythingAlone) {
    start_models(2);
    // The bit is 1 so that a shift would show: the history would become 1 instead of staying 0.
    update_contexts(1, 0);
    EXPECT_EQ(bit_history, 0u);
    EXPECT_EQ(ctx_slot[0], 0u);
}

// ---- Counter updates ----

struct CounterUpdateTest : CounterTableTest {
    void SetUp() override {
        start_models(1);
        // One slot in each region, so no two pairs share a count and each can be checked alone.
        const uint32_t slots[5] = {10, region_size + 20, 2 * region_size + 30, 3 * region_size + 40, 4 * region_size + 50};
        for (int i = 0; i < 5; ++i) ctx_slot[i] = slots[i];
        direct17_index = 1;
        direct11_index = 2;
        direct7_index = 3;
    }
    // Gives write access to a count of pair 0 to 7: the five hashed contexts, then direct17,
    // direct11 and direct7. The indices 1, 2 and 3 must match the ones planted in SetUp.
    uint8_t& count(int pair, int bit) {
        if (pair < 5) return bit ? counter_table[ctx_slot[pair]].count1 : counter_table[ctx_slot[pair]].count0;
        if (pair == 5) return bit ? direct17.count1[1] : direct17.count0[1];
        if (pair == 6) return bit ? direct11.count1[2] : direct11.count0[2];
        return bit ? direct7.count1[3] : direct7.count0[3];
    }
    const float half[8] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
};

TEST_F(CounterUpdateTest, HalvingAtLimitPlusOne) {
    TextRank = 100;  // no adaptive increment
    const int limits[8] = {50, 50, 162, 162, 162, 30, 10, 10};
    for (int i = 0; i < 8; ++i) halving_limit[i] = limits[i];
    // Even pairs reach their limit exactly, odd pairs pass it by one.
    for (int i = 0; i < 8; ++i) {
        // The plain increment of 1 comes before the limit test. Pair 0 goes from 49 to 50 and
        // stays; pair 1 goes from 50 to 51 and is halved to (51 >> 1) + 1 = 26, and its other
        // count from 7 to 4.
        count(i, 1) = (uint8_t)(limits[i] - 1 + (i % 2));
        count(i, 0) = 7;
    }
    update_counters(1, 0.5f, half);
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        if (i % 2 == 0) {
            EXPECT_EQ(count(i, 1), limits[i]);
            EXPECT_EQ(count(i, 0), 7);
        } else {
            EXPECT_EQ(count(i, 1), ((limits[i] + 1) >> 1) + 1);
            EXPECT_EQ(count(i, 0), 4);
        }
    }
    // 1 and 163 halve to 1 and 82.
    halving_limit[2] = 162;
    // The 1 added after the shift keeps a halved count from reaching zero: (1 >> 1) + 1 = 1.
    count(2, 0) = 1;
    count(2, 1) = 162;
    update_counters(1, 0.5f, half);
    EXPECT_EQ(count(2, 0), 1);
    EXPECT_EQ(count(2, 1), 82);
}

TEST_F(CounterUpdateTest, AdaptiveIncrements) {
    struct Case {
        int rank, pixel_bits, confidence, steady;
        float p_final;
        int bit;
        float p_pair;
        int expected_increment;  // beyond the plain 1
        int mode;
    };
    // In mode 3 the amount is scaled by the pair's own p for a 1 bit and by 1 - p for a 0 bit. In
    // mode 2 p_final scales it whatever the bit is, and the pair's p plays no part.
    const Case cases[] = {
        {0, 0, 0, 16, 0.5f, 1, 0.25f, 12 + 1, 3},    // 48 * 0.25 + stability run 1
        {0, 0, 0, 16, 0.5f, 0, 0.25f, 36 + 1, 3},    // 48 * 0.75 + 1
        {12, 0, 0, 16, 0.5f, 1, 0.5f, 16 + 0, 3},    // amount 32; distance 12 differs from 0
        {60, 0, 0, 48, 0.5f, 1, 0.5f, 24, 3},        // TextRank > 48: steady_amount, run 0
        {60, 0, 0, 0, 0.5f, 1, 0.9f, 0, 3},          // steady_amount 0: nothing extra
        {20, 24, 30, 16, 0.75f, 1, 0.1f, 36, 2},     // image scale 48 * 0.75, flat
        {20, 24, 0, 16, 0.75f, 0, 0.1f, 30, 2},      // image scale 40 * 0.75
        {20, 8, 0, 16, 0.75f, 1, 0.1f, 0, 0},        // 8-bit images: plain increments only
        {81, 0, 0, 48, 0.5f, 1, 0.5f, 0, 0},         // TextRank 81: none
        {80, 0, 0, 48, 0.5f, 1, 0.5f, 24, 3},        // TextRank 80: steady_amount
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rank);
        // Counts and the stability run would otherwise carry over from the row before.
        SetUp();
        TextRank = c.rank;
        PixelBits = c.pixel_bits;
        text_confidence = c.confidence;
        steady_amount = c.steady;
        // Far above the largest count reached here, 1 + 1 + 37 = 39, so no halving hides an
        // increment.
        for (int i = 0; i < 8; ++i) halving_limit[i] = 250;
        float pairs[8];
        for (float& p : pairs) p = c.p_pair;
        update_counters(c.bit, c.p_final, pairs);
        EXPECT_EQ(counter_update_mode, c.mode);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(count(i, c.bit), 1 + 1 + c.expected_increment) << "pair " << i;
    }
}

TEST_F(CounterUpdateTest, SymbolParameters) {
    struct Case {
        int speed, rank;
        int probe;
        int limit_ctx0, limit_direct7;
    };
    // The long probe of 30 needs both speed mode 0 and a rank of at most 47. Between ranks 80 and
    // 81 the limits of ctx0 and direct7 trade places.
    const Case cases[] = {
        {0, 47, 30, 50, 10}, {0, 48, 3, 50, 10}, {0, 80, 3, 50, 10},
        {0, 81, 3, 10, 50},  {1, 47, 3, 50, 10}, {1, 81, 3, 10, 50},
    };
    for (const Case& c : cases) {
        start_models(c.speed);
        TextRank = c.rank;
        word_pos = 254;
        set_symbol_parameters();
        EXPECT_EQ(probe_limit, c.probe) << c.speed << " " << c.rank;
        EXPECT_EQ(halving_limit[0], c.limit_ctx0);
        EXPECT_EQ(halving_limit[7], c.limit_direct7);
        EXPECT_EQ(word_pos, 255);
        set_symbol_parameters();
        EXPECT_EQ(word_pos, 255) << "word_pos saturates";
    }
}

// The first bit of a file: all five hashed contexts name slot 0, which gets five
// plain and five adaptive increments, then the halvings of ctx0..ctx4 in turn.
TEST_F(CounterUpdateTest, FirstBitOfAFileSharesSlotZero) {
    start_models(1);
    predict_bit(0, 1);
    // All increments land before the first halving. Each context then tests the shared slot
    // against its own limit, so 131 is halved for ctx0 and the resulting 66 again for ctx1, while
    // 34 passes the rest.
    post_bit_update(0);
    // 1 + 5 plain + 5 * trunc(48 * 0.5 + 1) = 131; ctx0 halves to 66, ctx1 to 34.
    EXPECT_EQ(counter_table[0].count0, 34);
    EXPECT_EQ(counter_table[0].count1, 1);
    // The direct pairs: 1 + 1 + 25 = 27, halved by direct11 and direct7 (limit 10).
    EXPECT_EQ(direct17.count0[0], 27);
    // A pair is halved once per update, even if it stays above its limit: 27 becomes 14, not 8.
    EXPECT_EQ(direct11.count0[0], 14);
    EXPECT_EQ(direct7.count0[0], 14);
}

}  // namespace
