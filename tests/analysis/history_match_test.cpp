#include <gtest/gtest.h>

#include <string>

#include "analysis/stream_analysis.h"
#include "cli/run_settings.h"
#include "model_state.h"

namespace {

struct HistoryTest : ::testing::Test {
    void SetUp() override { start_models(0); }
    // The MATCH step of the per-symbol analysis, with TextRank held.
    static void code(int symbol) {
        append_history(symbol);
        match_search();
    }
};

TEST_F(HistoryTest, GuardZoneHoldsPositionModulo256) {
    EXPECT_EQ(history_cursor, 65535);
    EXPECT_EQ(history[65535], 255);
    EXPECT_EQ(history[65534], 254);
    EXPECT_EQ(history[256], 0);
    EXPECT_EQ(history[65536], 0) << "the live part starts with its initial contents";
}

TEST_F(HistoryTest, FirstSearchAgainstTheGuardZone) {
    code(255);  // the root 65535 holds 255 too, and the first symbol follows it
    EXPECT_EQ(match_length, 1);
    EXPECT_EQ(predicted_byte, 255u);
    SetUp();
    code(7);
    EXPECT_EQ(match_length, 0);
    EXPECT_EQ(predicted_byte, 0u);
}

TEST_F(HistoryTest, LongestAgreementIsCappedAtTheLimit) {
    TextRank = 0;  // limit 6: at most 7 symbols compared per node
    const std::string text = "the quick brown fox; the quick brown fox";
    for (char c : text) code(c);
    EXPECT_EQ(match_limit, 6);
    EXPECT_EQ(match_length, 7);
    EXPECT_EQ(predicted_byte, (uint32_t)';') << "the symbol after the earlier \"rown fox\"";
}

TEST_F(HistoryTest, AgreementBelowTheLimit) {
    TextRank = 10;  // limit 66
    for (char c : std::string("abcXdefabcYZabc")) code(c);
    // The newest "abc" agrees with both earlier ones on three symbols.
    EXPECT_EQ(match_length, 3);
    EXPECT_TRUE(predicted_byte == 'X' || predicted_byte == 'Y');
}

// The history wraps with the N-th symbol: speed mode 0 keeps the newer half of the old
// pass behind the guard zone and overwrites its last copy with the new symbol.
TEST_F(HistoryTest, WrapRebuildsFromTheNewerHalf) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        start_models(mode);
        history_size = 100;
        init_history();
        for (int n = 1; n <= 100; ++n) {
            append_history(100 + n);
            if (mode == 0) match_search();
        }
        const auto symbol = [](int32_t index) { return history[index] & 0xFF; };
        if (mode == 0) {
            EXPECT_EQ(history_cursor, 65535 + 49);
            EXPECT_EQ(symbol(65536), 150);
            EXPECT_EQ(symbol(65535 + 48), 197);
            EXPECT_EQ(symbol(65535 + 49), 200) << "the new symbol over the copy of symbol 98";
        } else {
            EXPECT_EQ(history_cursor, 65535);
            EXPECT_EQ(symbol(65535), 200);
            EXPECT_EQ(symbol(65536), 101) << "the old pass stays behind";
        }
    }
}

}  // namespace
