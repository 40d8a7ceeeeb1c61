// stream_analysis.h: what the models learn about the stream between symbols.
//
// The history of coded symbols and the MATCH model over it, the detection of WAV,
// BMP and PGM/PPM data (and the image neighbours the DMC steering builds), and the
// running byte statistics (TextRank, text confidence, word statistics).
// analyse_symbol runs all of it once per symbol, after the symbol's last bit, in the
// encoder and the decoder alike. Everything lives in one StreamAnalysis record per
// stream; the other subsystems read its fields and write only two of them: the DMC
// steering neighbour_bits, and the per-symbol step predicted_byte (when the counters'
// prediction replaces the MATCH one, stream/model_steps.h).
#pragma once

#include <cstdint>

// MatchSet: one B+tree of the MATCH index: its root block (-1: empty) and the number
// of levels above the leaves.
struct MatchSet {
    int32_t root = -1;
    int32_t height = 0;
};

struct StreamAnalysis {
    // ---- Settings (set once by create_analysis) ----
    int32_t speed_mode = 2;        // 0, 1, 2
    bool image_detection = false;
    bool audio_detection = false;
    int32_t history_size = 0;      // the history holds history_size + 65535 entries

    // ---- History and MATCH ----
    // history: history_size + 65535 symbols, one byte each; indices 0..65534 are a
    // guard zone holding i mod 256, so that any look back of up to 65535 entries stays
    // inside the array.
    uint8_t* history = nullptr;
    int32_t history_cursor = 65535;  // index of the last stored symbol
    int32_t history_entries = 0;     // history_size + 65535 (0: no history)
    // history_run: symbols stored since the start or the last wrap. Once it passes 256,
    // the last 256 entries are the last 256 symbols as they were coded (a wrap leaves
    // the guard zone, or in speed mode 0 the copied half, behind the cursor).
    uint32_t history_run = 0;
    // The MATCH index (speed mode 0): the linked history positions in the order of
    // their preceding symbols read backwards, as B+trees in match_pool (blocks of
    // 32 words; 2 words per history entry). match_main holds every linked position but
    // the one a rebuild linked last and append_history then overwrote (stale_position);
    // the positions linked below that one live in match_below_less and
    // match_below_greater. See history_match.cpp.
    int32_t* match_pool = nullptr;
    int32_t pool_blocks = 0;         // blocks the pool holds
    int32_t pool_top = 0;            // blocks handed out from the start of the pool
    int32_t pool_free = -1;          // first block of the chain of returned blocks; -1: none
    int32_t pool_free_count = 0;
    MatchSet match_main, match_below_less, match_below_greater;
    int32_t stale_position = 0;      // 0 when the last rebuild linked none
    int32_t stale_gap[2] = {0, 0};   // neighbours in match_main of its content when linked
    int32_t moved_gap[2] = {0, 0};   // and of its new content, once linked again
    bool moved_linked = false;
    int32_t match_length = 0;        // agreement length of the last MATCH search
    uint32_t predicted_byte = 0;     // the byte expected next (0..255); steering may replace it
    int32_t match_limit = 0;

    // ---- Data-type detection and the image state ----
    uint32_t detect_end = 0;         // last symbol count of the detected data
    int32_t AudioSampleBits = 0;     // 0, 8, 16
    int32_t AudioChannels = 0;       // 1, 2
    int32_t PixelBits = 0;           // 0, 8, 24
    int32_t image_width = 0;
    int32_t image_height = 0;
    int32_t pgm_pending = 0, ppm_pending = 0;
    uint32_t pnm_line_count = 0;     // symbol count of the last "P5\n" or "P6\n" line end
    int32_t pnm_line_digit = 0;      // its '5' or '6'; 0 before the first
    uint32_t neighbour_bits = 0;     // bits of the last image walk (written by the DMC
                                     // steering, read by the image context key)

    // ---- Byte statistics ----
    int32_t TextRank = 0;            // average move-to-front rank, 0..255
    int32_t text_confidence = 0;     // 0..30
    int32_t checkpoint_rank = 0;
    int32_t steady_amount = 16;      // 0, 16, 48
    uint32_t rank_count = 0, rank_sum = 0;
    int32_t word_pos = 0;            // 0..255
    int32_t word_initial = 0;
    uint32_t word_len = 0;           // 0..255
    uint8_t mtf_list[256] = {};
    uint8_t word_letters[256] = {};
    uint8_t prev_word_letters[256] = {};
};

