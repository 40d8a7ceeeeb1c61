#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>

#include "fresh_stream.h"
#include "platform/platform.h"
#include "stream/model_steps.h"

namespace {

struct MixerTest : ::testing::Test {
    StreamPtr s;
    void start_models(int digit) { s = fresh_stream(digit); }
    void SetUp() override { start_models(1); }
    // Points context r at a slot of its own region with the given counts.
    void set_context(int r, int count0, int count1) {
        CounterModels& m = s->counters;
        m.ctx_slot[r] = (uint32_t)r * region_size + 100;
        m.counter_table[m.ctx_slot[r]].count0 = (uint8_t)count0;
        m.counter_table[m.ctx_slot[r]].count1 = (uint8_t)count1;
    }
    float stored(int slot) const { return s->mixer.stored[slot]; }
    // The bit's probability and what the models learn from it, as the coding loop
    // makes those steps.
    void predict_bit(int bit_pos, uint32_t number) {
        s->final_p0 = s->settings.SpeedMode != 2 ? predict<true>(*s, bit_pos, number) : predict<false>(*s, bit_pos, number);
    }
    void post_bit_update(int bit) { learn_bit<true>(*s, bit, 0); }
};

TEST_F(MixerTest, SpeedMode2IsTheMainGraphsProbability) {
    start_models(2);
    node_at(s->dmc.main_graph.nodes, 0).count[0] = 3.0f;
    node_at(s->dmc.main_graph.nodes, 0).count[1] = 1.5f;
    predict_bit(0, 1);
    EXPECT_EQ(s->final_p0, (float)((ext)3.0f / ((ext)3.0f + (ext)1.5f)));
}

// A fresh secondary cell (1, 1) estimates exactly one half, and the blend stands in.
TEST_F(MixerTest, FreshSecondaryCellGivesTheBlend) {
    set_context(0, 3, 1);  // p_ctx0 = 0.75; the DMC mix is 0.5
    predict_bit(0, 1);
    EXPECT_EQ(stored(slot_blend), (float)(((ext)0.75f + ((ext)0.5f + (ext)0.5f)) / (ext)3));
    EXPECT_EQ(s->final_p0, stored(slot_blend));
    EXPECT_EQ(s->mixer.secondary_choice, 5) << "equal scores: the later family";
}

// After a mispredicted bit the rest of the symbol is pulled toward one half.
TEST_F(MixerTest, PullTowardOneHalf) {
    set_context(0, 3, 1);
    struct Case {
        int bit_pos;
        double pull;
    };
    for (const Case c : {Case{1, 0.007}, Case{7, 0.001}, Case{4, 0.004}}) {
        s->flags.all_likely = 0;
        predict_bit(c.bit_pos, 1);
        const float p = stored(slot_blend);
        const float pull = (float)((ext)(8 - c.bit_pos) * (ext)0.001);
        EXPECT_EQ(s->final_p0, (float)((ext)p - (ext)pull)) << c.bit_pos;
        EXPECT_NEAR(p - s->final_p0, c.pull, 1e-7);
    }
    set_context(0, 1, 3);  // below one half: pulled up
    s->flags.all_likely = 0;
    predict_bit(1, 1);
    EXPECT_NEAR(s->final_p0 - stored(slot_blend), 0.007, 1e-7);
}

// best_score is the score the previous call chose when no counter strictly wins.
TEST_F(MixerTest, BestScoreIsCarriedBetweenCalls) {
    for (int f = 1; f <= 5; ++f) s->mixer.scores[7 - f] = 5.0f;
    predict_bit(0, 1);
    EXPECT_EQ(s->mixer.scores[slot_best_score], 5.0f);
    s->mixer.scores[slot_match_mix] = 3.0f;  // below the carried 5, above the start value 1
    for (int f = 1; f <= 5; ++f) s->mixer.scores[7 - f] = 1.0f;
    s->flags.byte_hit = 1;
    predict_bit(1, 1);
    // MATCH blend with the counter pick favoured: (2 pick + match) / 3; match term is
    // the steep variant at bit 1 of a predicted 0: 1 - 1/14.
    const ext match = (ext)(float)((ext)1.0f - (ext)1 * (ext)(1.0f / 14));
    EXPECT_EQ(stored(slot_match_mix), (float)(((ext)2 * (ext)stored(slot_blend) + match) / (ext)3));
    // A strict winner among the counters sets best_score to its own score.
    s->mixer.scores[slot_direct11] = 2.5f;
    predict_bit(2, 1);
    EXPECT_EQ(stored(slot_match_mix),
              (float)(((ext)stored(slot_direct11) + (ext)2 * (ext)(float)((ext)1.0f - (ext)2 * (ext)(1.0f / 14))) / (ext)3))
        << "3 > 2.5: the MATCH term is favoured";
}

// At the last bit of a symbol that followed the predicted byte so far, the MATCH
// blend becomes a certainty: 1.0 at or above one half, 0.000001 below.
TEST_F(MixerTest, MatchBlendAtTheLastBit) {
    s->flags.byte_hit = 1;
    set_context(0, 3, 1);  // the counter pick (the blend) 0.583 pulls B above one half
    predict_bit(7, 1);
    EXPECT_EQ(stored(slot_match_mix), 1.0f);
    set_context(0, 1, 3);  // 0.417 pulls it below
    predict_bit(7, 1);
    EXPECT_EQ(stored(slot_match_mix), 0.000001f);
}

// TextRank 23 replaces undecided counters by the DMC mix; 24 does neither; 25 and
// above re-estimate the DMC mix from DmcMixMap.
TEST_F(MixerTest, TextRankThresholdsOfTheDmcMix) {
    node_at(s->dmc.main_graph.nodes, 0).count[0] = 3.0f;
    node_at(s->dmc.main_graph.nodes, 0).count[1] = 1.0f;
    // Four equal weights, each a power of two (every product and sum exact): the mean
    // of hit or guess, slow, fast and main.
    const ext d = ((ext)0.5f + ((ext)0.5f + ((ext)0.5f + (ext)0.75f))) / (ext)4;
    const int bucket = (int32_t)((ext)63 * d);
    s->mixer.dmc_mix_map[bucket] = {1, 3};
    struct Case {
        int rank;
        float dmc_mix, ctx2;
    };
    const Case cases[] = {{23, (float)d, (float)d}, {24, (float)d, 0.5f}, {25, 0.25f, 0.5f}};
    for (const Case& c : cases) {
        s->analysis.TextRank = c.rank;
        predict_bit(0, 1);
        EXPECT_EQ(s->mixer.dmc_bucket, bucket);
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
    s->flags.byte_hit = 0;
    s->analysis.TextRank = 112;
    predict_bit(0, 1);
    EXPECT_EQ(s->mixer.mix_column, s->mixer.mix_column2);
    // Nine terms of weight 1: six of one half (the blend, D, Y and the direct
    // tables), then ctx2, ctx4 and ctx3.
    const ext half = (ext)0.5f, low = (ext)(float)((ext)1 / (ext)201);
    const ext nine = half + half + half + half + half + half + low + low + low;
    EXPECT_EQ(s->mixer.mix_column, (int32_t)((ext)31 * (nine / (ext)9)));
    s->analysis.TextRank = 113;
    predict_bit(0, 1);
    EXPECT_EQ(s->mixer.mix_column, 15) << "six terms of one half";
    EXPECT_LT(s->mixer.mix_column2, 15);
}

TEST_F(MixerTest, SecondaryRows) {
    set_context(0, 3, 1);  // q = trunc(32 * 0.75) = 24
    s->flags.byte_hit = 1;
    s->flags.prev_byte_hit = 1;
    predict_bit(5, 7);
    const int c0 = 5 + 8 * 3;
    EXPECT_EQ(s->mixer.secondary_rows[1], c0);
    EXPECT_EQ(s->mixer.secondary_rows[2], 32 + 32 * 1 + c0);
    EXPECT_EQ(s->mixer.secondary_rows[3], 96 + 32 * 1 + c0);
    EXPECT_EQ(s->mixer.secondary_rows[4], 192 + 32 * 3 + c0);
    EXPECT_EQ(s->mixer.secondary_rows[5], 320 + 32 * 24 + c0);
}

// The DMC mix: every graph that scores at least as well as each other one halves
// the others' weights (four passes in order, on the scores, the hit graph's score
// standing for the hit or guess term), with the weight of that term from the
// higher of the two scores. Expected values are the four passes as written.
TEST_F(MixerTest, DmcMixHalvingsOfTheLeadingGraphs) {
    struct Case {
        float main, fast, slow, hit, guess;
    };
    const Case cases[] = {
        {1, 1, 1, 1, 1},       {3, 2, 2, 1, 1},     {2, 3, 2, 2, 1},         {2, 2, 3, 2, 2},
        {1, 2, 2, 3, 5},       {3, 3, 1, 1, 1},     {2, 1, 2, 2, 0.5f},      {0.5f, 0.7f, 1.9f, 1.9f, 1.2f},
        {7.9f, 7.2f, 3.5f, 7.9f, 2}, {4.5f, 4.5f, 4.5f, 4.5f, 9}, {0.5f, 0.5f, 0.5f, 0.5f, 0.2f}, {12, 30.5f, 30.5f, 2, 30.9f},
    };
    DmcGraph* const graphs[] = {&s->dmc.main_graph, &s->dmc.fast_graph, &s->dmc.slow_graph, &s->dmc.hit_graph,
                                &s->dmc.guess_graph};
    const float counts[5][2] = {{3, 1}, {1, 2}, {5, 0.5f}, {0.5f, 7}, {2.5f, 2}};
    float p[5];
    for (int g = 0; g < 5; ++g) {
        DmcNode& node = node_at(graphs[g]->nodes, graphs[g]->current);
        node.count[0] = counts[g][0], node.count[1] = counts[g][1];
        p[g] = (float)((ext)counts[g][0] / ((ext)counts[g][0] + (ext)counts[g][1]));
    }
    for (const Case& c : cases) {
        float* const score = s->mixer.scores;
        score[slot_main] = c.main, score[slot_fast] = c.fast, score[slot_slow] = c.slow;
        score[slot_hit] = c.hit, score[slot_guess] = c.guess;
        const float* const weight = s->mixer.score_weight;
        float wa = weight[(int)c.main], wb = weight[(int)c.fast], wc = weight[(int)c.slow];
        float wh = weight[(int)std::max(c.hit, c.guess)];
        if (c.main >= c.fast && c.main >= c.slow && c.main >= c.hit) wb *= 0.5f, wc *= 0.5f, wh *= 0.5f;
        if (c.fast >= c.slow && c.fast >= c.hit && c.fast >= c.main) wh *= 0.5f, wa *= 0.5f, wc *= 0.5f;
        if (c.slow >= c.hit && c.slow >= c.main && c.slow >= c.fast) wb *= 0.5f, wh *= 0.5f, wa *= 0.5f;
        if (c.hit >= c.main && c.hit >= c.fast && c.hit >= c.slow) wa *= 0.5f, wb *= 0.5f, wc *= 0.5f;
        const ext p_hg = (ext)(c.guess > c.hit ? p[4] : p[3]);
        const ext den = (ext)wh + ((ext)wc + ((ext)wa + (ext)wb));
        const ext d = den == (ext)0 ? (ext)0.5
                                    : (p_hg * (ext)wh + ((ext)p[2] * (ext)wc + ((ext)p[1] * (ext)wb + (ext)p[0] * (ext)wa))) / den;
        predict_bit(0, 1);
        EXPECT_EQ(stored(slot_dmc_mix), (float)d) << c.main << " " << c.fast << " " << c.slow << " " << c.hit << " " << c.guess;
        EXPECT_EQ(s->mixer.dmc_bucket, (int32_t)((ext)63 * d)) << c.main << " " << c.fast << " " << c.slow << " " << c.hit;
    }
}

// The secondary family with the highest score gives final_p0; of equal scores the
// later family wins (each family in turn takes over at a score at least the best).
TEST_F(MixerTest, SecondaryChoiceByScore) {
    struct Case {
        float family[5];  // scores of families 1..5
        int choice;
    };
    const Case cases[] = {
        {{1, 1, 1, 1, 1}, 5}, {{5, 1, 1, 1, 1}, 1}, {{1, 5, 1, 1, 5}, 5}, {{1, 5, 5, 1, 1}, 3},
        {{2, 1, 3, 3, 2}, 4}, {{1, 2, 3, 4, 5}, 5}, {{5, 4, 3, 2, 1}, 1}, {{3, 3, 1, 1, 1}, 2},
        {{0.25f, 0.5f, 0.125f, 0.5f, 0.375f}, 4}, {{7.5f, 7.25f, 7.5f, 7, 7.4f}, 3},
    };
    for (const Case& c : cases) {
        for (int f = 1; f <= 5; ++f) s->mixer.scores[7 - f] = c.family[f - 1];
        predict_bit(0, 1);
        EXPECT_EQ(s->mixer.secondary_choice, c.choice) << c.family[0] << " " << c.family[1] << " " << c.family[2];
        EXPECT_EQ(s->mixer.scores[slot_best_score], c.family[c.choice - 1]);
    }
}

// The rows of families 2, 3 and 4 follow the symbol number modulo 2, 3 and 4 from
// one symbol to the next, also when a number comes again or the count wraps.
TEST_F(MixerTest, SecondaryRowsFollowTheSymbolNumber) {
    s->flags.byte_hit = 0;  // c0 = the bit position
    const uint32_t numbers[] = {1, 2, 3, 4, 5, 6, 7, 7, 12, 0xFFFFFFFFu, 0, 1};
    for (uint32_t n : numbers) {
        predict_bit(3, n);
        EXPECT_EQ(s->mixer.secondary_rows[2], 32 + 32 * (int)(n % 2) + 3) << n;
        EXPECT_EQ(s->mixer.secondary_rows[3], 96 + 32 * (int)(n % 3) + 3) << n;
        EXPECT_EQ(s->mixer.secondary_rows[4], 192 + 32 * (int)(n % 4) + 3) << n;
    }
}

// Scores gain the probability of the bit that occurred; after a 0 bit the ctx4
// slot gains ctx3's probability.
TEST_F(MixerTest, ScoreUpdateAndTheCtx4Exception) {
    set_context(3, 3, 1);
    set_context(4, 1, 3);
    predict_bit(0, 1);
    post_bit_update(0);
    EXPECT_EQ(s->mixer.scores[slot_ctx3], 1.75f);
    EXPECT_EQ(s->mixer.scores[slot_ctx4], 1.75f);
    EXPECT_EQ(s->mixer.scores[slot_best_score], 1.0f) << "best_score is no score";

    start_models(1);
    set_context(3, 3, 1);
    set_context(4, 1, 3);
    predict_bit(0, 1);
    post_bit_update(1);
    EXPECT_EQ(s->mixer.scores[slot_ctx3], 1.25f);
    EXPECT_EQ(s->mixer.scores[slot_ctx4], 1.75f);
}

// After a 1 bit every score becomes (1 - p) + s formed in extended precision and
// rounded to a float, also for the tiny probabilities and the large scores where a
// double sum would round differently; after a 0 bit, p + s.
TEST_F(MixerTest, ScoreUpdateAtTheEdgesOfTheDoubleForm) {
    const float ps[] = {0.0f, 0x1p-22f, 0x1p-23f, 0x1.000002p-22f, 0.000001f, 0.3f, 0.5f, 1.0f - 0x1p-24f, 1.0f};
    const float ss[] = {0.0f, 0x1p-22f, 1e-7f, 1.0f, 3.3333333f, 160.99f, 254.99998f, 255.0f, 255.99998f, 300.5f};
    for (int bit = 0; bit <= 1; ++bit) {
        for (float p : ps) {
            for (float sc : ss) {
                for (float& score : s->mixer.scores) score = 1.0f;  // weights within the table
                predict_bit(0, 1);
                for (int k = 0; k < score_slots; ++k) s->mixer.stored[k] = p, s->mixer.scores[k] = sc;
                s->mixer.stored[slot_ctx3] = 0.25f;  // after a 0 bit the ctx4 slot gains this
                update_scores_and_count(s->mixer, bit);
                const float expected = (float)((bit ? (ext)1 - (ext)p : (ext)p) + (ext)sc);
                EXPECT_EQ(s->mixer.scores[slot_main], expected) << bit << " " << p << " " << sc;
                EXPECT_EQ(s->mixer.scores[slot_ctx0], expected) << bit << " " << p << " " << sc;
                EXPECT_EQ(s->mixer.scores[slot_ctx4], bit ? expected : (float)((ext)0.25f + (ext)sc)) << p << " " << sc;
                EXPECT_EQ(s->mixer.scores[slot_best_score], sc) << "best_score is no score";
            }
        }
    }
}

TEST_F(MixerTest, SecondaryCountingAndHalving) {
    s->flags.byte_hit = 0;  // both mixes then have the same nine terms
    predict_bit(0, 1);
    const int column = s->mixer.mix_column;
    CountPair& chosen = secondary_cell(s->mixer, 5, column);
    ASSERT_EQ(s->mixer.mix_column2, column);
    chosen = {3, 256000};
    post_bit_update(1);
    // Counted twice (first and second mix share the column), then halved.
    EXPECT_EQ(chosen.count1, (256002u >> 1) + 1);
    EXPECT_EQ(chosen.count0, (3u >> 1) + 1);

    start_models(1);
    predict_bit(0, 1);
    CountPair& cell = s->mixer.dmc_mix_map[s->mixer.dmc_bucket];
    cell = {500, 7};
    post_bit_update(0);
    EXPECT_EQ(cell.count0, 251u);
    EXPECT_EQ(cell.count1, 4u);
}

TEST_F(MixerTest, ScoresHalveEveryTenthSymbol) {
    for (uint32_t n = 1; n <= 9; ++n) halve_scores(s->mixer, n);
    EXPECT_EQ(s->mixer.scores[0], 1.0f);
    halve_scores(s->mixer, 10);
    EXPECT_EQ(s->mixer.scores[0], 0.5f);
    EXPECT_EQ(s->mixer.scores[slot_best_score], 1.0f);
}

// The mix columns formed the fast way must be the model's in every case: random
// terms with the weights the scores give, and terms whose mix is exactly k/31, where
// the model's own rounding decides between columns k - 1 and k.
TEST(MixColumns, FastFormAgreesWithTheModel) {
    const StreamPtr s = fresh_stream(1);
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::uniform_int_distribution<int> score(0, 160);
    const FirstMix kinds[] = {first_mix_nine, first_mix_with_match, first_mix_six};
    const auto check = [](const MixTerms& t, const char* what, int i) {
        int32_t fast1, fast2, model1, model2;
        mix_columns(t, fast1, fast2);
        mix_columns_extended(t, model1, model2);
        ASSERT_EQ(fast1, model1) << what << " " << i;
        ASSERT_EQ(fast2, model2) << what << " " << i;
    };
    const auto random_p = [&] {
        const int kind = (int)(rng() % 8);  // now and then the values the models often give
        return kind == 0 ? 0.5f : kind == 1 ? 1.0f : kind == 2 ? 0.000001f : unit(rng);
    };
    for (int i = 0; i < 200000; ++i) {
        const auto w = [&] { return s->mixer.score_weight[rng() % 4 == 0 ? score(rng) % 3 : score(rng)]; };
        MixTerms t = {random_p(), w(), (ext)unit(rng) / 3, w(), random_p(), w(), random_p(), w(),
                      random_p(), w(), random_p(), w(), random_p(), w(), random_p(), w(),
                      random_p(), w(), random_p(), w(), (ext)unit(rng) / 7, w(), kinds[i % 3]};
        check(t, "random", i);
    }
    // Mixes of exactly k/31: k parts of probability 1 against 31 - k parts of 0, every
    // term's weight a small integer; every probability 1 (k = 31) or 0 (k = 0); and
    // all weights 0 (one half, column 15).
    for (int k = 0; k <= 31; ++k) {
        for (FirstMix kind : kinds) {
            MixTerms t = {};
            t.first_mix = kind;
            t.p_blend = 1, t.w_blend = (float)k;
            t.d = 0, t.w_dmc = (float)(31 - k);
            check(t, "k/31 of two terms", k);
            t.p17 = t.p11 = t.p7 = 1.0f;
            t.w17 = t.w11 = t.w7 = (float)(3 * k);
            t.w_dmc = (float)(4 * (31 - k));
            t.p_y = t.p1 = t.p2 = t.p3 = t.p4 = 0, t.w_y = t.w1 = t.w2 = t.w3 = t.w4 = 0;
            check(t, "k/31 of five terms", k);
        }
    }
    for (float p : {0.0f, 1.0f, 0.5f}) {
        MixTerms t = {p, 1e30f, (ext)p, 3e37f, p, 1, p, 5, p, 7, p, 1e20f, p, 9, p, 11, p, 13, p, 0, (ext)p, 2, first_mix_with_match};
        check(t, "all probabilities equal", (int)(2 * p));
        int32_t column1, column2;
        mix_columns(t, column1, column2);
        EXPECT_EQ(column2, p == 1.0f ? 31 : p == 0 ? 0 : 15);
    }
    MixTerms none = {};
    none.p_blend = 1.0f;
    int32_t column1, column2;
    mix_columns(none, column1, column2);
    EXPECT_EQ(column1, 15) << "all weights 0: one half";
    EXPECT_EQ(column2, 15);
}

// The DMC mix, the blends and the MATCH blend formed in double must store exactly
// what the model's extended form stores whenever the double form says it holds:
// random terms with the weights scores give (halved as the leaders halve them),
// counters that are undecided or not, every TextRank band, the MATCH flags at every
// bit, and mixes that land on the tests' edges: D at a float midpoint, 63 D on an
// integer, |D - 1/2| at the limit, B at one half.
TEST(MixAndBlend, DoubleFormStoresTheModelsValues) {
    const StreamPtr s = fresh_stream(1);
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    const auto random_p = [&] {
        const int kind = (int)(rng() % 10);
        return kind == 0 ? 0.5f : kind == 1 ? 1.0f : kind == 2 ? 0.000001f : kind == 3 ? 0.0f : unit(rng);
    };
    // (Scores stay below 161, halved every tenth symbol, so no weight is infinite.)
    const auto random_weight = [&] {
        const float w = s->mixer.score_weight[rng() % 4 == 0 ? rng() % 3 : rng() % 161];
        return w * (float)(1.0 / (1 << (rng() % 4)));  // halved up to three times
    };
    int in_double = 0, cases = 0;
    const auto check = [&](const DmcMixTerms& terms, const char* what) {
        ++cases;
        const int32_t text_rank = (int32_t)(rng() % 130), byte_hit = (int32_t)(rng() % 2), bit_pos = (int)(rng() % 8);
        const float match_term = random_p();
        MixerState& m = s->mixer;
        for (float& v : m.stored) v = random_p();
        for (float& v : m.scores) v = (float)(rng() % 2000) / 16;
        for (CountPair& cell : m.dmc_mix_map) cell = {1 + (uint32_t)(rng() % 300), 1 + (uint32_t)(rng() % 300)};
        float stored[score_slots], scores[score_slots];
        std::memcpy(stored, m.stored, sizeof stored);
        std::memcpy(scores, m.scores, sizeof scores);
        double d, b;
        const bool ok = mix_and_blend_in_double(m, terms, text_rank, byte_hit, bit_pos, match_term, d, b);
        float fast_stored[score_slots], fast_scores[score_slots];
        std::memcpy(fast_stored, m.stored, sizeof fast_stored);
        std::memcpy(fast_scores, m.scores, sizeof fast_scores);
        const int32_t fast_bucket = m.dmc_bucket;
        std::memcpy(m.stored, stored, sizeof stored);
        std::memcpy(m.scores, scores, sizeof scores);
        ext d_model, b_model;
        mix_and_blend_extended(m, terms, text_rank, byte_hit, bit_pos, match_term, d_model, b_model);
        if (!ok) return;
        ++in_double;
        ASSERT_EQ(std::memcmp(fast_stored, m.stored, sizeof fast_stored), 0) << what << " " << cases;
        ASSERT_EQ(std::memcmp(fast_scores, m.scores, sizeof fast_scores), 0) << what << " " << cases;
        ASSERT_EQ(fast_bucket, m.dmc_bucket) << what << " " << cases;
        ASSERT_NEAR(d, (double)d_model, 1e-14) << what << " " << cases;
        ASSERT_NEAR(b, (double)b_model, 1e-14) << what << " " << cases;
    };
    const auto terms_of = [](const float p[4], const float w[4]) {
        DmcMixTerms t;
        for (int k = 0; k < 4; ++k) t.products[k] = (double)p[k] * (double)w[k], t.weights[k] = w[k];
        return t;
    };
    for (int i = 0; i < 300000; ++i) {
        const float p[4] = {random_p(), random_p(), random_p(), random_p()};
        const float w[4] = {random_weight(), random_weight(), random_weight(), random_weight()};
        check(terms_of(p, w), "random");
    }
    // Mixes whose D is a float midpoint ((a + b) / 2 of two terms of weight 1, b the
    // float after a), or one term's own probability: 63 D an integer, D at the limit
    // 1/2 +- 0.445f. A third term of weight 2^-58 vanishes from the double sums but
    // not from the model's, which moves the model's D just off the edge.
    for (int i = 0; i < 20000; ++i) {
        const float a = unit(rng), next = std::nextafter(a, 2.0f);
        const float k = (float)(rng() % 64) / 63;
        const float edge = (rng() % 2 == 0) ? 0.5f + 0.445f : 0.5f - 0.445f;  // both exact floats
        ASSERT_EQ(std::fabs((double)edge - 0.5), (double)0.445f);
        const float one[4] = {1, 1, 0, 0}, solo[4] = {1, 0, 0, 0};
        const float mid[4] = {a, next, 0, 0}, at_k[4] = {k, 0, 0, 0}, at_edge[4] = {edge, 0, 0, 0};
        check(terms_of(mid, one), "float midpoint");
        const float tipped[4] = {a, next, (float)(rng() % 2), 0}, tipping[4] = {1, 1, 0x1p-58f, 0};
        check(terms_of(tipped, tipping), "a midpoint only in double");
        check(terms_of(at_k, solo), "63 D near an integer");
        check(terms_of(at_edge, solo), "at the limit");
        const float edge_tipped[4] = {edge, 0, (float)(rng() % 2), 0}, edge_tipping[4] = {1, 0, 0x1p-58f, 0};
        check(terms_of(edge_tipped, edge_tipping), "at the limit only in double");
    }
    EXPECT_GT(in_double, cases / 2) << "the double form should hold for most mixes";
    EXPECT_LT(in_double, cases) << "and the edges should leave some to the model's form";
}

// Secondary cells whose counts passed 2^24 (possible for a cell counted only as the
// second mix's) are estimated as the model does, in extended precision: as floats
// they would lose their low bits.
TEST_F(MixerTest, SecondaryEstimatesOfLargeCounts) {
    set_context(0, 3, 1);  // the blend 0.583 stands in for an estimate of one half
    predict_bit(0, 1);
    const int column = s->mixer.mix_column;
    struct Case {
        uint32_t count0, count1;
    };
    // 2^25 against 2^25 + 1 rounds to a float of one half but is no half; 2^24 + 1
    // and 2^24 + 3 are no exact floats; the sum of the last wraps.
    const Case cases[] = {{1u << 25, (1u << 25) + 1}, {(1u << 24) + 1, 3}, {5, (1u << 24) + 3}, {0xFFFFFFF0u, 0x20}};
    for (const Case& c : cases) {
        for (int f = 1; f <= 5; ++f) secondary_cell(s->mixer, f, column) = {c.count0, c.count1 + (uint32_t)f};
        for (int pulled = 0; pulled <= 1; ++pulled) {
            s->flags.all_likely = 1 - pulled;
            predict_bit(0, 1);
            ASSERT_EQ(s->mixer.mix_column, column);
            for (int f = 1; f <= 5; ++f) {
                const ext e = (ext)c.count0 / (ext)(uint32_t)(c.count0 + c.count1 + (uint32_t)f);
                EXPECT_EQ(stored(7 - f), (float)e) << c.count0 << " family " << f;
            }
            ASSERT_EQ(s->mixer.secondary_choice, 5);
            const ext p = (ext)c.count0 / (ext)(uint32_t)(c.count0 + c.count1 + 5);
            const ext pull = (ext)(float)((ext)8 * (ext)0.001);  // at bit 0
            EXPECT_EQ(s->final_p0, pulled ? (float)(p >= (ext)0.5 ? p - pull : p + pull) : (float)p) << c.count0;
        }
    }
    // The first case for family 5 alone: no half, so not the blend.
    s->flags.all_likely = 1;
    secondary_cell(s->mixer, 5, column) = {1u << 25, (1u << 25) + 1};
    predict_bit(0, 1);
    EXPECT_EQ(s->final_p0, 0.5f);
    EXPECT_NE(stored(slot_blend), 0.5f);
}

// score_weight[i], i = 0..199, as the x86-64 build's double power of i to the 17th
// rounded to float gives it (bit patterns, so that the infinities from 185 on
// compare too). The table is formed without pow; every entry must be these bits.
TEST(ScoreWeight, EveryEntryIsTheX86_64Power) {
    static const uint32_t pinned[200] = {
        0x00000000, 0x3f800000, 0x48000000, 0x4cf650b8, 0x50800000, 0x5331a2bc, 0x557650b8, 0x57539383,  // 0..7
        0x59000000, 0x5a6cff3c, 0x5bb1a2bc, 0x5ce076ad, 0x5df650b8, 0x5ef018e7, 0x5fd39383, 0x60aaea64,  // 8..15
        0x61800000, 0x6233610f, 0x62ecff3c, 0x63948bd3, 0x6431a2bc, 0x64cb9277, 0x656076ad, 0x65eef2b4,  // 16..23
        0x667650b8, 0x66f684df, 0x677018e7, 0x67e407fe, 0x68539383, 0x68c01859, 0x692aea64, 0x69953962,  // 24..31
        0x6a000000, 0x6a57f8d1, 0x6ab3610f, 0x6b12cf7d, 0x6b6cff3c, 0x6bbccc8a, 0x6c148bd3, 0x6c6703a3,  // 32..39
        0x6cb1a2bc, 0x6d072598, 0x6d4b9277, 0x6d97d98a, 0x6de076ad, 0x6e247320, 0x6e6ef2b4, 0x6eac3550,  // 40..47
        0x6ef650b8, 0x6f2edc7f, 0x6f7684df, 0x6fac97d4, 0x6ff018e7, 0x7025f477, 0x706407fe, 0x709bc0bd,  // 48..55
        0x70d39383, 0x710eed33, 0x71401859, 0x71807035, 0x71aaea64, 0x71e25e8d, 0x72153962, 0x7243deee,  // 56..63
        0x72800000, 0x72a699d8, 0x72d7f8d1, 0x730b7106, 0x7333610f, 0x7365e891, 0x7392cf7d, 0x73bad86a,  // 64..71
        0x73ecff3c, 0x7415d017, 0x743ccc8a, 0x746d316a, 0x74948bd3, 0x74b98327, 0x74e703a3, 0x750f6fdb,  // 72..79
        0x7531a2bc, 0x755b6795, 0x75872598, 0x75a61296, 0x75cb9277, 0x75f8f046, 0x7617d98a, 0x7638d3f7,  // 80..87
        0x766076ad, 0x76880022, 0x76a47320, 0x76c66ee0, 0x76eef2b4, 0x770f9432, 0x772c3550, 0x774e2635,  // 88..95
        0x777650b8, 0x7792e1e9, 0x77aedc7f, 0x77cfcd32, 0x77f684df, 0x7811fa0f, 0x782c97d4, 0x784bbaad,  // 96..103
        0x787018e7, 0x788d41ac, 0x78a5f477, 0x78c2ad51, 0x78e407fe, 0x79055b02, 0x791bc0bd, 0x7935a815,  // 104..111
        0x79539383, 0x7976170c, 0x798eed33, 0x79a5cdb4, 0x79c01859, 0x79de4656, 0x7a007035, 0x7a14405c,  // 112..119
        0x7a2aea64, 0x7a44cfe5, 0x7a625e8d, 0x7a8208bd, 0x7a953962, 0x7aab0e94, 0x7ac3deee, 0x7ae00b52,  // 120..127
        0x7b000000, 0x7b121aec, 0x7b2699d8, 0x7b3dc7e9, 0x7b57f8d1, 0x7b7589ae, 0x7b8b7106, 0x7b9e3a7b,  // 128..135
        0x7bb3610f, 0x7bcb2b96, 0x7be5e891, 0x7c01f77a, 0x7c12cf7d, 0x7c25b188, 0x7c3ad86a, 0x7c528517,  // 136..143
        0x7c6cff3c, 0x7c854af2, 0x7c95d017, 0x7ca83f05, 0x7cbccc8a, 0x7cd3b2ba, 0x7ced316a, 0x7d04c75d,  // 144..151
        0x7d148bd3, 0x7d261052, 0x7d398327, 0x7d4f1712, 0x7d6703a3, 0x7d80c2d6, 0x7d8f6fdb, 0x7d9fad3e,  // 152..159
        0x7db1a2bc, 0x7dc57bba, 0x7ddb6795, 0x7df399f5, 0x7e072598, 0x7e15dc52, 0x7e261296, 0x7e37ecc6,  // 160..167
        0x7e4b9277, 0x7e612eb3, 0x7e78f046, 0x7e898500, 0x7e97d98a, 0x7ea793b3, 0x7eb8d3f7, 0x7ecbbd91,  // 168..175
        0x7ee076ad, 0x7ef728a6, 0x7f080022, 0x7f1596ff, 0x7f247320, 0x7f34b0df, 0x7f466ee0, 0x7f59ce3c,  // 176..183
        0x7f6ef2b4, 0x7f800000, 0x7f800000, 0x7f800000, 0x7f800000, 0x7f800000, 0x7f800000, 0x7f800000,  // 184..191
        0x7f800000, 0x7f800000, 0x7f800000, 0x7f800000, 0x7f800000, 0x7f800000, 0x7f800000, 0x7f800000,  // 192..199
    };
    const StreamPtr s = fresh_stream(1);
    for (int i = 0; i < 200; ++i) {
        uint32_t bits;
        std::memcpy(&bits, &s->mixer.score_weight[i], sizeof bits);
        EXPECT_EQ(bits, pinned[i]) << "i = " << i;
    }
}

}  // namespace
