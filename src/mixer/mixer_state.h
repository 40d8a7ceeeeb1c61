// mixer_state.h: the state shared by the final probability and the score accounting.
#pragma once

#include <cstdint>

#include "cli/run_settings.h"

// Score slots: each scores one stored probability; slot 10 holds best_score.
enum ScoreSlot : int {
    slot_match_steep = 0,
    slot_match_gentle = 1,
    slot_secondary5 = 2,  // slot of family f is 7 - f
    slot_secondary1 = 6,
    slot_ctx4 = 7,
    slot_ctx3 = 8,
    slot_ctx2 = 9,
    slot_best_score = 10,
    slot_match_mix = 11,
    slot_blend = 12,
    slot_guess = 13,
    slot_hit = 14,
    slot_slow = 15,
    slot_fast = 16,
    slot_main = 17,
    slot_dmc_mix = 18,
    slot_direct7 = 19,
    slot_direct11 = 20,
    slot_direct17 = 21,
    slot_ctx1 = 22,
    slot_ctx0 = 23,
    score_slots = 24
};

constexpr int secondary_rows_total = 1376;
constexpr int secondary_columns = 32;

struct CountPair {
    uint32_t count0, count1;
};

struct MixerState {
    float scores[score_slots];
    float score_weight[200];
    CountPair dmc_mix_map[64];                                          // DmcMixMap
    CountPair secondary[secondary_rows_total * secondary_columns];     // SecondaryTable
    int32_t predicted_bit;
    float stored[score_slots];  // the probability each score slot scores, for this bit
    int32_t dmc_bucket;
    int32_t secondary_rows[6];  // families 1..5
    int32_t mix_column, mix_column2;
    int32_t secondary_choice;
};
extern MixerState mixer;

// The secondary cell of `family` (1..5) in its current row at `column`.
inline CountPair& secondary_cell(int family, int32_t column) {
    return mixer.secondary[mixer.secondary_rows[family] * secondary_columns + column];
}

// The terms of the two score-weighted mixes whose columns select the secondary
// cells: probability p and weight w of each model (the DMC mix D and the MATCH blend
// B in extended precision), and which terms the first mix has.
enum FirstMix : int32_t { first_mix_nine = 0, first_mix_with_match = 1, first_mix_six = 2 };
struct MixTerms {
    float p_blend, w_blend;
    ext d;
    float w_dmc;
    float p_y, w_y, p1, w1;
    float p17, w17, p11, w11, p7, w7;
    float p2, w2, p4, w4, p3, w3;
    ext b;
    float w_match;
    FirstMix first_mix;
};

// mix_columns: the columns floor(31 x mix) of the first and second mix, as the model
// forms them (mix_columns_extended), computed the fast way where that provably gives
// the same columns.
void mix_columns(const MixTerms& terms, int32_t& column1, int32_t& column2);
void mix_columns_extended(const MixTerms& terms, int32_t& column1, int32_t& column2);
