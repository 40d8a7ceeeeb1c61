// model_steps.h: the model calls of one symbol and of one bit, in the order that
// the encoder and the decoder both make them. That order is part of the compressed
// format; the coding loops (coding_loops.cpp) are these steps around the coder.
//
// Per symbol:  symbol number += 1; (encoder) audio delta;
//              (modes 0, 1) advance_word_pos, set_symbol_parameters;
//              (mode 0) the expected byte, steer_dmc_text; steer_dmc_image;
//              byte_hit = all_likely = 1;
// per bit:     predict -> code_bit
//              -> (modes 0, 1) update_scores_and_count, update_counters,
//                 halve_secondary, the per-symbol flags
//              -> the DMC steps -> renormalise -> (modes 0, 1) update_contexts;
// then:        every 256th symbol the expansion check (reset the graphs when
//              the last 256 symbols cost more than 256 bytes); analyse_symbol;
//              (modes 0, 1) prev_byte_hit, halve_scores, the new-line rewind.
//
// Each step takes the speed mode's kind as a compile-time flag, Mixed (speed modes 0
// and 1: the mixer, the counters and five graphs) or not (speed mode 2: main_graph
// alone), so that each loop is built once per kind without a test of the mode per bit.
#pragma once

#include "stream/stream.h"

// The model steps before a symbol's first bit. first_bit is the symbol's first bit
// when the caller knows it (the encoder), else -1; it only chooses which counter slots
// start loading.
template <bool Mixed>
[[gnu::always_inline]] inline void begin_symbol(Stream& s, int first_bit) {
    StreamAnalysis& a = s.analysis;
    if constexpr (Mixed) {
        advance_word_pos(a);
        set_symbol_parameters(s.counters, a);
    }
    if (Mixed && s.settings.SpeedMode == 0) {
        a.predicted_byte = expected_byte(s.counters, a);
        steer_dmc_text(s.dmc, a, s.flags.prev_byte_hit);
    }
    steer_dmc_image(s.dmc, a, s.counters.bit_history, s.final_p0);
    if constexpr (Mixed) prefetch_contexts(s.counters, a, first_bit, 0);
    s.flags.byte_hit = 1;
    s.flags.all_likely = 1;
}

// The model steps of a bit: its probability (final_p0) ...
template <bool Mixed>
[[gnu::always_inline]] inline float predict(Stream& s, int bit_pos, uint32_t number) {
    if constexpr (Mixed) return predict_bit_mixed(s.mixer, s.dmc, s.counters, s.analysis, s.flags, bit_pos, number);
    else return dmc_p0_float(s.dmc.main_graph);
}

// ... and what the models learn from it once it is coded, before renormalisation:
// in speed modes 0 and 1 the scores and secondary counts, the counters, the
// secondary halving, the symbol's flags, then the five graphs (one function, out of
// line, so that the mixer's and the counters' steps inline into it) ...
[[gnu::noinline]] inline void learn_bit_mixed(Stream& s, int bit, int bit_pos) {
    const float p0 = s.final_p0;
    update_scores_and_count(s.mixer, bit);
    float p_pair[8];
    stored_pair_probabilities(s.mixer, p_pair);
    update_counters(s.counters, s.analysis, bit, p0, p_pair);
    halve_secondary(s.mixer, bit);
    if ((uint32_t)bit != ((s.analysis.predicted_byte >> (7 - bit_pos)) & 1)) s.flags.byte_hit = 0;
    // |bit - final_p0| > 0.5: the bit had the smaller probability. (1 - p is exact
    // in extended precision down to p = 2^-40, and below that far from one half.)
    if (bit == 0 ? p0 < 0.5f : p0 > 0.5f) s.flags.all_likely = 0;
    dmc_update_bit(s.dmc, bit);
}

// ... in speed mode 2 the step of main_graph alone, inline in the coding loops: with
// HITCACHE (Hitcache, a second compile-time flag of speed mode 2's loops) its
// thresholds are 8 and 9 throughout, without they follow each bit's probability.
template <bool Mixed, bool Hitcache = false>
[[gnu::always_inline]] inline void learn_bit(Stream& s, int bit, int bit_pos) {
    if constexpr (Mixed) learn_bit_mixed(s, bit, bit_pos);
    else if constexpr (Hitcache) dmc_step_fixed(s.dmc.main_graph, bit, main_thresholds_hitcache);
    else dmc_step_adaptive(s.dmc.main_graph, bit, s.final_p0);
}

// (encoder) In speed mode 2 the graph state needed two steps on starts loading,
// from the symbol's next two bits, while bits remain for it.
template <bool Mixed>
[[gnu::always_inline]] inline void look_ahead(Stream& s, int32_t symbol, int bit_pos) {
    if constexpr (!Mixed) {
        if (bit_pos < 6)
            prefetch_along(s.dmc.main_graph, (symbol >> (6 - bit_pos)) & 1, (symbol >> (5 - bit_pos)) & 1);
    }
}

// The context update after renormalisation; next_bit, the symbol's next bit or -1
// when the caller does not know it, chooses the counter slots that start loading.
template <bool Mixed>
[[gnu::always_inline]] inline void update_contexts_after(Stream& s, int bit, int bit_pos, int next_bit) {
    if constexpr (Mixed) update_contexts(s.counters, s.analysis, bit, bit_pos, next_bit);
}

// The expansion check after every 256th symbol: when those 256 symbols cost more
// than 256 code bytes, every graph starts again from its braid.
[[gnu::always_inline]] inline void expansion_check(Stream& s) {
    if (s.code_bytes - s.code_bytes_at_check > 256) {
        reset_all_graphs(s.dmc);
        ++s.stats.expansion_resets;
    }
    s.code_bytes_at_check = s.code_bytes;
}

// The analysis after a symbol's last bit, and what it triggers.
template <bool Mixed>
[[gnu::always_inline]] inline void end_symbol_analysis(Stream& s, int32_t symbol) {
    if constexpr (!Mixed) {
        if (watches_symbols(s.analysis)) analyse_symbol_detection_only(s.analysis, s.symbol_count, symbol);
        return;
    }
    const bool new_line = analyse_symbol(s.analysis, s.symbol_count, symbol);
    s.flags.prev_byte_hit = s.flags.byte_hit;
    halve_scores(s.mixer, s.symbol_count);
    // A line feed in steady text: every graph starts the new line from its root.
    if (new_line) rewind_all_graphs(s.dmc);
}

