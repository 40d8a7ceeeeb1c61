#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "analysis/media_files.h"
#include "fresh_stream.h"

namespace {

struct HistoryTest : ::testing::Test {
    AnalysisPtr a;
    void start_models(int digit, int32_t history_size = 0) { a = fresh_analysis(digit, history_size); }
    void SetUp() override { start_models(0); }
    // The MATCH step of the per-symbol analysis, with TextRank held.
    void code(int symbol) {
        append_history(*a, symbol);
        match_search(*a);
    }
};

TEST_F(HistoryTest, GuardZoneHoldsPositionModulo256) {
    EXPECT_EQ(a->history_cursor, 65535);
    EXPECT_EQ(a->history[65535], 255);
    EXPECT_EQ(a->history[65534], 254);
    EXPECT_EQ(a->history[256], 0);
    EXPECT_EQ(a->history[65536], 0) << "the live part starts with its initial contents";
}

TEST_F(HistoryTest, FirstSearchAgainstTheGuardZone) {
    code(255);  // the root 65535 holds 255 too, and the first symbol follows it
    EXPECT_EQ(a->match_length, 1);
    EXPECT_EQ(a->predicted_byte, 255u);
    SetUp();
    code(7);
    EXPECT_EQ(a->match_length, 0);
    EXPECT_EQ(a->predicted_byte, 0u);
}

TEST_F(HistoryTest, LongestAgreementIsCappedAtTheLimit) {
    a->TextRank = 0;  // limit 6: at most 7 symbols compared per node
    const std::string text = "the quick brown fox; the quick brown fox";
    for (char c : text) code(c);
    EXPECT_EQ(a->match_limit, 6);
    EXPECT_EQ(a->match_length, 7);
    EXPECT_EQ(a->predicted_byte, (uint32_t)';') << "the symbol after the earlier \"rown fox\"";
}

TEST_F(HistoryTest, AgreementBelowTheLimit) {
    a->TextRank = 10;  // limit 66
    for (char c : std::string("abcXdefabcYZabc")) code(c);
    // The newest "abc" agrees with both earlier ones on three symbols.
    EXPECT_EQ(a->match_length, 3);
    EXPECT_TRUE(a->predicted_byte == 'X' || a->predicted_byte == 'Y');
}

// The history wraps with the N-th symbol: speed mode 0 keeps the newer half of the old
// pass behind the guard zone and overwrites its last copy with the new symbol.
TEST_F(HistoryTest, WrapRebuildsFromTheNewerHalf) {
    for (int mode : {0, 1}) {
        SCOPED_TRACE(mode);
        start_models(mode, 100);
        for (int n = 1; n <= 100; ++n) {
            append_history(*a, 100 + n);
            if (mode == 0) match_search(*a);
        }
        const auto symbol = [&](int32_t index) { return a->history[index] & 0xFF; };
        if (mode == 0) {
            EXPECT_EQ(a->history_cursor, 65535 + 49);
            EXPECT_EQ(symbol(65536), 150);
            EXPECT_EQ(symbol(65535 + 48), 197);
            EXPECT_EQ(symbol(65535 + 49), 200) << "the new symbol over the copy of symbol 98";
        } else {
            EXPECT_EQ(a->history_cursor, 65535);
            EXPECT_EQ(symbol(65535), 200);
            EXPECT_EQ(symbol(65536), 101) << "the old pass stays behind";
        }
    }
}

// The MATCH walk as the format states it, comparing symbol by symbol at every
// node, over its own tree and the model's history; it follows the model's wraps
// and rebuilds (where the last copy is linked with the symbol it had before the
// new symbol overwrites it).
struct PlainMatch {
    const StreamAnalysis& model;
    std::vector<int32_t> less, greater;
    int32_t overwritten = -1, old_symbol = 0;  // during a rebuild: the entry about to be overwritten

    int32_t at(int32_t i) const { return i == overwritten ? old_symbol : model.history[i] & 0xFF; }

    // Walk towards pos with limit L; returns {match_length, predicted_byte}.
    std::pair<int32_t, uint32_t> insert(int32_t pos, int32_t limit, bool record) {
        int32_t node = 65535, last = 65535, length = 0;
        uint32_t next = 0, predicted = 0;
        while (node != 0) {
            if (record && node + 1 < model.history_entries) next = (uint32_t)model.history[node + 1] & 0xFF;
            last = node;
            int32_t j = 0;
            while (true) {
                const int32_t a = at(pos - j), b = at(node - j);
                if (a != b) {
                    node = a > b ? greater[node] : less[node];
                    break;
                }
                ++j;
                if (record && j >= length) length = j, predicted = next;
                if (j > limit) {
                    node = 0;
                    break;
                }
            }
        }
        for (int32_t j = 0; j <= limit; ++j) {
            const int32_t a = at(pos - j), b = at(last - j);
            if (a != b) {
                (a > b ? greater : less)[last] = pos;
                break;
            }
        }
        return {length, predicted};
    }

