// Byte statistics: how text-like the stream is, and where in a word it stands.
//
// TextRank is the fading average of the move-to-front rank of the coded symbols:
// text reuses a few symbols and ranks low, binary data ranks high. The text
// confidence grows while TextRank holds steady from one 1000-symbol checkpoint to the
// next. The word statistics (position in the current run of letters and digits, its
// initial, the letters at each position) feed the word contexts of the counters.
#include "analysis/stream_analysis.h"

static bool is_word_symbol(int32_t s) { return (s >= 65 && s <= 90) || (s >= 97 && s <= 122) || (s >= 48 && s <= 57); }

// Every 1000 symbols: the average starts to fade, and the confidence follows
// whether TextRank held steady since the last checkpoint.
static void checkpoint(StreamAnalysis& a) {
    const int32_t rank = a.TextRank;
    a.rank_count >>= 1;
    a.rank_sum >>= 1;
    if (rank > 79) {
        a.text_confidence = 0;
        a.steady_amount = 0;
    } else if (rank == a.checkpoint_rank) {
        if (rank != 0 && a.text_confidence < 30) ++a.text_confidence;
        a.steady_amount = rank != 0 && a.text_confidence > 20 ? 48 : 16;
    } else {
        a.text_confidence = a.text_confidence >= 2 ? a.text_confidence - 2 : 0;
    }
    a.checkpoint_rank = rank;
}

static void move_to_front(StreamAnalysis& a, int32_t symbol) {
    int32_t i = 0;
    while (a.mtf_list[i] != symbol) ++i;
    for (int32_t j = i; j > 0; --j) a.mtf_list[j] = a.mtf_list[j - 1];
    a.mtf_list[0] = (uint8_t)symbol;
    a.rank_count += 1;
    a.rank_sum += (uint32_t)i;
    a.TextRank = (int32_t)(a.rank_sum / a.rank_count);
}

static void word_statistics(StreamAnalysis& a, int32_t symbol) {
    if (a.word_pos == 1) a.word_initial = symbol >= 97 ? symbol - 32 : symbol;
    const bool in_word = is_word_symbol(symbol);
    if (!in_word) a.word_pos = 0;
    if (in_word) {
        if (a.word_len != 255) ++a.word_len;
    } else {
        a.word_len = 0;
    }
    a.prev_word_letters[a.word_len] = a.word_letters[a.word_len];
    a.word_letters[a.word_len] = (uint8_t)symbol;
}

bool analyse_symbol(StreamAnalysis& a, uint32_t count, int32_t symbol) {
    if (!watches_symbols(a)) return false;  // (the coding loops skip the call then)
    if (a.speed_mode == 2) {
        analyse_symbol_detection_only(a, count, symbol);
        return false;
    }
    watch_data_type(a, count, symbol);
    if (count % 1000 == 0) checkpoint(a);
    append_history(a, symbol);
    if (a.speed_mode == 0) match_search(a);
    move_to_front(a, symbol);
    const bool new_line = a.text_confidence > 20 && a.TextRank <= 47 && symbol == 10;
    word_statistics(a, symbol);
    return new_line;
}
