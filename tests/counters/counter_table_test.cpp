#include "counters/counter_table.h"

#include <gtest/gtest.h>

#include "fresh_stream.h"

namespace {

struct CounterTableTest : ::testing::Test {
    StreamPtr s;
    CounterSlot* table = nullptr;
    void start_models(int digit) {
        s = fresh_stream(digit);
        table = s->counters.counter_table;
    }
    void SetUp() override { start_models(1); }
    CounterModels& m() { return s->counters; }
    StreamAnalysis& a() { return s->analysis; }
    // Occupies absolute slot s with another key and the given counts.
    void occupy(uint32_t s, uint32_t count0, uint32_t count1) {
        table[s].check_word = 0x12345678 + s;
        table[s].count0 = (uint8_t)count0;
        table[s].count1 = (uint8_t)count1;
    }
};

TEST_F(CounterTableTest, FindSlotClaimsAndFinds) {
    const uint32_t key = 5 * region_size + 1234;  // home slot 1234 of its region
    const uint32_t s = find_slot(m(), 2, key);
    EXPECT_EQ(s, 2 * region_size + 1234);
    EXPECT_EQ(table[s].check_word, key) << "an empty slot is claimed";
    table[s].count0 = 9;
    EXPECT_EQ(find_slot(m(), 2, key), s);
    EXPECT_EQ(table[s].count0, 9) << "a found slot keeps its counts";
}

TEST_F(CounterTableTest, FindSlotProbesTriangularOffsetsAndWrapsInsideItsRegion) {
    const uint32_t base = 1 * region_size;
    const uint32_t home = region_size - 2;  // offsets 0, 1, 3, 6, 10: the third wraps to slot 1
    const uint32_t probes[] = {home, home + 1, 1, 4, 8};
    m().probe_limit = 30;
    for (uint32_t p : {probes[0], probes[1], probes[2], probes[3]}) occupy(base + p, 5, 5);
    const uint32_t key = home + 7 * region_size;
    EXPECT_EQ(find_slot(m(), 1, key), base + probes[4]);
    EXPECT_EQ(table[base + probes[4]].check_word, key);
    EXPECT_EQ(table[2 * region_size + 1].check_word, empty_key) << "never enters the next region";
}

TEST_F(CounterTableTest, FindSlotTakesOverTheSmallestSumEarliestOnTies) {
    struct Case {
        uint32_t sums[3][2];  // counts at probe offsets 0, 1, 3
        int taken;            // index of the probe taken over
    };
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
        EXPECT_EQ(find_slot(m(), 0, key), probes[c.taken]);
        EXPECT_EQ(table[probes[c.taken]].check_word, key);
        EXPECT_EQ(table[probes[c.taken]].count0, 1);
        EXPECT_EQ(table[probes[c.taken]].count1, 1);
        EXPECT_EQ(table[home + 6].check_word, empty_key) << "m().probe_limit 3 examines three slots";
    }
}

// Three probes (probe_limit 3) from a home slot two before the end of region 3, so
// that the third probe wraps to the region's slot 1: the first slot that holds the
// key or is empty ends the sequence, whatever the later ones hold.
TEST_F(CounterTableTest, ThreeProbesStopAtTheFirstKeyOrEmptySlot) {
    enum Holds { key_, empty_, other_ };
    struct Case {
        Holds holds[3];
        int chosen;  // probe index the key ends in
        bool restart;  // its counts restart at 1
    };
    const Case cases[] = {
        {{empty_, key_, other_}, 0, false}, {{other_, key_, empty_}, 1, false}, {{other_, empty_, key_}, 1, false},
        {{other_, other_, key_}, 2, false}, {{other_, other_, empty_}, 2, false}, {{key_, empty_, empty_}, 0, false},
        {{other_, other_, other_}, 1, true},  // sums 9, 4, 6: the smallest
    };
    const uint32_t base = 3 * region_size, home = region_size - 2;
    const uint32_t probes[3] = {base + home, base + home + 1, base + 1};
    const uint32_t key = home + 11 * region_size;
    const uint32_t sums[3][2] = {{4, 5}, {1, 3}, {2, 4}};
    for (const Case& c : cases) {
        start_models(1);
        ASSERT_EQ(m().probe_limit, 3);
        for (int i = 0; i < 3; ++i) {
            occupy(probes[i], sums[i][0], sums[i][1]);
            if (c.holds[i] != other_) table[probes[i]].check_word = c.holds[i] == key_ ? key : empty_key;
        }
        EXPECT_EQ(find_slot(m(), 3, key), probes[c.chosen]);
        for (int i = 0; i < 3; ++i) {
            SCOPED_TRACE(i);
            const uint32_t owner = i == c.chosen ? key
                                   : c.holds[i] == other_ ? 0x12345678 + probes[i]
                                   : c.holds[i] == key_ ? key : empty_key;
            EXPECT_EQ(table[probes[i]].check_word, owner);
            const bool reset = i == c.chosen && c.restart;
            EXPECT_EQ(table[probes[i]].count0, reset ? 1u : sums[i][0]);
            EXPECT_EQ(table[probes[i]].count1, reset ? 1u : sums[i][1]);
        }
    }
}

