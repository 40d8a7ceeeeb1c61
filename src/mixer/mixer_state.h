// mixer_state.h: the state shared by the final probability and the score accounting.
#pragma once

#include <cstdint>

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
