#include <gtest/gtest.h>

#include "analysis/stream_analysis.h"
#include "dmc/dmc_graph.h"
#include "mixer/mixer.h"
#include "mixer/mixer_state.h"
#include "model_state.h"
#include "ppm/counter_table.h"

namespace {

struct MixerTest : ::testing::Test {
    void SetUp() override { start_models(1); }
    // Points context r at a slot of its own region with the given counts.
    static void set_context(int r, int count0, int count1) {
        ctx_slot[r] = (uint32_t)r * region_size + 100;
        counter_table[ctx_slot[r]].count0 = (uint8_t)count0;
        counter_table[ctx_slot[r]].count1 = (uint8_t)count1;
    }
    static float stored(int slot) { return mixer.stored[slot]; }
};

TEST_F(MixerTest, SpeedMode2IsTheMainGraphsProbability) {
    start_models(2);
    main_graph.nodes[0].count[0] = 3.0f;
    main_graph.nodes[0].count[1] = 1.5f;
    predict_bit(0, 1);
    EXPECT_EQ(final_p0, (float)((long double)3.0f / (long double)4.5f));
}

// A fresh secondary cell (1, 1) estimates exactly one half, and the blend stands in.
TEST_F(MixerTest, FreshSecondaryCellGivesTheBlend) {
    set_context(0, 3, 1);  // p_ctx0 = 0.75; the DMC mix is 0.5
    predict_bit(0, 1);
    EXPECT_EQ(stored(slot_blend), (float)((0.75L + (0.5L + 0.5L)) / 3));
    EXPECT_EQ(final_p0, stored(slot_blend));
    EXPECT_EQ(mixer.secondary_choice, 5) << "equal scores: the later family";
}

// After a mispredicted bit the rest of the symbol is pulled toward one half.
TEST_F(MixerTest, PullTowardOneHalf) {
    set_context(0, 3, 1);
    struct Case {
        int bit_pos;
        double pull;
    };
    for (const Case c : {Case{1, 0.007}, Case{7, 0.001}, Case{4, 0.004}}) {
        all_likely = 0;
        predict_bit(c.bit_pos, 1);
        const float p = stored(slot_blend);
        EXPECT_EQ(final_p0, (float)((long double)p - (long double)(float)c.pull)) << c.bit_pos;
        EXPECT_NEAR(p - final_p0, c.pull, 1e-7);
    }
    set_context(0, 1, 3);  // below one half: pulled up
    all_likely = 0;
    predict_bit(1, 1);
    EXPECT_NEAR(final_p0 - stored(slot_blend), 0.007, 1e-7);
}

// best_score is the score the previous call chose when no counter strictly wins.
TEST_F(MixerTest, BestScoreIsCarriedBetweenCalls) {
    for (int f = 1; f <= 5; ++f) mixer.scores[7 - f] = 5.0f;
    predict_bit(0, 1);
    EXPECT_EQ(mixer.scores[slot_best_score], 5.0f);
    mixer.scores[slot_match_mix] = 3.0f;  // below the carried 5, above the start value 1
    for (int f = 1; f <= 5; ++f) mixer.scores[7 - f] = 1.0f;
    byte_hit = 1;
    predict_bit(1, 1);
    // MATCH blend with the counter pick favoured: (2 pick + match) / 3; match term is
    // the steep variant at bit 1 of a predicted 0: 1 - 1/14.
    const long double match = (long double)(float)(1.0L - (long double)(1.0f / 14));
    EXPECT_EQ(stored(slot_match_mix), (float)((2 * (long double)stored(slot_blend) + match) / 3));
    // A strict winner among the counters sets best_score to its own score.
    mixer.scores[slot_direct11] = 2.5f;
    predict_bit(2, 1);
    EXPECT_EQ(stored(slot_match_mix),
              (float)(((long double)stored(slot_direct11) + 2 * (long double)(float)(1.0L - 2 * (long double)(1.0f / 14))) / 3))
        << "3 > 2.5: the MATCH term is favoured";
}

// At the last bit of a symbol that followed the predicted byte so far, the MATCH
// blend becomes a certainty: 1.0 at or above one half, 0.000001 below.
TEST_F(MixerTest, MatchBlendAtTheLastBit) {
    byte_hit = 1;
    set_context(0, 3, 1);  // the counter pick (the blend) 0.583 pulls B above one half
    predict_bit(7, 1);
    EXPECT_EQ(stored(slot_match_mix), 1.0f);
    set_context(0, 1, 3);  // 0.417 pulls it below
    predict_bit(7, 1);
    EXPECT_EQ(stored(slot_match_mix), 0.000001f);
}

// TextRank 23 replaces undecided counters by the DMC mix; 24 does nothing; 25 and
// above re-estimate the DMC mix from DmcMixMap.
TEST_F(MixerTest, TextRankThresholdsOfTheDmcMix) {
    main_graph.nodes[0].count[0] = 3.0f;
    main_graph.nodes[0].count[1] = 1.0f;
    const long double d = (0.5L + (0.5L + (0.5L + 0.75L))) / 4;  // four equal weights
    const int bucket = (int)(63 * d);
    mixer.dmc_mix_map[bucket] = {1, 3};
    struct Case {
        int rank;
        float dmc_mix, ctx2;
    };
    const Case cases[] = {{23, (float)d, (float)d}, {24, (float)d, 0.5f}, {25, 0.25f, 0.5f}};
    for (const Case& c : cases) {
        TextRank = c.rank;
        predict_bit(0, 1);
        EXPECT_EQ(mixer.dmc_bucket, bucket);
        EXPECT_EQ(stored(slot_dmc_mix), c.dmc_mix) << c.rank;
        EXPECT_EQ(stored(slot_ctx2), c.ctx2) << c.rank;
    }
}

// Below TextRank 113 the first mix has nine terms (with byte_hit 0), equal to the
// second mix; from 113 on it has six and leaves ctx2, ctx3 and ctx4 out.
TEST_F(MixerTest, TextRankThresholdOfTheFirstMix) {
    set_context(2, 1, 200);
    set_context(3, 1, 200);
    set_context(4, 1, 200);
    byte_hit = 0;
    TextRank = 112;
    predict_bit(0, 1);
    EXPECT_EQ(mixer.mix_column, mixer.mix_column2);
    EXPECT_EQ(mixer.mix_column, (int)(31 * ((0.5L * 6 + 3 * (long double)(float)(1.0L / 201)) / 9)));
    TextRank = 113;
    predict_bit(0, 1);
    EXPECT_EQ(mixer.mix_column, 15) << "six terms of one half";
    EXPECT_LT(mixer.mix_column2, 15);
}

TEST_F(MixerTest, SecondaryRows) {
    set_context(0, 3, 1);  // q = trunc(32 * 0.75) = 24
    byte_hit = 1;
    prev_byte_hit = 1;
    predict_bit(5, 7);
    const int c0 = 5 + 8 * 3;
    EXPECT_EQ(mixer.secondary_rows[1], c0);
    EXPECT_EQ(mixer.secondary_rows[2], 32 + 32 * 1 + c0);
    EXPECT_EQ(mixer.secondary_rows[3], 96 + 32 * 1 + c0);
    EXPECT_EQ(mixer.secondary_rows[4], 192 + 32 * 3 + c0);
    EXPECT_EQ(mixer.secondary_rows[5], 320 + 32 * 24 + c0);
}

// Scores gain the probability of the bit that occurred; after a 0 bit the ctx4
// slot gains ctx3's probability.
TEST_F(MixerTest, ScoreUpdateAndTheCtx4Exception) {
    set_context(3, 3, 1);
    set_context(4, 1, 3);
    predict_bit(0, 1);
    post_bit_update(0);
    EXPECT_EQ(mixer.scores[slot_ctx3], 1.75f);
    EXPECT_EQ(mixer.scores[slot_ctx4], 1.75f);
    EXPECT_EQ(mixer.scores[slot_best_score], 1.0f) << "best_score is no score";

    start_models(1);
    set_context(3, 3, 1);
    set_context(4, 1, 3);
    predict_bit(0, 1);
    post_bit_update(1);
    EXPECT_EQ(mixer.scores[slot_ctx3], 1.25f);
    EXPECT_EQ(mixer.scores[slot_ctx4], 1.75f);
}

TEST_F(MixerTest, SecondaryCountingAndHalving) {
    byte_hit = 0;  // both mixes then have the same nine terms
    predict_bit(0, 1);
    const int column = mixer.mix_column;
    CountPair& chosen = mixer.secondary[mixer.secondary_rows[5] * secondary_columns + column];
    ASSERT_EQ(mixer.mix_column2, column);
    chosen = {3, 256000};
    post_bit_update(1);
    // Counted twice (first and second mix share the column), then halved.
    EXPECT_EQ(chosen.count1, (256002u >> 1) + 1);
    EXPECT_EQ(chosen.count0, (3u >> 1) + 1);

    start_models(1);
    predict_bit(0, 1);
    CountPair& cell = mixer.dmc_mix_map[mixer.dmc_bucket];
    cell = {500, 7};
    post_bit_update(0);
    EXPECT_EQ(cell.count0, 251u);
    EXPECT_EQ(cell.count1, 4u);
}

TEST_F(MixerTest, ScoresHalveEveryTenthSymbol) {
    for (uint32_t n = 1; n <= 9; ++n) halve_scores(n);
    EXPECT_EQ(mixer.scores[0], 1.0f);
    halve_scores(10);
    EXPECT_EQ(mixer.scores[0], 0.5f);
    EXPECT_EQ(mixer.scores[slot_best_score], 1.0f);
}

}  // namespace
