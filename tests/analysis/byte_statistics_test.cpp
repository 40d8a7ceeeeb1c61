/*
 * Feeds symbols one at a time through analyse_symbol and checks the statistics that it leaves
 * behind: the move-to-front ranks and their average, the checkpoint state, and the word tracking.
 * Each test starts from a fresh analysis, and the tables of checkpoint and line feed cases renew
 * it per case so that nothing carries over. Some tests write fields directly to reach a state
 * without the long input it would take.
 */
#include <gtest/gtest.h>

#include "fresh_stream.h"

namespace {

struct ByteStatisticsTest : ::testing::Test {
    AnalysisPtr a;
    void start_models(int digit) { a = fresh_analysis(digit); }
    void SetUp() override { start_models(1); }
};

// Symbol 200 moves to the front and values 0 to 199 each shift back one place, so index 200 holds
// 199 while index 201 is untouched.
TEST_F(ByteStatisticsTest, FirstSymbolRanksAtItsOwnValue) {
    analyse_symbol(*a, 1, 200);
    EXPECT_EQ(a->TextRank, 200);
    EXPECT_EQ(a->mtf_list[0], 200);
    EXPECT_EQ(a->mtf_list[1], 0);
    EXPECT_EQ(a->mtf_list[200], 199);
    EXPECT_EQ(a->mtf_list[201], 201);
}

TEST_F(ByteStatisticsTest, RepeatedByteFallsToRankZero) {
    const int b = 7;
    uint32_t count = 0;
    // Only the first 7 has a nonzero rank; every later one is already at the front and adds 0,
    // which pulls the average down to 0.
    for (int i = 0; i < 3000; ++i) analyse_symbol(*a, ++count, b);
    EXPECT_EQ(a->TextRank, 0);
    EXPECT_EQ(a->text_confidence, 0) << "rank 0 at every checkpoint never builds confidence";
    EXPECT_EQ(a->steady_amount, 16);
}

// The checkpoint at 1000 halves the average before the 1000th symbol enters it,
// and judges TextRank as the 999th symbol left it.
TEST_F(ByteStatisticsTest, CheckpointRunsBeforeTheSymbolEntersTheAverage) {
    a->rank_count = 1;
    a->rank_sum = 0;
    a->TextRank = 0;
    analyse_symbol(*a, 1000, 100);  // rank 100 in the identity list
    // Halving first takes the count from 1 to 0, and the new symbol makes it 1 with sum 100.
    // Entering first would leave a sum of 50.
    EXPECT_EQ(a->rank_count, 1u);
    EXPECT_EQ(a->rank_sum, 100u);
    EXPECT_EQ(a->TextRank, 100);
    EXPECT_EQ(a->checkpoint_rank, 0);
}

TEST_F(ByteStatisticsTest, CheckpointRules) {
    struct Case {
        int rank, checkpoint, confidence;
        int new_confidence, new_steady;
    };
    const Case cases[] = {
        {79, 79, 5, 6, 16},   // steady: +1
        {80, 80, 25, 0, 0},   // above 79: reset
        {12, 12, 20, 21, 48}, // steady text crosses 20
        {12, 12, 30, 30, 48}, // capped at 30
        {0, 0, 7, 7, 16},     // rank 0 holds the confidence
        {12, 13, 5, 3, 16},   // unsteady: -2, steady_amount kept
        {12, 13, 1, 0, 16},   // not below 0
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rank);
        start_models(1);
        a->rank_count = 1;
        a->rank_sum = (uint32_t)c.rank;
        a->TextRank = c.rank;
        a->checkpoint_rank = c.checkpoint;
        a->text_confidence = c.confidence;
        // Symbol 0 has rank 0 in the fresh list, so it cannot raise the average, and
        // checkpoint_rank must still receive the rank set above.
        analyse_symbol(*a, 2000, 0);
        EXPECT_EQ(a->text_confidence, c.new_confidence);
        EXPECT_EQ(a->steady_amount, c.new_steady);
        EXPECT_EQ(a->checkpoint_rank, c.rank);
    }
}

TEST_F(ByteStatisticsTest, WordStatistics) {
    const char* text = "ab9 x";
    uint32_t count = 0;
    for (const char* p = text; *p; ++p) {
        advance_word_pos(*a);  // as the coding loop does before each symbol
        analyse_symbol(*a, ++count, *p);
    }
    EXPECT_EQ(a->word_initial, 'X');
    EXPECT_EQ(a->word_len, 1u);
    // The space fell on position 0 and x on 1, so x replaces only the old first letter; the 9 at
    // position 3 remains from the previous word.
    EXPECT_EQ(a->word_letters[1], 'x');
    EXPECT_EQ(a->prev_word_letters[1], 'a');
    EXPECT_EQ(a->word_letters[3], '9');
    EXPECT_EQ(a->word_letters[0], ' ');
    EXPECT_EQ(a->word_pos, 1);

    struct Initial {
        int symbol, initial;
    };
    // Values from 97 up lose 32, even past 'z' (123 becomes 91); lower ones stay as they are.
    for (Initial c : {Initial{96, 96}, Initial{97, 65}, Initial{123, 91}, Initial{'Q', 'Q'}}) {
        a->word_pos = 1;
        analyse_symbol(*a, ++count, c.symbol);
        EXPECT_EQ(a->word_initial, c.initial) << c.symbol;
    }
}

TEST_F(ByteStatisticsTest, LongWordSaturatesAt255) {
    uint32_t count = 0;
    for (int i = 0; i < 300; ++i) {
        advance_word_pos(*a);
        analyse_symbol(*a, ++count, i % 2 ? 'a' : 'b');
    }
    EXPECT_EQ(a->word_pos, 255);
    EXPECT_EQ(a->word_len, 255u);
    // Symbols past the limit keep overwriting the last cell, and the final one (i = 299, odd) is
    // 'a'.
    EXPECT_EQ(a->word_letters[255], 'a');
}

// A line feed asks for the new-line rewind of the graphs only in steady text.
TEST_F(ByteStatisticsTest, NewlineRewindNeedsSteadyText) {
    struct Case {
        int confidence;
        bool rewinds;
    };
    for (Case c : {Case{21, true}, Case{20, false}}) {
        start_models(1);
        a->text_confidence = c.confidence;
        EXPECT_EQ(analyse_symbol(*a, 1, 10), c.rewinds) << c.confidence;  // rank 10: TextRank 10
    }
}

}  // namespace
