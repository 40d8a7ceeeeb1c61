// stream_analysis.h: what the models learn about the stream between symbols.
//
// The history of coded symbols and the MATCH model over it, the detection of WAV,
// BMP and PGM/PPM data, and the running byte statistics (TextRank, text confidence,
// word statistics). analyse_symbol runs all of it once per symbol, after the
// symbol's last bit, in the encoder and the decoder alike.
#pragma once

#include <cstdint>

#include "cli/run_settings.h"

// ---- History and MATCH ----------------------------------------------------------
// history: history_size + 65535 symbols; indices 0..65534 are a guard zone holding
// i mod 256, so that any look back of up to 65535 entries stays inside the array.
// The symbol is the low byte of an entry; in speed mode 0 the bits above it hold the
// MATCH tree's agreement of a linked position with its parent, so readers take
// entry & 0xFF.
extern int32_t* history;
extern int32_t history_cursor;   // index of the last stored symbol (starts at 65535)
extern int32_t history_entries;  // history_size + 65535
// history_run: symbols stored since the start or the last wrap. Once it passes 256,
// the last 256 entries are the last 256 symbols as they were coded (a wrap leaves
// the guard zone, or in speed mode 0 the copied half, behind the cursor).
extern uint32_t history_run;
extern int32_t match_length;     // agreement length of the last MATCH search
extern uint32_t predicted_byte;  // the byte expected next (0..255)
extern int32_t match_limit;

// init_history: obtains the history (and in speed mode 0 the MATCH tree) and fills
// it. Ends the run with "Memory Allocation failed." when a store cannot be obtained.
void init_history();

// append_history: stores `symbol` after the cursor; at the end of the array the
// history wraps to 65535 and, in speed mode 0, the MATCH tree is rebuilt from the
// newer half of the old pass.
void append_history(int32_t symbol);

// match_search: walks the MATCH tree towards the newest position, recording the
// longest agreement (match_length) and the symbol that followed it (predicted_byte),
// then links the newest position into the tree. Speed mode 0 only.
void match_search();

// ---- Data-type detection --------------------------------------------------------
extern uint32_t detect_end;        // last symbol count of the detected data
extern int32_t AudioSampleBits;    // 0, 8, 16
extern int32_t AudioChannels;      // 1, 2
extern int32_t PixelBits;          // 0, 8, 24
extern int32_t image_width;
extern int32_t image_height;
extern int32_t pgm_pending, ppm_pending;
extern uint32_t pnm_line_count;    // symbol count of the last "P5\n" or "P6\n" line end
extern int32_t pnm_line_digit;     // its '5' or '6'; 0 before the first

// detect_data_type: watches the symbols for WAV, BMP and PGM/PPM headers. `count`
// is the 1-based number of `symbol`, which is not yet in the history.
void detect_data_type(uint32_t count, int32_t symbol);

// ---- Byte statistics ------------------------------------------------------------
extern int32_t TextRank;          // average move-to-front rank, 0..255
extern int32_t text_confidence;   // 0..30
extern int32_t checkpoint_rank;
extern int32_t steady_amount;     // 0, 16, 48
extern uint32_t rank_count, rank_sum;
extern int32_t word_pos;          // 0..255
extern int32_t word_initial;
extern uint32_t word_len;         // 0..255
extern uint8_t mtf_list[256];
extern uint8_t word_letters[256];
extern uint8_t prev_word_letters[256];
extern int32_t prev_byte_hit;

// init_byte_statistics: the move-to-front list in identity order, word tables clear.
void init_byte_statistics();

// analyse_symbol: the per-symbol analysis after a symbol's last bit: detection,
// history (and MATCH), score halving, checkpoint, move-to-front and TextRank, the
// newline rewind of the DMC graphs, and the word statistics.
void analyse_symbol(uint32_t count, int32_t symbol);