    void rebuild(int32_t cursor) {
        std::fill(less.begin(), less.end(), 0);
        std::fill(greater.begin(), greater.end(), 0);
        overwritten = cursor;
        old_symbol = model.history[model.history_entries - 2] & 0xFF;  // the copy the new symbol replaced
        for (int32_t i = 65536; i <= cursor; ++i) insert(i, 64, false);
        overwritten = -1;
    }
};

// Runs of one byte (agreements that grow along the whole path), text, three letters
// in a pseudo-random order, and wraps of a small history every 51 symbols: the
// model's walk finds what the plain one finds.
TEST_F(HistoryTest, WalkAgreesWithThePlainWalk) {
    start_models(0, 100);
    PlainMatch plain{*a, {}, {}};
    plain.less.assign(a->history_entries, 0);
    plain.greater.assign(a->history_entries, 0);
    std::string data;
    for (int i = 0; i < 6; ++i) data += std::string(40 + 13 * i, 'z') + "ab" + std::string(70, '\0') + "the cat sat; ";
    uint32_t state = 1;  // and three letters in a fixed pseudo-random order
    for (int i = 0; i < 600; ++i) data += (char)('a' + (state = state * 1103515245u + 12345u) % 3);
    int32_t symbol_number = 0;
    for (unsigned char c : data) {
        a->TextRank = (symbol_number++ / 7) % 30;  // limits from 6 to 180
        const int32_t cursor_before = a->history_cursor;
        code(c);
        if (a->history_cursor < cursor_before) plain.rebuild(a->history_cursor);
        const auto [length, predicted] = plain.insert(a->history_cursor, 6 * a->TextRank + 6, true);
        ASSERT_EQ(a->match_length, length) << "symbol " << symbol_number;
        ASSERT_EQ(a->predicted_byte, predicted) << "symbol " << symbol_number;
    }
}


// The index against the plain walk, symbol by symbol, on every kind of data the
// model meets: text, an executable-like binary, speech-like audio, images and noise,
// each through a small history that wraps many times, with TextRank and so the limit
// moving from 6 to 1536. Some histories are small enough that the entry a rebuild
// links last gets its new content in another place, and some runs shrink the pool
// so that the index is repacked in place again and again.
TEST_F(HistoryTest, IndexAgreesWithThePlainWalkOnEveryKindOfData) {
    struct Case {
        const char* name;
        Bytes data;
        int32_t history_size;
        int32_t pool_blocks;  // 0: the pool the model obtained
    };
    const Bytes text = read_file(fixture("text.txt"));
    const Bytes binary = read_file(fixture("binary.bin"));
    const Bytes speech = read_file(fixture("audio16s.wav"));
    const Bytes image = read_file(fixture("image.pgm"));
    const Bytes bmp = make_bmp(24, 40, 30);
    const Bytes noise = read_file(fixture("random.bin"));
    Bytes mixed = text;
    mixed.resize(8000);
    for (const Bytes* part : {&binary, &speech, &image, &noise}) mixed.insert(mixed.end(), part->begin(), part->begin() + 6000);
    const std::vector<Case> cases = {
        {"text", text, 1000, 0},        {"text", text, 8191, 0},        {"binary", binary, 997, 0},
        {"binary", binary, 20000, 0},   {"speech", speech, 1500, 0},    {"image", image, 640, 0},
        {"bmp", bmp, 300, 0},           {"noise", noise, 3001, 0},      {"mixed", mixed, 5000, 0},
        {"text, pool", text, 4000, 170}, {"binary, pool", binary, 20000, 830}, {"mixed, pool", mixed, 5000, 220},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ", history " + std::to_string(c.history_size));
        start_models(0, c.history_size);
        if (c.pool_blocks != 0) a->pool_blocks = c.pool_blocks;
        PlainMatch plain{*a, {}, {}};
        plain.less.assign(a->history_entries, 0);
        plain.greater.assign(a->history_entries, 0);
        uint32_t state = 5;
        int32_t wraps = 0, moved = 0, repacks = 0;
        for (size_t i = 0; i < c.data.size(); ++i) {
            state = state * 1103515245u + 12345u;
            if ((state >> 16) % 17 == 0) a->TextRank = (state >> 8) % 8 == 0 ? (state >> 20) % 256 : (state >> 20) % 12;
            const int32_t cursor_before = a->history_cursor, free_before = a->pool_free_count;
            code(c.data[i]);
            if (a->history_cursor < cursor_before) {
                plain.rebuild(a->history_cursor);
                ++wraps;
            } else if (a->pool_free_count > free_before + 1) {
                ++repacks;
            }
            if (a->history_cursor == a->stale_position + 1 && a->moved_linked) ++moved;
            const auto [length, predicted] = plain.insert(a->history_cursor, a->match_limit, true);
            ASSERT_EQ(a->match_length, length) << "symbol " << i;
            ASSERT_EQ(a->predicted_byte, predicted) << "symbol " << i;
        }
        EXPECT_GE(wraps, 1);
        if (c.pool_blocks != 0) {
            EXPECT_GE(repacks, 1);
        }
        if (c.history_size <= 1000) {
            EXPECT_GE(moved, 1) << "the overwritten entry was linked again elsewhere";
        }
    }
}

}  // namespace
