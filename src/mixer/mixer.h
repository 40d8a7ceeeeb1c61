// mixer.h: the final probability of every bit, and the scores that steer it.
//
// predict_bit turns the opinions of the DMC graphs, the counter pairs and the
// MATCH model into final_p0, the coder's probability that the next bit is 0.
// Each model's score is the sum of the probabilities it gave to the bits that
// occurred (halved every 10 symbols); the best recent model dominates each stage.
#pragma once

#include <cstdint>

#include "cli/run_settings.h"
#include "dmc/dmc_graph.h"

extern float final_p0;

// init_mixer: scores 1.0, every table count 1, score_weight[i] = i^17.
void init_mixer();

// predict_bit: sets final_p0 (and every intermediate of the mixer state) for the bit
// at bit_pos (0 = most significant) of symbol number symbol_count. Speed mode 2:
// final_p0 is main_graph's dmc_p0 rounded to a float (inline: it is the whole
// per-bit prediction of the two fastest settings).
void predict_bit_mixed(int bit_pos, uint32_t symbol_count);
inline void predict_bit(int bit_pos, uint32_t symbol_count) {
    if (SpeedMode == 2) final_p0 = (float)dmc_p0(main_graph);
    else predict_bit_mixed(bit_pos, symbol_count);
}

// post_bit_update: the model updates of a coded bit before the DMC step: scores,
// secondary counting, the counter updates, secondary halving. Nothing in mode 2.
void post_bit_update_mixed(int bit);
inline void post_bit_update(int bit) {
    if (SpeedMode != 2) post_bit_update_mixed(bit);
}

// halve_scores: every 10th symbol, halves every score.
void halve_scores(uint32_t symbol_count);
