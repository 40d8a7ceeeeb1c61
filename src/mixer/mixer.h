// mixer.h: the final probability of every bit, and the scores that steer it.
//
// predict_bit_mixed turns the opinions of the DMC graphs, the counter pairs and the
// MATCH model into final_p0, the coder's probability that the next bit is 0.
// Each model's score is the sum of the probabilities it gave to the bits that
// occurred (halved every 10 symbols); the best recent model dominates each stage.
#pragma once

#include <cstdint>

#include "analysis/stream_analysis.h"
#include "counters/counter_table.h"
#include "dmc/dmc_graph.h"
#include "platform/platform.h"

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

// The mixer of one stream (speed modes 0 and 1). predict_bit_mixed writes everything but
// the scores and the tables; the post-bit update counts in those.
struct MixerState {
    float scores[score_slots];
    float score_weight[200];
    CountPair dmc_mix_map[64];                                          // DmcMixMap
    CountPair secondary[secondary_rows_total * secondary_columns];     // SecondaryTable
    int32_t predicted_bit = 0;
    float stored[score_slots] = {};  // the probability each score slot scores, for this bit
    int32_t dmc_bucket = 0;
    int32_t secondary_rows[6] = {};  // families 1..5
    int32_t mix_column = 0, mix_column2 = 0;
    int32_t secondary_choice = 1;
    // Written by predict_bit_mixed for the post-bit update: the entry in `secondary`
    // of each family's cell at mix_column, and of the chosen family's at mix_column2.
    int32_t secondary_cells[6] = {};
    int32_t second_cell = 0;
    // The part of the rows of families 2, 3 and 4 that the symbol number selects
    // (32 x (n mod 2, 3, 4) after each family's first row), formed once per symbol
    // by predict_bit_mixed for symbol number rows_symbol.
    uint32_t rows_symbol = 0;
    int32_t symbol_rows[6] = {0, 0, 32, 96, 192, 0};
};

// The secondary cell of `family` (1..5) in its current row at `column`.
inline CountPair& secondary_cell(MixerState& mixer, int family, int32_t column) {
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

// The terms of the DMC mix: the products p x w of the four graph terms (exact in
// double) and their weights, in the order hit or guess, slow, fast, main.
struct DmcMixTerms {
    double products[4];
    float weights[4];
};

// mix_and_blend_extended: from the DMC mix's terms, the DMC mix D (whose map bucket
// replaces it from TextRank 25 on), the undecided counters, the blend, the PPM pick
// and the MATCH blend B (match_term: the MATCH opinion), stored in `mixer` as the
// model forms them in extended precision; D and B are returned. predict_bit_mixed
// runs mix_and_blend_in_double, the same steps in double precision, which returns
// false where a value might differ from the model's and then runs the extended form.
bool mix_and_blend_in_double(MixerState& mixer, const DmcMixTerms& terms, int32_t TextRank, int32_t byte_hit,
                             int bit_pos, float match_term, double& d, double& b);
void mix_and_blend_extended(MixerState& mixer, const DmcMixTerms& terms, int32_t TextRank, int32_t byte_hit,
                            int bit_pos, float match_term, ext& d, ext& b);

// init_mixer: scores 1.0, every table count 1, score_weight[i] = i^17.
void init_mixer(MixerState& mixer);

// The per-symbol flags of the coding loop that the mixer reads: every bit of the
// symbol so far matched predicted_byte (byte_hit) / was coded with probability at
// least one half (all_likely); prev_byte_hit is byte_hit of the symbol before.
struct SymbolFlags {
    int32_t byte_hit = 1;
    int32_t all_likely = 1;
    int32_t prev_byte_hit = 0;
};

// predict_bit_mixed: final_p0 for the bit at bit_pos (0 = most significant) of
// symbol number symbol_count in speed modes 0 and 1: the cascade, which writes every
// intermediate of `mixer`. (In speed mode 2 final_p0 is main_graph's dmc_p0 rounded
// to a float; the coding loop forms it.)
float predict_bit_mixed(MixerState& mixer, const DmcModels& dmc, const CounterModels& counters,
                        const StreamAnalysis& a, const SymbolFlags& flags, int bit_pos, uint32_t symbol_count);

// update_scores_and_count: the first part of the post-bit update (speed modes 0 and
// 1): every score gains its model's probability of the coded bit; the secondary cells
// used, the DMC mix map cell and the second mix's cell of the chosen family count it.
void update_scores_and_count(MixerState& mixer, int bit);

// stored_pair_probabilities: the eight counter pair probabilities as predict_bit_mixed
// stored them (ctx0..ctx4, direct17, direct11, direct7), for update_counters.
void stored_pair_probabilities(const MixerState& mixer, float p_pair[8]);

// halve_secondary: the last part of the post-bit update: a secondary cell or map cell
// whose coded-bit count passed its limit is halved.
void halve_secondary(MixerState& mixer, int bit);

// halve_scores: every 10th symbol, halves every score.
void halve_scores(MixerState& mixer, uint32_t symbol_count);
