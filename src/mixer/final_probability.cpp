// The final probability: a fixed cascade steered by the models' scores.
//
// The DMC graphs are mixed by score weight (score^17, so the best recent graph
// dominates), the mix is blended two to one with a decided counter, the best
// counter and the MATCH opinion are blended, two score-weighted mixes of all of it
// are quantised to 32 columns, and five secondary estimators (count pairs selected by
// a context row and the column) each give an estimate; the one of the family with
// the best score is final_p0.
#include "mixer/mixer.h"

#include <smmintrin.h>

#include <cmath>
#include <initializer_list>

#include "analysis/stream_analysis.h"
#include "dmc/dmc_graph.h"
#include "mixer/mixer_state.h"
#include "ppm/counter_table.h"

MixerState mixer;
float final_p0 = 0.0f;

// The two MATCH variants depend only on the predicted bit and the bit position, so
// they are formed once, as the model forms them: 1 - k/70 and 1 - k/14 for a
// predicted 0, k/70 + 0.000001 and k/14 + 0.000001 for a predicted 1 (float
// constants, extended arithmetic, stored as floats).
struct MatchVariants {
    float gentle, steep;
};
static MatchVariants match_variants[2][8];

static void init_match_variants() {
    const float one = 1.0f, tiny = 0.000001f, gentle_step = 1.0f / 70, steep_step = 1.0f / 14;
    for (int k = 0; k < 8; ++k) {
        const ext position = k;
        match_variants[0][k] = {(float)((ext)one - position * (ext)gentle_step),
                                (float)((ext)one - position * (ext)steep_step)};
        match_variants[1][k] = {(float)(position * (ext)gentle_step + (ext)tiny),
                                (float)(position * (ext)steep_step + (ext)tiny)};
    }
}

void init_mixer() {
    for (float& score : mixer.scores) score = 1.0f;
    for (int i = 0; i < 200; ++i) mixer.score_weight[i] = (float)std::pow((double)i, 17.0);
    for (CountPair& cell : mixer.dmc_mix_map) cell = {1, 1};
    for (CountPair& cell : mixer.secondary) cell = {1, 1};
    init_match_variants();
}

static inline float weight_of(float score) { return mixer.score_weight[(int32_t)score]; }
static inline float weight(int slot) { return weight_of(mixer.scores[slot]); }
static inline ext estimate(const CountPair& cell) { return (ext)cell.count0 / (ext)(uint32_t)(cell.count0 + cell.count1); }
// A weighted average whose weights sum to 0 is one half.
static inline ext average(ext numerator, ext denominator) { return denominator == 0 ? (ext)0.5 : numerator / denominator; }


