// Score accounting and the selection statistics.
//
// A model's score is the sum of the probabilities it gave to the bits that
// occurred, halved every 10 symbols: how well it predicted roughly the last 80 to
// 160 bits. The secondary estimators and the DMC mix map count the coded bit in the
// cells the final probability used for it.
#include "mixer/mixer.h"
#include "platform/simd.h"

#include <cstddef>
#include <cstring>

#if TARVIK_SSE
#include <smmintrin.h>
#endif

// update_scores: every score gains its model's probability of the bit that occurred.
// After a 0 bit, the ctx4 slot gains ctx3's probability.
//
// The model forms each new score in extended precision and stores it as a float.
// The SSE forms below give the same floats, four or two scores at a time:
// - after a 0 bit the new score is one sum of two floats; rounding the exact sum to
//   64 bits and then to 24 gives the correctly rounded float sum (64 bits are at
//   least 2 x 24 + 2), which is what addps returns;
// - after a 1 bit it is (1 - p) + s. When every p and s is +0 or lies in
//   [2^-22, 255), each is a multiple of 2^-45 (a float of at least 2^-22 is), and so
//   are 1 - p and the sum, both of magnitude below 2^8: exact in 53 bits. Computed
//   in double and rounded once to float they give the model's float. Other values
//   (rare: a model's probability between 0 and 2^-22) take the extended form. The
//   test reads the floats' bit patterns as unsigned integers, whose order is that of
//   the non-negative floats: x is +0 or at least 2^-22 when bits(x) - 1 (wrapping)
//   is at least bits(2^-22) - 1, and x is below 255 (so neither negative nor NaN)
//   when bits(x) < bits(255).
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

// The bit patterns of 2^-22 and 255 as floats.
constexpr uint32_t small_bits = 0x34800000u, top_bits = 0x437F0000u;

static void update_scores(MixerState& mixer, int bit) {
    const float* const stored = mixer.stored;
    float* const score = mixer.scores;
#if TARVIK_SSE
    // The probabilities of slots 0..23, four at a time: after a 0 bit the ctx4 slot
    // (lane 3 of the second four) takes ctx3's, and the best_score slot (lane 2 of
    // the third) gains 0 after either bit.
    static_assert(slot_ctx4 == 7 && slot_ctx3 == 8 && slot_best_score == 10, "the lanes of the exceptions");
    __m128 p[6];
#pragma GCC unroll 6
    for (int k = 0; k < 6; ++k) p[k] = _mm_loadu_ps(stored + 4 * k);
    if (bit == 0) {
        p[1] = _mm_insert_ps(p[1], p[2], 0x30);  // lane 0 of p[2] into lane 3
        p[2] = _mm_insert_ps(p[2], p[2], 0x04);  // lane 2 zeroed
#pragma GCC unroll 6
        for (int k = 0; k < 6; ++k) _mm_storeu_ps(score + 4 * k, _mm_add_ps(_mm_loadu_ps(score + 4 * k), p[k]));
        return;
    }
    p[2] = _mm_blend_ps(p[2], _mm_set1_ps(1.0f), 0x4);  // lane 2: 1 - p = 0
    __m128 s[6];
#pragma GCC unroll 6
    for (int k = 0; k < 6; ++k) s[k] = _mm_loadu_ps(score + 4 * k);
    const __m128i one_bit = _mm_set1_epi32(1);
    __m128i least = _mm_set1_epi32(-1), most = _mm_setzero_si128();
#pragma GCC unroll 6
    for (int k = 0; k < 6; ++k) {
        const __m128i p_bits = _mm_castps_si128(p[k]), s_bits = _mm_castps_si128(s[k]);
        least = _mm_min_epu32(least, _mm_min_epu32(_mm_sub_epi32(p_bits, one_bit), _mm_sub_epi32(s_bits, one_bit)));
        most = _mm_max_epu32(most, _mm_max_epu32(p_bits, s_bits));
    }
    const __m128i in_range = _mm_and_si128(_mm_cmpeq_epi32(_mm_max_epu32(least, _mm_set1_epi32(small_bits - 1)), least),
                                           _mm_cmpeq_epi32(_mm_min_epu32(most, _mm_set1_epi32(top_bits - 1)), most));
    if (_mm_movemask_ps(_mm_castsi128_ps(in_range)) != 0xF) {
        update_scores_extended(mixer, bit);
        return;
    }
    const __m128d one = _mm_set1_pd(1.0);
#pragma GCC unroll 6
    for (int k = 0; k < 6; ++k) {
        const __m128d low = _mm_add_pd(_mm_sub_pd(one, _mm_cvtps_pd(p[k])), _mm_cvtps_pd(s[k]));
        const __m128d high = _mm_add_pd(_mm_sub_pd(one, _mm_cvtps_pd(_mm_movehl_ps(p[k], p[k]))),
                                        _mm_cvtps_pd(_mm_movehl_ps(s[k], s[k])));
        _mm_storeu_ps(score + 4 * k, _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high)));
    }