// create_analysis: the settings, the history (and in speed mode 0 the MATCH index)
// obtained and filled, the move-to-front list in identity order; no history where
// the stream watches no symbols (see watches_symbols: history stays null). Returns false when
// a store cannot be obtained. release_analysis gives the stores back.
bool create_analysis(StreamAnalysis& a, int32_t speed_mode, bool image_detection, bool audio_detection,
                     int32_t history_size);
void release_analysis(StreamAnalysis& a);

// ---- History and MATCH ----------------------------------------------------------

// append_history: stores `symbol` after the cursor; at the end of the array the
// history wraps to 65535 (wrap_history) and, in speed mode 0, the MATCH tree is
// rebuilt from the newer half of the old pass.
void wrap_history(StreamAnalysis& a);
inline void append_history(StreamAnalysis& a, int32_t symbol) {
    if (__builtin_expect(a.history_cursor + 1 == a.history_entries, 0)) wrap_history(a);
    else ++a.history_cursor;
    a.history[a.history_cursor] = (uint8_t)symbol;
    ++a.history_run;
}

// match_search: finds what the walk of the MATCH tree towards the newest position
// finds, the longest agreement (match_length) and the symbol that followed it
// (predicted_byte), then links the newest position. Speed mode 0 only.
void match_search(StreamAnalysis& a);

// ---- Data-type detection --------------------------------------------------------

// detect_data_type: watches the symbols for WAV, BMP and PGM/PPM headers. `count`
// is the 1-based number of `symbol`, which is not yet in the history.
void detect_data_type(StreamAnalysis& a, uint32_t count, int32_t symbol);

// may_complete_header: whether detect_data_type can do more with `symbol` than end
// the format of data that has ended: a line feed two after a 'P' (a "P5" or "P6"
// line), an 'a' after a 't' (the end of "data"), a 0 thirty after a 'B' (the end of
// a BMP header), a space once a "P5" or "P6" line has been noted (a PGM/PPM width;
// every such line is noted as it passes, so without one none stands in the
// history), a '5' while such a header waits for its maxval. The symbol is not yet
// in the history.
inline bool may_complete_header(const StreamAnalysis& a, int32_t symbol) {
    constexpr uint64_t below_64 = (uint64_t)1 << 0 | (uint64_t)1 << 10 | (uint64_t)1 << ' ' | (uint64_t)1 << '5';
    if ((uint32_t)symbol < 64 ? ((below_64 >> symbol) & 1) == 0 : symbol != 'a') return false;  // the usual case
    const uint8_t* back = a.history + a.history_cursor + 1;  // back[-m]: m places back
    switch (symbol) {
        case 10: return back[-2] == 'P';
        case 'a': return back[-1] == 't';
        case 0: return back[-30] == 'B';
        case ' ': return a.pnm_line_digit != 0;
        default: return a.pgm_pending != 0 || a.ppm_pending != 0;  // '5'
    }
}

// watch_data_type: detect_data_type, with its usual case inline: a symbol that
// completes no header part only ends the format of data that has ended.
inline void watch_data_type(StreamAnalysis& a, uint32_t count, int32_t symbol) {
    if (__builtin_expect(may_complete_header(a, symbol), 0)) {
        detect_data_type(a, count, symbol);
    } else if (count > a.detect_end) {
        a.AudioSampleBits = 0;
        a.PixelBits = 0;
    }
}

// ---- Byte statistics ------------------------------------------------------------

// steady_text: TextRank has held low and steady for a while.
inline bool steady_text(const StreamAnalysis& a) { return a.text_confidence > 20 && a.TextRank <= 9; }

// advance_word_pos: before each symbol (speed modes 0 and 1), one more symbol into
// the current word, up to 255.
inline void advance_word_pos(StreamAnalysis& a) {
    if (a.word_pos <= 254) ++a.word_pos;
}

// watches_symbols: whether the stream has any analysis at all. Speed mode 2 without
// image and audio detection has none: no history, nothing for analyse_symbol to do.
inline bool watches_symbols(const StreamAnalysis& a) {
    return a.speed_mode != 2 || a.image_detection || a.audio_detection;
}

// analyse_symbol: the per-symbol analysis after a symbol's last bit: detection,
// history (and MATCH), checkpoint, move-to-front and TextRank, and the word
// statistics. Returns true when a line feed in steady text asks every DMC graph to
// start the new line from its root.
bool analyse_symbol(StreamAnalysis& a, uint32_t count, int32_t symbol);

// analyse_symbol_detection_only: analyse_symbol in speed mode 2, which has the
// detection and the history alone (inline: it runs once per symbol).
inline void analyse_symbol_detection_only(StreamAnalysis& a, uint32_t count, int32_t symbol) {
    watch_data_type(a, count, symbol);
    append_history(a, symbol);
}
