// Score accounting and the selection statistics.
//
// A model's score is the sum of the probabilities it gave to the bits that
// occurred, halved every 10 symbols: how well it predicted roughly the last 80 to
// 160 bits. The secondary estimators and the DMC mix map count the coded bit in the
// cells the final probability used for it.
#include "mixer/mixer.h"
#include "platform/simd.h"

#if TARVIK_SSE
#include <emmintrin.h>
#endif

// update_scores: every score gains its model's probability of the bit that occurred.
// After a 0 bit, the ctx4 slot gains ctx3's probability.
//
// The model forms each new score in extended precision and stores it as a float.
// The SSE forms below give the same floats, four or two scores at a time:
// - after a 0 bit the new score is one sum of two floats; rounding the exact sum to
//   64 bits and then to 24 gives the correctly rounded float sum (64 bits are at
//   least 2 x 24 + 2), which is what addps returns;
// - after a 1 bit it is (1 - p) + s. When every p and s is 0 or at least 2^-22
//   (and s < 256), 1 - p and the sum are multiples of 2^-45 below 2^9, so both are
//   exact in 53 bits: computed in double and rounded once to float they give the
//   model's float. Other values (rare: a model's probability between 0 and 2^-22)
//   take the extended form.
// The slot of best_score, which is not a score, gains exactly 0 in both forms.
// The scalar form performs the same test and the same float and double operations,
// score by score.
static void update_scores_extended(MixerState& mixer, int bit) {
    for (int k = 0; k < score_slots; ++k) {
        if (k == slot_best_score) continue;
        ext p = mixer.stored[k];
        if (bit == 0 && k == slot_ctx4) p = mixer.stored[slot_ctx3];
        mixer.scores[k] = (float)((bit ? 1 - p : p) + (ext)mixer.scores[k]);
    }
}

static void update_scores(MixerState& mixer, int bit) {
    alignas(16) float p[score_slots];
    for (int k = 0; k < score_slots; ++k) p[k] = mixer.stored[k];
    if (bit == 0) p[slot_ctx4] = mixer.stored[slot_ctx3];
    float* const score = mixer.scores;
#if TARVIK_SSE
    if (bit == 0) {
        p[slot_best_score] = 0.0f;
        for (int k = 0; k < score_slots; k += 4)
            _mm_storeu_ps(score + k, _mm_add_ps(_mm_loadu_ps(score + k), _mm_load_ps(p + k)));
        return;
    }
    p[slot_best_score] = 1.0f;
    const __m128 smallest = _mm_set1_ps(0x1p-22f), zero = _mm_setzero_ps();
    const auto usable = [&](__m128 x) { return _mm_or_ps(_mm_cmpge_ps(x, smallest), _mm_cmpeq_ps(x, zero)); };
    __m128 in_range = _mm_cmplt_ps(_mm_loadu_ps(score), _mm_set1_ps(256.0f));
    for (int k = 0; k < score_slots; k += 4) {
        const __m128 s4 = _mm_loadu_ps(score + k);
        in_range = _mm_and_ps(in_range, _mm_and_ps(_mm_and_ps(usable(_mm_load_ps(p + k)), usable(s4)),
                                                   _mm_cmplt_ps(s4, _mm_set1_ps(256.0f))));
    }
    if (_mm_movemask_ps(in_range) != 0xF) {
        update_scores_extended(mixer, bit);
        return;
    }
    const __m128d one = _mm_set1_pd(1.0);
    for (int k = 0; k < score_slots; k += 4) {
        const __m128 s4 = _mm_loadu_ps(score + k), p4 = _mm_load_ps(p + k);
        const __m128d low = _mm_add_pd(_mm_sub_pd(one, _mm_cvtps_pd(p4)), _mm_cvtps_pd(s4));
        const __m128d high = _mm_add_pd(_mm_sub_pd(one, _mm_cvtps_pd(_mm_movehl_ps(p4, p4))),
                                        _mm_cvtps_pd(_mm_movehl_ps(s4, s4)));
        _mm_storeu_ps(score + k, _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high)));
    }
#else
    if (bit == 0) {
        p[slot_best_score] = 0.0f;
        for (int k = 0; k < score_slots; ++k) score[k] = score[k] + p[k];
        return;
    }
    p[slot_best_score] = 1.0f;
    const auto usable = [](float x) { return x >= 0x1p-22f || x == 0.0f; };
    for (int k = 0; k < score_slots; ++k) {
        if (!(usable(p[k]) && usable(score[k]) && score[k] < 256.0f)) {
            update_scores_extended(mixer, bit);
            return;
        }
    }
    for (int k = 0; k < score_slots; ++k) score[k] = (float)((1.0 - (double)p[k]) + (double)score[k]);
#endif
}

// The count of a cell that the coded bit counts: count0 for a 0, count1 for a 1.
static inline uint32_t CountPair::*coded_count(int bit) { return bit ? &CountPair::count1 : &CountPair::count0; }

void update_scores_and_count(MixerState& mixer, int bit) {
    update_scores(mixer, bit);
    // The five cells used, the DMC mix map cell, and a second count for the chosen
    // family at the column of the second mix.
    uint32_t CountPair::*const coded = coded_count(bit);
    CountPair* const secondary = mixer.secondary;
    for (int f = 1; f <= 5; ++f) ++(secondary[mixer.secondary_cells[f]].*coded);
    ++(mixer.dmc_mix_map[mixer.dmc_bucket].*coded);
    ++(secondary[mixer.second_cell].*coded);
}

void stored_pair_probabilities(const MixerState& mixer, float p_pair[8]) {
    const float* s = mixer.stored;
    p_pair[0] = s[slot_ctx0], p_pair[1] = s[slot_ctx1], p_pair[2] = s[slot_ctx2], p_pair[3] = s[slot_ctx3];
    p_pair[4] = s[slot_ctx4], p_pair[5] = s[slot_direct17], p_pair[6] = s[slot_direct11], p_pair[7] = s[slot_direct7];
}

// A cell whose coded-bit count passed `limit` keeps half of each count, plus one.
// (Rare for the secondary cells, every few hundred bits for a map cell: a branch
// that is almost always predicted.)
static inline void halve_cell(CountPair& cell, uint32_t CountPair::*coded, uint32_t limit) {
    if (cell.*coded > limit) {
        cell.count0 = (cell.count0 >> 1) + 1;
        cell.count1 = (cell.count1 >> 1) + 1;
    }
}

void halve_secondary(MixerState& mixer, int bit) {
    uint32_t CountPair::*const coded = coded_count(bit);
    for (int f = 1; f <= 5; ++f) halve_cell(mixer.secondary[mixer.secondary_cells[f]], coded, 256000);
    halve_cell(mixer.dmc_mix_map[mixer.dmc_bucket], coded, 500);
}

void halve_scores(MixerState& mixer, uint32_t symbol_count) {
    if (symbol_count % 10 != 0) return;
    for (int k = 0; k < score_slots; ++k)
        if (k != slot_best_score) mixer.scores[k] = (float)((ext)mixer.scores[k] * (ext)0.5);
}