#else
    float p[score_slots];
    for (int k = 0; k < score_slots; ++k) p[k] = stored[k];
    if (bit == 0) {
        p[slot_ctx4] = stored[slot_ctx3];
        p[slot_best_score] = 0.0f;
        for (int k = 0; k < score_slots; ++k) score[k] = score[k] + p[k];
        return;
    }
    p[slot_best_score] = 1.0f;
    const auto usable = [](float x) {
        uint32_t bits;
        std::memcpy(&bits, &x, sizeof bits);
        return bits - 1 >= small_bits - 1 && bits < top_bits;
    };
    for (int k = 0; k < score_slots; ++k) {
        if (!(usable(p[k]) && usable(score[k]))) {
            update_scores_extended(mixer, bit);
            return;
        }
    }
    for (int k = 0; k < score_slots; ++k) score[k] = (float)((1.0 - (double)p[k]) + (double)score[k]);
#endif
}

// The counts of a table of cells that the coded bit counts (count0 for a 0, count1
// for a 1): entry i's lies sizeof(CountPair) x i bytes after the first.
static inline char* coded_counts(CountPair* cells, int bit) {
    return reinterpret_cast<char*>(cells) + (bit ? offsetof(CountPair, count1) : offsetof(CountPair, count0));
}
static inline uint32_t& coded_count(char* counts, int32_t i) {
    return *reinterpret_cast<uint32_t*>(counts + (ptrdiff_t)i * (ptrdiff_t)sizeof(CountPair));
}

void update_scores_and_count(MixerState& mixer, int bit) {
    update_scores(mixer, bit);
    // The five cells used, the DMC mix map cell, and a second count for the chosen
    // family at the column of the second mix.
    char* const secondary = coded_counts(mixer.secondary, bit);
    const int32_t* const cells = mixer.secondary_cells;
    ++coded_count(secondary, cells[1]), ++coded_count(secondary, cells[2]), ++coded_count(secondary, cells[3]);
    ++coded_count(secondary, cells[4]), ++coded_count(secondary, cells[5]);
    ++coded_count(coded_counts(mixer.dmc_mix_map, bit), mixer.dmc_bucket);
    ++coded_count(secondary, mixer.second_cell);
}

void stored_pair_probabilities(const MixerState& mixer, float p_pair[8]) {
    const float* s = mixer.stored;
    p_pair[0] = s[slot_ctx0], p_pair[1] = s[slot_ctx1], p_pair[2] = s[slot_ctx2], p_pair[3] = s[slot_ctx3];
    p_pair[4] = s[slot_ctx4], p_pair[5] = s[slot_direct17], p_pair[6] = s[slot_direct11], p_pair[7] = s[slot_direct7];
}

// A cell whose coded-bit count passed `limit` keeps half of each count, plus one.
// (Rare for the secondary cells, every few hundred bits for a map cell: a branch
// that is almost always predicted.)
static inline void halve_cell(CountPair* cells, char* counts, int32_t i, uint32_t limit) {
    if (coded_count(counts, i) > limit) {
        CountPair& cell = cells[i];
        cell.count0 = (cell.count0 >> 1) + 1;
        cell.count1 = (cell.count1 >> 1) + 1;
    }
}

void halve_secondary(MixerState& mixer, int bit) {
    CountPair* const secondary = mixer.secondary;
    char* const counts = coded_counts(secondary, bit);
    const int32_t* const cells = mixer.secondary_cells;
    halve_cell(secondary, counts, cells[1], 256000), halve_cell(secondary, counts, cells[2], 256000);
    halve_cell(secondary, counts, cells[3], 256000), halve_cell(secondary, counts, cells[4], 256000);
    halve_cell(secondary, counts, cells[5], 256000);
    halve_cell(mixer.dmc_mix_map, coded_counts(mixer.dmc_mix_map, bit), mixer.dmc_bucket, 500);
}

void halve_scores(MixerState& mixer, uint32_t symbol_count) {
    if (symbol_count % 10 != 0) return;
    for (int k = 0; k < score_slots; ++k)
        if (k != slot_best_score) mixer.scores[k] = (float)((ext)mixer.scores[k] * (ext)0.5);
}
