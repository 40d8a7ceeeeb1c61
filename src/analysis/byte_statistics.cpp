// Byte statistics: how text-like the stream is, and where in a word it stands.
//
// TextRank is the fading average of the move-to-front rank of the coded symbols:
// text reuses a few symbols and ranks low, binary data ranks high. The text
// confidence grows while TextRank holds steady from one 1000-symbol checkpoint to the
// next. The word statistics (position in the current run of letters and digits, its
// initial, the letters at each position) feed the word contexts of the counters.
#include "analysis/stream_analysis.h"
#include "dmc/dmc_graph.h"
#include "mixer/mixer.h"

int32_t TextRank = 0;
int32_t text_confidence = 0;
int32_t checkpoint_rank = 0;
int32_t steady_amount = 16;
uint32_t rank_count = 0, rank_sum = 0;
int32_t word_pos = 0;
int32_t word_initial = 0;
uint32_t word_len = 0;
uint8_t mtf_list[256];
uint8_t word_letters[256];
uint8_t prev_word_letters[256];
int32_t prev_byte_hit = 0;

void init_byte_statistics() {
    for (int i = 0; i < 256; ++i) {
        mtf_list[i] = (uint8_t)i;
        word_letters[i] = prev_word_letters[i] = 0;
    }
}

static bool is_word_symbol(int32_t s) { return (s >= 65 && s <= 90) || (s >= 97 && s <= 122) || (s >= 48 && s <= 57); }

// Every 1000 symbols: the average starts to fade, and the confidence follows
// whether TextRank held steady since the last checkpoint.
static void checkpoint() {
    const int32_t rank = TextRank;
    rank_count >>= 1;
    rank_sum >>= 1;
    if (rank > 79) {
        text_confidence = 0;
        steady_amount = 0;
    } else if (rank == checkpoint_rank) {
        if (rank != 0 && text_confidence < 30) ++text_confidence;
        steady_amount = rank != 0 && text_confidence > 20 ? 48 : 16;
    } else {
        text_confidence = text_confidence >= 2 ? text_confidence - 2 : 0;
    }
    checkpoint_rank = rank;
}

static void move_to_front(int32_t symbol) {
    int32_t i = 0;
    while (mtf_list[i] != symbol) ++i;
    for (int32_t j = i; j > 0; --j) mtf_list[j] = mtf_list[j - 1];
    mtf_list[0] = (uint8_t)symbol;
    rank_count += 1;
    rank_sum += (uint32_t)i;
    TextRank = (int32_t)(rank_sum / rank_count);
}

static void word_statistics(int32_t symbol) {
    if (word_pos == 1) word_initial = symbol >= 97 ? symbol - 32 : symbol;
    const bool in_word = is_word_symbol(symbol);
    if (!in_word) word_pos = 0;
    if (in_word) {
        if (word_len != 255) ++word_len;
    } else {
        word_len = 0;
    }
    prev_word_letters[word_len] = word_letters[word_len];
    word_letters[word_len] = (uint8_t)symbol;
}

void analyse_symbol(uint32_t count, int32_t symbol) {
    detect_data_type(count, symbol);
    if (SpeedMode == 2) {
        if (image_detection || audio_detection) append_history(symbol);
        return;
    }
    halve_scores(count);
    if (count % 1000 == 0) checkpoint();
    append_history(symbol);
    if (SpeedMode == 0) match_search();
    prev_byte_hit = byte_hit;
    move_to_front(symbol);
    // A line feed in steady text: every graph starts the new line from its root.
    if (text_confidence > 20 && TextRank <= 47 && symbol == 10) rewind_all_graphs();
    word_statistics(symbol);
}