void predict_bit_mixed(int bit_pos, uint32_t symbol_count) {
    float* const stored = mixer.stored;
    const float* const score = mixer.scores;

    // 1. MATCH: the predicted byte's bit, trusted less the further into the byte.
    mixer.predicted_bit = (int32_t)((predicted_byte >> (7 - bit_pos)) & 1);
    const MatchVariants& variants = match_variants[mixer.predicted_bit][bit_pos];
    stored[slot_match_gentle] = variants.gentle;
    stored[slot_match_steep] = variants.steep;
    const float match_term =
        score[slot_match_gentle] > score[slot_match_steep] ? stored[slot_match_gentle] : stored[slot_match_steep];

    // 2. Counter pairs.
    const int ctx_slots[5] = {slot_ctx0, slot_ctx1, slot_ctx2, slot_ctx3, slot_ctx4};
    for (int i = 0; i < 5; ++i)
        stored[ctx_slots[i]] =
            pair_probability(counter_table[ctx_slot[i]].count0, counter_table[ctx_slot[i]].count1);
    stored[slot_direct7] = pair_probability(direct7.count0[direct7_index], direct7.count1[direct7_index]);
    stored[slot_direct11] = pair_probability(direct11.count0[direct11_index], direct11.count1[direct11_index]);
    stored[slot_direct17] = pair_probability(direct17.count0[direct17_index], direct17.count1[direct17_index]);

    // 3. DMC graphs.
    stored[slot_main] = (float)dmc_p0(main_graph);
    stored[slot_fast] = (float)dmc_p0(fast_graph);
    stored[slot_slow] = (float)dmc_p0(slow_graph);
    stored[slot_hit] = (float)dmc_p0(hit_graph);
    stored[slot_guess] = (float)dmc_p0(guess_graph);
    const float p_hg = score[slot_guess] > score[slot_hit] ? stored[slot_guess] : stored[slot_hit];

    // 4. DMC mix: each graph that scores at least as well as all others halves the
    // weights of the others.
    const float s_main = score[slot_main], s_fast = score[slot_fast], s_slow = score[slot_slow], s_hit = score[slot_hit];
    float w_main = weight(slot_main), w_fast = weight(slot_fast), w_slow = weight(slot_slow);
    float w_hg = weight_of(s_hit > score[slot_guess] ? s_hit : score[slot_guess]);
    if (s_main >= s_fast && s_main >= s_slow && s_main >= s_hit) w_fast *= 0.5f, w_slow *= 0.5f, w_hg *= 0.5f;
    if (s_fast >= s_slow && s_fast >= s_hit && s_fast >= s_main) w_hg *= 0.5f, w_main *= 0.5f, w_slow *= 0.5f;
    if (s_slow >= s_hit && s_slow >= s_main && s_slow >= s_fast) w_fast *= 0.5f, w_hg *= 0.5f, w_main *= 0.5f;
    if (s_hit >= s_main && s_hit >= s_fast && s_hit >= s_slow) w_main *= 0.5f, w_fast *= 0.5f, w_slow *= 0.5f;
    ext d = average((ext)p_hg * (ext)w_hg +
                        ((ext)stored[slot_slow] * (ext)w_slow +
                         ((ext)stored[slot_fast] * (ext)w_fast + (ext)stored[slot_main] * (ext)w_main)),
                    (ext)w_hg + ((ext)w_slow + ((ext)w_main + (ext)w_fast)));
    mixer.dmc_bucket = (int32_t)(63 * d);
    if (TextRank >= 25) d = estimate(mixer.dmc_mix_map[mixer.dmc_bucket]);
    stored[slot_dmc_mix] = (float)d;

    // 5. Undecided counters (exactly one half) take the DMC mix in text.
    // Each value is replaced on its own, so four are tested at a time: the slots of
    // ctx4, ctx3, ctx2 (with slot 10, whose stored value nothing reads) and of
    // direct7 .. ctx1, then ctx0.
    if (TextRank <= 23) {
        static_assert(slot_ctx2 == slot_ctx4 + 2 && slot_ctx1 == slot_direct7 + 3 && slot_ctx0 == slot_ctx1 + 1,
                      "the counter slots lie in two runs");
        const __m128 half = _mm_set1_ps(0.5f), mix = _mm_set1_ps((float)d);
        for (float* run : {stored + slot_ctx4, stored + slot_direct7}) {
            const __m128 values = _mm_loadu_ps(run);
            _mm_storeu_ps(run, _mm_blendv_ps(values, mix, _mm_cmpeq_ps(values, half)));
        }
        if (stored[slot_ctx0] == 0.5f) stored[slot_ctx0] = (float)d;
    }

    // 6. Blend: two parts DMC mix to one part counter, or the reverse when the
    // counter is decided and the mix is not.
    const ext limit = (ext)0.445f;
    ext x = d;
    if (std::fabs(d - (ext)0.5) <= limit)
        x = stored[slot_ctx0] != 0.5f ? stored[slot_ctx0] : stored[slot_direct11] != 0.5f ? stored[slot_direct11] : stored[slot_direct7];
    const ext s = std::fabs(x - (ext)0.5) <= limit ? x + (d + d) : (x + x) + d;
    stored[slot_blend] = (float)(s / 3);

    // 7. PPM pick: the counter with a strictly best score, else the blend.
    float ppm_pick = stored[slot_blend];
    const float s0 = score[slot_ctx0], s17 = score[slot_direct17], s11 = score[slot_direct11], s7 = score[slot_direct7];
    int pick = -1;
    if (s0 > s17 && s0 > s11 && s0 > s7) pick = slot_ctx0;
    else if (s17 > s0 && s17 > s11 && s17 > s7) pick = slot_direct17;
    else if (s11 > s0 && s11 > s17 && s11 > s7) pick = slot_direct11;
    else if (s7 > s0 && s7 > s17 && s7 > s11) pick = slot_direct7;
    if (pick >= 0) {
        ppm_pick = stored[pick];
        mixer.scores[slot_best_score] = score[pick];
    }

    // 8. MATCH blend, while the symbol still follows the predicted byte.
    ext b = ppm_pick;
    if (byte_hit == 1) {
        b = score[slot_match_mix] > score[slot_best_score] ? ((ext)ppm_pick + 2 * (ext)match_term) / 3
                                                           : (2 * (ext)ppm_pick + (ext)match_term) / 3;
    }
    stored[slot_match_mix] = (float)b;
    if (byte_hit == 1 && bit_pos == 7) {
        b = b >= (ext)0.5 ? (ext)1.0f : (ext)0.000001f;
        stored[slot_match_mix] = (float)b;
    }

    // 9. The two mixes: Σ p·w / Σ w, both sums left to right (a product of two floats
    // is exact in extended precision). They share their leading terms, so the partial
    // sums are formed once; the weights of ctx3 and ctx4 enter the denominators in
    // the other order.
    const auto product = [](float p, float w) { return (ext)p * (ext)w; };
    const bool y_is_ctx0 = score[slot_ctx1] <= score[slot_ctx0];
    const float p_y = y_is_ctx0 ? stored[slot_ctx0] : stored[slot_ctx1];
    const float w_y = weight(y_is_ctx0 ? slot_ctx0 : slot_ctx1);
    const float w_blend = weight(slot_blend), w_dmc = weight(slot_dmc_mix);
    const float p17 = stored[slot_direct17], w17 = weight(slot_direct17);
    const float p11 = stored[slot_direct11], w11 = weight(slot_direct11);
    const float p7 = stored[slot_direct7], w7 = weight(slot_direct7);
    const float p2 = stored[slot_ctx2], w2 = weight(slot_ctx2);
    const float p4 = stored[slot_ctx4], w4 = weight(slot_ctx4);
    const float p3 = stored[slot_ctx3], w3 = weight(slot_ctx3);
    const ext head_num = product(stored[slot_blend], w_blend) + d * (ext)w_dmc;
    const ext head_den = (ext)w_blend + (ext)w_dmc;
    // The blend and D, then one ctx term (Y, or ctx1 in the six-term mix) and the
    // three direct tables.
    const auto with_directs = [&](float p, float w, ext& num, ext& den) {
        num = head_num + product(p, w);
        num += product(p17, w17);
        num += product(p11, w11);
        num += product(p7, w7);
        den = head_den + (ext)w;
        den += (ext)w17;
        den += (ext)w11;
        den += (ext)w7;
    };
    // The last three terms, ctx2, ctx4 and ctx3.
    const auto finish = [&](ext num, ext den) {
        num += product(p2, w2);
        num += product(p4, w4);
        num += product(p3, w3);
        den += (ext)w2;
        den += (ext)w3;
        den += (ext)w4;
        return average(num, den);
    };
    ext num9, den9;
    with_directs(p_y, w_y, num9, den9);
    const ext mix2 = finish(num9, den9);
    ext mix1 = mix2;  // nine terms when the symbol left the predicted byte
    if (TextRank >= 113) {
        ext num6, den6;
        with_directs(stored[slot_ctx1], weight(slot_ctx1), num6, den6);
        mix1 = average(num6, den6);
    } else if (byte_hit == 1) {
        const float w_match = weight(slot_match_mix);
        mix1 = finish(num9 + b * (ext)w_match, den9 + (ext)w_match);
    }
    mixer.mix_column = (int32_t)(31 * mix1);
    mixer.mix_column2 = (int32_t)(31 * mix2);

    // 10. Secondary rows: the bit position and the MATCH flags, with the symbol
    // number modulo 2, 3, 4 or the quantised ctx0 probability.
    const int32_t c0 = bit_pos + 8 * (byte_hit + 2 * prev_byte_hit);
    const int32_t q = (int32_t)(32 * (ext)stored[slot_ctx0]);
    mixer.secondary_rows[1] = c0;
    mixer.secondary_rows[2] = 32 + 32 * (int32_t)(symbol_count % 2) + c0;
    mixer.secondary_rows[3] = 96 + 32 * (int32_t)(symbol_count % 3) + c0;
    mixer.secondary_rows[4] = 192 + 32 * (int32_t)(symbol_count % 4) + c0;
    mixer.secondary_rows[5] = 320 + 32 * q + c0;

    // 11. and 12. Secondary estimates; the best-scoring family (ties to the later)
    // gives final_p0.
    ext estimates[6];
    for (int f = 1; f <= 5; ++f) {
        estimates[f] = estimate(mixer.secondary[mixer.secondary_rows[f] * secondary_columns + mixer.mix_column]);
        stored[7 - f] = (float)estimates[f];
    }
    int choice = 1;
    float best = score[slot_secondary1];
    for (int f = 2; f <= 5; ++f) {
        if (score[7 - f] >= best) {
            choice = f;
            best = score[7 - f];
        }
    }
    mixer.secondary_choice = choice;
    mixer.scores[slot_best_score] = best;
    ext p = estimates[choice];
    if (p == (ext)0.5) p = stored[slot_blend];
    if (all_likely == 1) {
        final_p0 = (float)p;
    } else {
        // After a mispredicted bit, the rest of the symbol is pulled toward one half.
        const float pull = (float)((ext)(8 - bit_pos) * (ext)0.001);
        final_p0 = (float)(p >= (ext)0.5 ? p - (ext)pull : p + (ext)pull);
    }
}