TEST_F(CounterTableTest, EmptyMarkerKeyMatchesAnEmptySlotWithoutClaimingIt) {
    const uint32_t s = find_slot(m(), 0, empty_key);
    EXPECT_EQ(s, empty_key % region_size);
    EXPECT_EQ(table[s].check_word, empty_key);
    table[s].count1 = 40;
    // A different key with the same home slot claims it, counts and all.
    const uint32_t other = empty_key + region_size;
    EXPECT_EQ(find_slot(m(), 0, other), s);
    EXPECT_EQ(table[s].check_word, other);
    EXPECT_EQ(table[s].count1, 40);
}

// The home slot without a division against the remainder itself: the edges of the
// 32-bit range, both sides of every multiple of region_size near them, and a
// stride through the whole range.
TEST_F(CounterTableTest, KeyHomeIsTheRemainder) {
    const struct {
        uint32_t key, home;
    } cases[] = {
        {0, 0}, {1, 1}, {region_size - 1, region_size - 1}, {region_size, 0}, {region_size + 1, 1},
        {empty_key, empty_key - 5 * region_size}, {0xFFFFFFFFu, 0xFFFFFFFFu % region_size},
        {5120 * region_size - 1, region_size - 1}, {5120 * region_size, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(key_home(c.key), c.home) << c.key;
    for (uint32_t q = 0; q <= 0xFFFFFFFFu / region_size; q += 7) {
        for (uint32_t r : {0u, 1u, region_size - 1}) {
            const uint64_t key = (uint64_t)q * region_size + r;
            if (key <= 0xFFFFFFFFu) {
                ASSERT_EQ(key_home((uint32_t)key), r) << key;
            }
        }
    }
    for (uint64_t key = 0; key <= 0xFFFFFFFFu; key += 65521) ASSERT_EQ(key_home((uint32_t)key), key % region_size);
}

// The keys of the five hashed contexts, as bit fields.
TEST_F(CounterTableTest, ContextKeyLayouts) {
    m().bit_history = 0xABCDE12u;  // becomes H = 0x1579BC25 after a 1 bit
    const uint32_t h = 0x1579BC25u, k = 5;
    a().predicted_byte = 0xC3;
    a().word_initial = 0x41;
    a().word_len = 4;
    a().word_letters[4] = 0x6E;
    a().prev_word_letters[4] = 0x73;
    a().neighbour_bits = 0x00ABCD80u;

    a().TextRank = 20;
    update_contexts(m(), a(), 1, (int)k);
    ASSERT_EQ(m().bit_history, h);
    auto key_of = [&](int r) { return table[m().ctx_slot[r]].check_word; };
    EXPECT_EQ(key_of(0), h ^ k);
    EXPECT_EQ(key_of(1), k | (h & 0xFFFFFF) << 3);
    EXPECT_EQ(key_of(2), (h & 0xF0F0F0F0u) + k);
    EXPECT_EQ(key_of(3), k | 0x41u << 3 | 0xC3u << 11 | (h & 0x1FFF) << 19);
    EXPECT_EQ(key_of(4), k | 0x6Eu << 3 | 0x73u << 11 | 4u << 19 | (h & 0x1F) << 27);
    EXPECT_EQ(m().direct17_index, h & 0x1FFFF);
    EXPECT_EQ(m().direct11_index, h & 0x7FF);
    EXPECT_EQ(m().direct7_index, h & 0x7F);

    // An image: ctx4 sees the neighbour bits whatever a().TextRank is.
    a().PixelBits = 24;
    a().TextRank = 200;
    m().bit_history = 0xABCDE12u;
    update_contexts(m(), a(), 1, (int)k);
    EXPECT_EQ(key_of(4), k | (h & 0xFF) << 3 | (0x00ABCD80u & 0x1FFFFF) << 11);
    EXPECT_EQ(key_of(3), (h & 0xF000F0FFu) + k);
    EXPECT_EQ(key_of(0), h) << "no bit position above a().TextRank 47";
    EXPECT_EQ(key_of(1), h & 0xFFFFFF);
    EXPECT_EQ(key_of(2), h & 0xF0F0F0F0u);
}

TEST_F(CounterTableTest, TextRankThresholdsOfTheKeys) {
    struct Case {
        int rank, confidence;
        bool ctx0_has_position, ctx1_has_position, ctx3_is_text;
    };
    const Case cases[] = {
        {9, 21, false, true, true},  // steady text: ctx0 keeps all 32 bits
        {10, 21, true, true, true},  {9, 20, true, true, true},   {24, 0, true, true, true},
        {25, 0, true, true, false},  {47, 0, true, true, false},  {48, 0, false, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rank);
        start_models(1);
        a().TextRank = c.rank;
        a().text_confidence = c.confidence;
        m().bit_history = 0x11223344u;
        update_contexts(m(), a(), 0, 3);
        const uint32_t h = 0x22446688u;
        EXPECT_EQ(table[m().ctx_slot[0]].check_word, c.ctx0_has_position ? h ^ 3 : h);
        EXPECT_EQ(table[m().ctx_slot[1]].check_word, c.ctx1_has_position ? (h & 0xFFFFFF) * 8 + 3 : h & 0xFFFFFF);
        EXPECT_EQ(table[m().ctx_slot[3]].check_word == (h & 0xF000F0FFu) + 3, !c.ctx3_is_text);
    }
}

// ---- Counter updates ----

struct CounterUpdateTest : CounterTableTest {
    void SetUp() override {
        start_models(1);
        CounterModels& m = s->counters;
        const uint32_t slots[5] = {10, region_size + 20, 2 * region_size + 30, 3 * region_size + 40, 4 * region_size + 50};
        for (int i = 0; i < 5; ++i) m.ctx_slot[i] = slots[i];
        m.direct17_index = 1;
        m.direct11_index = 2;
        m.direct7_index = 3;
    }
    uint8_t& count(int pair, int bit) {
        CounterModels& m = s->counters;
        if (pair < 5) return bit ? table[m.ctx_slot[pair]].count1 : table[m.ctx_slot[pair]].count0;
        if (pair == 5) return bit ? m.direct17.count1[1] : m.direct17.count0[1];
        if (pair == 6) return bit ? m.direct11.count1[2] : m.direct11.count0[2];
        return bit ? m.direct7.count1[3] : m.direct7.count0[3];
    }
    const float half[8] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
};

TEST_F(CounterUpdateTest, HalvingAtLimitPlusOne) {
    a().TextRank = 100;  // no adaptive increment
    const int limits[8] = {50, 50, 162, 162, 162, 30, 10, 10};
    for (int i = 0; i < 8; ++i) m().halving_limit[i] = limits[i];
    // Even pairs reach their limit exactly, odd pairs pass it by one.
    for (int i = 0; i < 8; ++i) {
        count(i, 1) = (uint8_t)(limits[i] - 1 + (i % 2));
        count(i, 0) = 7;
    }
    update_counters(m(), a(), 1, 0.5f, half);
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
    m().halving_limit[2] = 162;
    count(2, 0) = 1;
    count(2, 1) = 162;
    update_counters(m(), a(), 1, 0.5f, half);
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
    const Case cases[] = {
        {0, 0, 0, 16, 0.5f, 1, 0.25f, 12 + 1, 3},    // 48 * 0.25 + stability run 1
        {0, 0, 0, 16, 0.5f, 0, 0.25f, 36 + 1, 3},    // 48 * 0.75 + 1
        {12, 0, 0, 16, 0.5f, 1, 0.5f, 16 + 0, 3},    // amount 32; distance 12 differs from 0
        {60, 0, 0, 48, 0.5f, 1, 0.5f, 24, 3},        // a().TextRank > 48: a().steady_amount, run 0
        {60, 0, 0, 0, 0.5f, 1, 0.9f, 0, 3},          // a().steady_amount 0: nothing extra
        {20, 24, 30, 16, 0.75f, 1, 0.1f, 36, 2},     // image scale 48 * 0.75, flat
        {20, 24, 0, 16, 0.75f, 0, 0.1f, 30, 2},      // image scale 40 * 0.75
        {20, 8, 0, 16, 0.75f, 1, 0.1f, 0, 0},        // 8-bit images: plain increments only
        {81, 0, 0, 48, 0.5f, 1, 0.5f, 0, 0},         // a().TextRank 81: none
        {80, 0, 0, 48, 0.5f, 1, 0.5f, 24, 3},        // a().TextRank 80: a().steady_amount
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rank);
        SetUp();
        a().TextRank = c.rank;
        a().PixelBits = c.pixel_bits;
        a().text_confidence = c.confidence;
        a().steady_amount = c.steady;
        for (int i = 0; i < 8; ++i) m().halving_limit[i] = 250;
        float pairs[8];
        for (float& p : pairs) p = c.p_pair;
        update_counters(m(), a(), c.bit, c.p_final, pairs);
        EXPECT_EQ(m().counter_update_mode, c.mode);
        for (int i = 0; i < 8; ++i) EXPECT_EQ(count(i, c.bit), 1 + 1 + c.expected_increment) << "pair " << i;
    }
}

TEST_F(CounterUpdateTest, SymbolParameters) {
    struct Case {
        int speed, rank;
        int probe;
        int limit_ctx0, limit_direct7;
    };
    const Case cases[] = {
        {0, 47, 30, 50, 10}, {0, 48, 3, 50, 10}, {0, 80, 3, 50, 10},
        {0, 81, 3, 10, 50},  {1, 47, 3, 50, 10}, {1, 81, 3, 10, 50},
    };
    for (const Case& c : cases) {
        start_models(c.speed);
        a().TextRank = c.rank;
        a().word_pos = 254;
        advance_word_pos(a());
        set_symbol_parameters(m(), a());
        EXPECT_EQ(m().probe_limit, c.probe) << c.speed << " " << c.rank;
        EXPECT_EQ(m().halving_limit[0], c.limit_ctx0);
        EXPECT_EQ(m().halving_limit[7], c.limit_direct7);
        EXPECT_EQ(a().word_pos, 255);
        advance_word_pos(a());
        set_symbol_parameters(m(), a());
        EXPECT_EQ(a().word_pos, 255) << "a().word_pos saturates";
    }
}

// The first bit of a file: all five hashed contexts name slot 0, which gets five
// plain and five adaptive increments, then the halvings of ctx0..ctx4 in turn.
TEST_F(CounterUpdateTest, FirstBitOfAFileSharesSlotZero) {
    start_models(1);  // the pairs of a fresh stream, not those of SetUp
    Stream& t = *s;
    const float p0 = predict_bit_mixed(t.mixer, t.dmc, t.counters, t.analysis, t.flags, 0, 1);
    update_scores_and_count(t.mixer, 0);
    float p_pair[8];
    stored_pair_probabilities(t.mixer, p_pair);
    update_counters(t.counters, t.analysis, 0, p0, p_pair);
    // 1 + 5 plain + 5 * trunc(48 * 0.5 + 1) = 131; ctx0 halves to 66, ctx1 to 34.
    EXPECT_EQ(table[0].count0, 34);
    EXPECT_EQ(table[0].count1, 1);
    // The direct pairs: 1 + 1 + 25 = 27, halved by direct11 and direct7 (limit 10).
    EXPECT_EQ(t.counters.direct17.count0[0], 27);
    EXPECT_EQ(t.counters.direct11.count0[0], 14);
    EXPECT_EQ(t.counters.direct7.count0[0], 14);
}

}  // namespace
