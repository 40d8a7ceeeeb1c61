// The final probability: a fixed cascade steered by the models' scores.
//
// The DMC graphs are mixed by score weight (score^17, so the best recent graph
// dominates), the mix is blended two to one with a decided counter, the best
// counter and the MATCH opinion are blended, two score-weighted mixes of all of it
// are quantised to 32 columns, and five secondary estimators (count pairs selected by
// a context row and the column) each give an estimate; the one of the family with
// the best score is final_p0.
#include "mixer/mixer.h"
#include "platform/simd.h"

#if TARVIK_SSE
#include <smmintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <type_traits>


// The two MATCH variants depend only on the predicted bit and the bit position, so
// they are formed once, as the model forms them: 1 - k/70 and 1 - k/14 for a
// predicted 0, k/70 + 0.000001 and k/14 + 0.000001 for a predicted 1 (float
// constants, extended arithmetic, stored as floats).
struct MatchVariants {
    float gentle, steep;
};
struct MatchVariantTable {
    MatchVariants v[2][8];
};

static MatchVariantTable build_match_variants() {
    MatchVariantTable table;
    const float one = 1.0f, tiny = 0.000001f, gentle_step = 1.0f / 70, steep_step = 1.0f / 14;
    for (int k = 0; k < 8; ++k) {
        const ext position = k;
        table.v[0][k] = {(float)((ext)one - position * (ext)gentle_step), (float)((ext)one - position * (ext)steep_step)};
        table.v[1][k] = {(float)(position * (ext)gentle_step + (ext)tiny), (float)(position * (ext)steep_step + (ext)tiny)};
    }
    return table;
}

static const MatchVariantTable match_variants = build_match_variants();

// score_weight[i]: the double power i^17 rounded to a float, formed without the
// machine's pow: i^17 as an exact integer, rounded once to the nearest float, ties
// to even. A double power rounded to float gives the same whenever its relative
// error is below 2^-35 (a good pow's is below 2^-52), since no i^17 of more than 24
// bits lies within 2^-34.7 of itself of a midpoint between two floats (the closest
// is i = 83). The tests pin every entry. From i = 185 on, i^17 is at least 2^128,
// above every float, and the weight is infinite.
static constexpr float power17_to_float(uint32_t i) {
    using u128 = unsigned __int128;
    u128 n = 1;
    for (int k = 0; k < 16; ++k) n *= i;  // i^16 < 2^123
    if (i != 0 && n > ~(u128)0 / i) return std::numeric_limits<float>::infinity();
    n *= i;
    int bits = 0;
    for (u128 v = n; v != 0; v >>= 1) ++bits;
    if (bits <= 24) return (float)(uint32_t)n;  // exact
    int shift = bits - 24;
    uint32_t mantissa = (uint32_t)(n >> shift);
    const u128 rest = n & (((u128)1 << shift) - 1), half = (u128)1 << (shift - 1);
    if (rest > half || (rest == half && (mantissa & 1) != 0)) ++mantissa;
    if (mantissa == 1u << 24) mantissa >>= 1, ++shift;
    if (shift + 24 > 128) return std::numeric_limits<float>::infinity();
    float value = (float)mantissa;  // below 2^24: exact, and so is every doubling below 2^128
    for (int k = 0; k < shift; ++k) value *= 2.0f;
    return value;
}

struct ScoreWeightTable {
    float w[200];
};

static constexpr ScoreWeightTable build_score_weights() {
    ScoreWeightTable table{};
    for (uint32_t i = 0; i < 200; ++i) table.w[i] = power17_to_float(i);
    return table;
}

static constexpr ScoreWeightTable score_weights = build_score_weights();

void init_mixer(MixerState& mixer) {
    for (float& score : mixer.scores) score = 1.0f;
    for (int i = 0; i < 200; ++i) mixer.score_weight[i] = score_weights.w[i];
    for (CountPair& cell : mixer.dmc_mix_map) cell = {1, 1};
    for (CountPair& cell : mixer.secondary) cell = {1, 1};
}

// The weight of a score: score_weight[trunc(score)]. ScoreIndex holds trunc of every
// score at the start of a call (the SSE form converts four at a time, as cvttss2si
// would one by one); the scores the weights read do not change during the call.
struct ScoreIndex {
    alignas(16) int32_t whole[score_slots];
};

static inline void index_scores(const float* score, ScoreIndex& index) {
#if TARVIK_SSE
    const auto four = [&](int k) { _mm_store_si128((__m128i*)(index.whole + k), _mm_cvttps_epi32(_mm_loadu_ps(score + k))); };
    four(0), four(4), four(8), four(12), four(16), four(20);
#else
    for (int k = 0; k < score_slots; ++k) index.whole[k] = (int32_t)score[k];
#endif
}

static inline float weight(const MixerState& mixer, const ScoreIndex& index, int slot) {
    return mixer.score_weight[index.whole[slot]];
}

// halvings[m][j]: in the DMC mix, weight j (hit or guess, slow, fast, main) is halved
// once for every other graph among those that lead (the bits of m, in the same order).
struct DmcHalvings {
    alignas(16) float h[16][4];
};

static constexpr DmcHalvings build_dmc_halvings() {
    DmcHalvings table{};
    for (int m = 0; m < 16; ++m) {
        const int leaders = (m & 1) + (m >> 1 & 1) + (m >> 2 & 1) + (m >> 3 & 1);
        for (int j = 0; j < 4; ++j) {
            float scale = 1.0f;
            for (int k = leaders - (m >> j & 1); k > 0; --k) scale *= 0.5f;
            table.h[m][j] = scale;
        }
    }
    return table;
}

static constexpr DmcHalvings dmc_halvings = build_dmc_halvings();
// A cell's quotient count0 / (count0 + count1), in extended precision as the model
// forms it, or in double (Real) where the caller proves that gives the same.
template <typename Real = ext>
static inline Real estimate(const CountPair& cell) { return (Real)cell.count0 / (Real)(uint32_t)(cell.count0 + cell.count1); }
// A weighted average whose weights sum to 0 is one half.
template <typename Real>
static inline Real average(Real numerator, Real denominator) { return denominator == 0 ? (Real)0.5 : numerator / denominator; }
static inline double magnitude(double x) { return std::fabs(x); }
static inline ext magnitude(ext x) { return ext_abs(x); }

// The five secondary estimates as the model stores them: (float)(count0 / (count0 +
// count1)) with the quotient formed in extended precision, into the slots 7 - f of
// families f = 1..5. While every count and sum is below 2^24 (a cell read for a bit
// is halved once its coded count passes 256,000; only a cell that for millions of
// bits is counted as the second mix's cell alone could grow further), the counts are
// exact floats, and a quotient rounded to 64 bits and then to 24 is the correctly
// rounded float quotient (64 >= 2 x 24 + 2), which divps returns. Otherwise the
// extended form runs, and the result is false. The scalar form makes the same test
// and the same correctly rounded float divisions.
static bool store_secondary_estimates(const CountPair* secondary, const int32_t cell[6], float* stored) {
    const auto cells = [&](int f) { return &secondary[cell[f]]; };
#if TARVIK_SSE
    const __m128i count0 = _mm_setr_epi32((int)cells(4)->count0, (int)cells(3)->count0, (int)cells(2)->count0, (int)cells(1)->count0);
    const __m128i count1 = _mm_setr_epi32((int)cells(4)->count1, (int)cells(3)->count1, (int)cells(2)->count1, (int)cells(1)->count1);
    const __m128i sum = _mm_add_epi32(count0, count1);
    const uint32_t sum5 = cells(5)->count0 + cells(5)->count1;
    const __m128i all = _mm_or_si128(_mm_or_si128(count0, count1), _mm_or_si128(sum, _mm_cvtsi32_si128((int)(sum5 | cells(5)->count0 | cells(5)->count1))));
    if (!_mm_testz_si128(all, _mm_set1_epi32(~0xFFFFFF))) {
        for (int f = 1; f <= 5; ++f) stored[7 - f] = (float)estimate(*cells(f));
        return false;
    }
    static_assert(slot_secondary1 == slot_secondary5 + 4, "families 4, 3, 2, 1 lie in four slots from slot 3");
    _mm_storeu_ps(stored + slot_secondary5 + 1, _mm_div_ps(_mm_cvtepi32_ps(count0), _mm_cvtepi32_ps(sum)));
    stored[slot_secondary5] = (float)cells(5)->count0 / (float)sum5;
    return true;
#else
    uint32_t all = 0;
    for (int f = 1; f <= 5; ++f) all |= cells(f)->count0 | cells(f)->count1 | (cells(f)->count0 + cells(f)->count1);
    if ((all & ~(uint32_t)0xFFFFFF) != 0) {
        for (int f = 1; f <= 5; ++f) stored[7 - f] = (float)estimate(*cells(f));
        return false;
    }
    for (int f = 1; f <= 5; ++f)
        stored[7 - f] = (float)cells(f)->count0 / (float)(uint32_t)(cells(f)->count0 + cells(f)->count1);
    return true;
#endif
}

// The model's mixes: Σ p·w / Σ w, both sums left to right in extended precision (a
// product of two floats is exact there). The second mix has nine terms: the blend,
// D, Y, the three direct tables, ctx2, ctx4, ctx3; the first has the same nine, or
// those with the MATCH blend B after the direct tables, or six (the blend, D, ctx1
// and the direct tables). The weights of ctx3 and ctx4 enter the denominators in
// the other order.
void mix_columns_extended(const MixTerms& t, int32_t& column1, int32_t& column2) {
    const auto product = [](float p, float w) { return (ext)p * (ext)w; };
    const ext head_num = product(t.p_blend, t.w_blend) + t.d * (ext)t.w_dmc;
    const ext head_den = (ext)t.w_blend + (ext)t.w_dmc;
    // The blend and D, then one ctx term (Y, or ctx1 in the six-term mix) and the
    // three direct tables.
    const auto with_directs = [&](float p, float w, ext& num, ext& den) {
        num = head_num + product(p, w);
        num += product(t.p17, t.w17);
        num += product(t.p11, t.w11);
        num += product(t.p7, t.w7);
        den = head_den + (ext)w;
        den += (ext)t.w17;
        den += (ext)t.w11;
        den += (ext)t.w7;
    };
    // The last three terms, ctx2, ctx4 and ctx3.
    const auto finish = [&](ext num, ext den) {
        num += product(t.p2, t.w2);
        num += product(t.p4, t.w4);
        num += product(t.p3, t.w3);
        den += (ext)t.w2;
        den += (ext)t.w3;
        den += (ext)t.w4;
        return average(num, den);
    };
    ext num9, den9;
    with_directs(t.p_y, t.w_y, num9, den9);
    const ext mix2 = finish(num9, den9);
    ext mix1 = mix2;
    if (t.first_mix == first_mix_six) {
        ext num6, den6;
        with_directs(t.p1, t.w1, num6, den6);
        mix1 = average(num6, den6);
    } else if (t.first_mix == first_mix_with_match) {
        mix1 = finish(num9 + t.b * (ext)t.w_match, den9 + (ext)t.w_match);
    }
    column1 = (int32_t)(31 * mix1);
    column2 = (int32_t)(31 * mix2);
}

// The column of a mix formed in double precision, or -1 when it might differ from
// the model's. Every term is at least 0; the products of two floats are exact, D
// is within 7.01 u of the model's D (u = 2^-53; formed in double, see
// mix_and_blend, or rounded once from the model's) and B within 2.01 u, and the
// product with the weight adds one rounding, so every term is within 8.02 u of the
// model's term; a sum of at most ten such terms in any order is then within 18 u of
// the model's exact sum, the quotient within 28 u, and 31 x the mix within
// 31 x 29 u < 2^-43 of the exact value of the model's terms, which the model's form
// (2^-64 per rounding) meets as closely. So when the double value lies at least
// 2^-40 from every integer, both truncate to the same column. A zero
// denominator means every weight is 0, in both forms (the average is then one half);
// an infinite or undefined value takes the model's form.
static inline int32_t column_of(double num, double den) {
    if (den == 0) return 15;
    if (!(num < HUGE_VAL && den < HUGE_VAL)) return -1;
    const double t = 31 * (num / den);
    const double whole = std::floor(t);
    if (t - whole < 0x1p-40 || whole + 1 - t < 0x1p-40) return -1;
    return (int32_t)whole;
}

#if TARVIK_SSE
// The same double sums, two lanes [numerator, denominator] at a time, and both
// columns from one packed division: the terms of every mix in two fours, the
// blend and the direct tables (`head`), and the rest of the nine-term mix (`rest`:
// ctx4, ctx3, ctx2, Y), with D, ctx1 for the six-term mix and B. The sums group
// the terms otherwise than the scalar form does, which the bound above allows.
// False when a column might differ from the model's (the caller then takes the
// extended form for both).
struct PackedTerms {
    __m128 p_head, w_head, p_rest, w_rest;
    double d;
    float w_dmc, p1, w1;
    double b;
    float w_match;
    FirstMix first_mix;
};

static inline bool packed_columns(const PackedTerms& t, int32_t& column1, int32_t& column2) {
    const auto four = [](__m128 p, __m128 w) {  // [sum of p x w, sum of w] of four terms
        const __m128d p_low = _mm_cvtps_pd(p), p_high = _mm_cvtps_pd(_mm_movehl_ps(p, p));
        const __m128d w_low = _mm_cvtps_pd(w), w_high = _mm_cvtps_pd(_mm_movehl_ps(w, w));
        return _mm_hadd_pd(_mm_add_pd(_mm_mul_pd(p_low, w_low), _mm_mul_pd(p_high, w_high)), _mm_add_pd(w_low, w_high));
    };
    const auto one_term = [](double p, float w) { return _mm_mul_pd(_mm_setr_pd(p, 1.0), _mm_set1_pd((double)w)); };
    const __m128d head = _mm_add_pd(four(t.p_head, t.w_head), one_term(t.d, t.w_dmc));
    const __m128d nine = _mm_add_pd(head, four(t.p_rest, t.w_rest));
    __m128d first = nine;
    if (t.first_mix == first_mix_six) first = _mm_add_pd(head, one_term(t.p1, t.w1));
    else if (t.first_mix == first_mix_with_match) first = _mm_add_pd(nine, one_term(t.b, t.w_match));
    // As column_of, lane by lane: a zero denominator gives 15; an infinite or
    // undefined sum, or 31 x the mix within 2^-40 of an integer, the extended form.
    const __m128d num = _mm_unpacklo_pd(first, nine), den = _mm_unpackhi_pd(first, nine);
    const __m128d huge = _mm_set1_pd(HUGE_VAL), guard = _mm_set1_pd(0x1p-40);
    const __m128d mix31 = _mm_mul_pd(_mm_set1_pd(31.0), _mm_div_pd(num, den));
    const __m128d whole = _mm_floor_pd(mix31);
    const __m128d doubtful = _mm_or_pd(_mm_or_pd(_mm_cmpnlt_pd(num, huge), _mm_cmpnlt_pd(den, huge)),
                                       _mm_or_pd(_mm_cmplt_pd(_mm_sub_pd(mix31, whole), guard),
                                                 _mm_cmplt_pd(_mm_sub_pd(_mm_add_pd(whole, _mm_set1_pd(1.0)), mix31), guard)));
    const __m128d no_weight = _mm_cmpeq_pd(den, _mm_setzero_pd());
    if (_mm_movemask_pd(_mm_andnot_pd(no_weight, doubtful)) != 0) return false;
    const __m128i columns = _mm_cvttpd_epi32(whole);
    const int none = _mm_movemask_pd(no_weight);
    column1 = (none & 1) ? 15 : _mm_cvtsi128_si32(columns);
    column2 = (none & 2) ? 15 : _mm_extract_epi32(columns, 1);
    return true;
}

void mix_columns(const MixTerms& t, int32_t& column1, int32_t& column2) {
    const PackedTerms packed = {_mm_setr_ps(t.p7, t.p11, t.p17, t.p_blend), _mm_setr_ps(t.w7, t.w11, t.w17, t.w_blend),
                                _mm_setr_ps(t.p4, t.p3, t.p2, t.p_y),        _mm_setr_ps(t.w4, t.w3, t.w2, t.w_y),
                                (double)t.d, t.w_dmc, t.p1, t.w1, (double)t.b, t.w_match, t.first_mix};
    if (!packed_columns(packed, column1, column2)) mix_columns_extended(t, column1, column2);
}
#else
// The columns in double, or false when one might differ from the model's.
static bool columns_in_double(const MixTerms& t, int32_t& column1, int32_t& column2) {
    const auto product = [](float p, float w) { return (double)p * (double)w; };
    // The terms every mix shares (the blend, D and the direct tables), and those of
    // the nine-term mix beside them (Y, ctx2, ctx4, ctx3), each summed as a tree.
    const double head_num = (product(t.p_blend, t.w_blend) + (double)t.d * (double)t.w_dmc) +
                            (product(t.p17, t.w17) + (product(t.p11, t.w11) + product(t.p7, t.w7)));
    const double head_den = ((double)t.w_blend + (double)t.w_dmc) + ((double)t.w17 + ((double)t.w11 + (double)t.w7));
    const double nine_num = head_num + (product(t.p_y, t.w_y) + (product(t.p2, t.w2) + (product(t.p4, t.w4) + product(t.p3, t.w3))));
    const double nine_den = head_den + ((double)t.w_y + ((double)t.w2 + ((double)t.w4 + (double)t.w3)));
    column2 = column_of(nine_num, nine_den);
    column1 = column2;
    if (t.first_mix == first_mix_six)
        column1 = column_of(head_num + product(t.p1, t.w1), head_den + (double)t.w1);
    else if (t.first_mix == first_mix_with_match)
        column1 = column_of(nine_num + (double)t.b * (double)t.w_match, nine_den + (double)t.w_match);
    return column1 >= 0 && column2 >= 0;
}

void mix_columns(const MixTerms& t, int32_t& column1, int32_t& column2) {
    if (!columns_in_double(t, column1, column2)) mix_columns_extended(t, column1, column2);
}
#endif

// The terms of the two mixes as the model forms them.
static MixTerms model_terms(const MixerState& mixer, const ScoreIndex& index, ext d, ext b, bool y_is_ctx0,
                            FirstMix first_mix) {
    const float* const stored = mixer.stored;
    MixTerms terms;
    terms.p_blend = stored[slot_blend], terms.w_blend = weight(mixer, index, slot_blend);
    terms.d = d, terms.w_dmc = weight(mixer, index, slot_dmc_mix);
    terms.p_y = y_is_ctx0 ? stored[slot_ctx0] : stored[slot_ctx1];
    terms.w_y = weight(mixer, index, y_is_ctx0 ? slot_ctx0 : slot_ctx1);
    terms.p1 = stored[slot_ctx1], terms.w1 = weight(mixer, index, slot_ctx1);
    terms.p17 = stored[slot_direct17], terms.w17 = weight(mixer, index, slot_direct17);
    terms.p11 = stored[slot_direct11], terms.w11 = weight(mixer, index, slot_direct11);
    terms.p7 = stored[slot_direct7], terms.w7 = weight(mixer, index, slot_direct7);
    terms.p2 = stored[slot_ctx2], terms.w2 = weight(mixer, index, slot_ctx2);
    terms.p4 = stored[slot_ctx4], terms.w4 = weight(mixer, index, slot_ctx4);
    terms.p3 = stored[slot_ctx3], terms.w3 = weight(mixer, index, slot_ctx3);
    terms.b = b, terms.w_match = weight(mixer, index, slot_match_mix);
    terms.first_mix = first_mix;
    return terms;
}

// ---- Steps 4 to 8: the DMC mix D, the blend, the PPM pick and the MATCH blend B ----
//
// The model forms D, the blend and B in extended precision. They lie on the chain
// from a bit's scores to its final probability, so mix_and_blend forms them in
// double (Real = double) and returns false wherever a value it stores or returns
// might differ from the model's; the caller then runs it in extended precision
// (Real = ext), which is the model's form. Why the forms agree when the tests pass
// (u = 2^-53; the model's own roundings, 2^-64 each, are counted in):
// - D, the four products' sum over the four weights' sum: the products of two floats
//   are exact in both forms and every term is at least 0, so each sum adds at most
//   one rounding (u relative): both sums lie within 3 u of the exact ones and the
//   quotient within 7 u, the model's within 7 x 2^-64: the double D is within
//   7.01 u x D of the model's. (With TextRank >= 25, D is then the map cell's
//   quotient of two integers: within u / 2.) A weight sum of 0 means every weight
//   is 0, in both forms (one half); an infinite or undefined D fails the tests.
// - The map bucket trunc(63 D): 63 D within 63 x 8.02 u < 2^-43 of the model's, so
//   a double 63 D at least 2^-40 from every integer truncates as the model's does.
// - D stored as a float (its slot, the undecided counters): an ulp of v exceeds u x v,
//   so the double D is within 7.01 of its ulps of the model's: rounds_as_extended.
// - |D - 1/2| <= 0.445f: the two differences lie within 2^-49 of each other, so a
//   double one more than 2^-45 from the limit decides alike; the blend's second test
//   is the same one, or one of a float counter, exact in both forms.
// - The blend s / 3: s is x + 2D or 2x + D, terms at least 0, within 8.01 u x s of
//   the model's. The double form multiplies by the double nearest 1/3 instead of
//   dividing (on the chain from one bit to the next, a product takes a few cycles
//   where a quotient takes over a dozen): that constant is within u of 1/3 and the
//   product adds one rounding, so s / 3 is within 10.03 u: rounds_as_extended with
//   11 ulps.
// - B: (p + 2m) / 3 or (2p + m) / 3 of two floats, the sum one rounding, the third
//   and the product two more: within 3.01 u of the model's, 4 ulps; at the last bit,
//   B >= 1/2 decides alike when the double B lies more than 2^-48 from one half.
// What a run stores before a test fails is already the model's value, and a second
// run from the same inputs stores the same again (an undecided counter then holds D
// rather than one half, and the blend reads it the same either way).
// A third of v: the model divides by 3; the double form multiplies (see above).
static inline ext third(ext v) { return v / 3; }
static inline double third(double v) { return v * (1.0 / 3); }

template <typename Real>
static bool mix_and_blend(MixerState& mixer, const DmcMixTerms& terms, int32_t TextRank, int32_t byte_hit,
                          int bit_pos, float match_term, Real& d_out, Real& b_out) {
    constexpr bool in_double = std::is_same<Real, double>::value;
    float* const stored = mixer.stored;
    float* const score = mixer.scores;
    const double* const products = terms.products;
    const float* const weights = terms.weights;
    // 4. The DMC mix, in the model's order.
    Real d = average((Real)products[0] + ((Real)products[1] + ((Real)products[2] + (Real)products[3])),
                     (Real)weights[0] + ((Real)weights[1] + ((Real)weights[3] + (Real)weights[2])));
    const Real bucket = 63 * d;
    if constexpr (in_double) {
        const double whole = std::floor(bucket);
        if (!(bucket - whole >= 0x1p-40 && whole + 1 - bucket >= 0x1p-40)) return false;  // (and not a number)
    }
    mixer.dmc_bucket = (int32_t)bucket;
    if (TextRank >= 25) d = estimate<Real>(mixer.dmc_mix_map[mixer.dmc_bucket]);
    const Real limit = (Real)0.445f;
    if constexpr (in_double) {
        if (!rounds_as_extended(d, 8) || !(std::fabs(std::fabs(d - 0.5) - limit) > 0x1p-45)) return false;
    }
    const float d_float = (float)d;
    stored[slot_dmc_mix] = d_float;

    // 5. Undecided counters (exactly one half) take the DMC mix in text.
    // Each value is replaced on its own, so four are tested at a time: the slots of
    // ctx4, ctx3, ctx2 (with slot 10, whose stored value nothing reads) and of
    // direct7 .. ctx1, then ctx0.
    if (TextRank <= 23) {
        static_assert(slot_ctx2 == slot_ctx4 + 2 && slot_ctx1 == slot_direct7 + 3 && slot_ctx0 == slot_ctx1 + 1,
                      "the counter slots lie in two runs");
#if TARVIK_SSE
        const __m128 half = _mm_set1_ps(0.5f), mix = _mm_set1_ps(d_float);
        for (float* run : {stored + slot_ctx4, stored + slot_direct7}) {
            const __m128 values = _mm_loadu_ps(run);
            _mm_storeu_ps(run, _mm_blendv_ps(values, mix, _mm_cmpeq_ps(values, half)));
        }
#else
        for (float* run : {stored + slot_ctx4, stored + slot_direct7})
            for (int k = 0; k < 4; ++k)
                if (run[k] == 0.5f) run[k] = d_float;
#endif
        if (stored[slot_ctx0] == 0.5f) stored[slot_ctx0] = d_float;
    }

    // 6. Blend: two parts DMC mix to one part counter, or the reverse when the
    // counter is decided and the mix is not.
    Real x = d;
    if (magnitude(d - (Real)0.5) <= limit)
        x = stored[slot_ctx0] != 0.5f ? stored[slot_ctx0] : stored[slot_direct11] != 0.5f ? stored[slot_direct11] : stored[slot_direct7];
    const Real s = magnitude(x - (Real)0.5) <= limit ? x + (d + d) : (x + x) + d;
    const Real blend = third(s);
    if constexpr (in_double) {
        if (!rounds_as_extended(blend, 11)) return false;
    }
    stored[slot_blend] = (float)blend;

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
        score[slot_best_score] = score[pick];
    }

    // 8. MATCH blend, while the symbol still follows the predicted byte.
    Real b = ppm_pick;
    if (byte_hit == 1) {
        b = third(score[slot_match_mix] > score[slot_best_score] ? (Real)ppm_pick + 2 * (Real)match_term
                                                                 : 2 * (Real)ppm_pick + (Real)match_term);
        if constexpr (in_double) {
            if (!rounds_as_extended(b, 4) || (bit_pos == 7 && !(std::fabs(b - 0.5) > 0x1p-48))) return false;
        }
    }
    stored[slot_match_mix] = (float)b;
    if (byte_hit == 1 && bit_pos == 7) {
        b = b >= (Real)0.5 ? (Real)1.0f : (Real)0.000001f;
        stored[slot_match_mix] = (float)b;
    }
    d_out = d;
    b_out = b;
    return true;
}

bool mix_and_blend_in_double(MixerState& mixer, const DmcMixTerms& terms, int32_t TextRank, int32_t byte_hit,
                             int bit_pos, float match_term, double& d, double& b) {
    return mix_and_blend<double>(mixer, terms, TextRank, byte_hit, bit_pos, match_term, d, b);
}

void mix_and_blend_extended(MixerState& mixer, const DmcMixTerms& terms, int32_t TextRank, int32_t byte_hit,
                            int bit_pos, float match_term, ext& d, ext& b) {
    mix_and_blend<ext>(mixer, terms, TextRank, byte_hit, bit_pos, match_term, d, b);
}

// ---- The steps of predict_bit_mixed that have an SSE form ----

// The DMC graphs that lead: bit j set when graph j (hit, slow, fast, main) scores at
// least as well as each other one. A graph that scores at least as well as each
// other one scores the highest of the four.
static inline int leading_graphs(const float* score) {
    static_assert(slot_slow == slot_hit + 1 && slot_fast == slot_hit + 2 && slot_main == slot_hit + 3, "four adjacent slots");
#if TARVIK_SSE
    const __m128 four = _mm_loadu_ps(score + slot_hit);  // hit, slow, fast, main
    __m128 top = _mm_max_ps(four, _mm_shuffle_ps(four, four, _MM_SHUFFLE(1, 0, 3, 2)));
    top = _mm_max_ps(top, _mm_shuffle_ps(top, top, _MM_SHUFFLE(2, 3, 0, 1)));
    return _mm_movemask_ps(_mm_cmpge_ps(four, top));
#else
    const float s_main = score[slot_main], s_fast = score[slot_fast], s_slow = score[slot_slow], s_hit = score[slot_hit];
    const float top = std::max(std::max(s_hit, s_slow), std::max(s_fast, s_main));
    return (s_hit >= top) | (s_slow >= top) << 1 | (s_fast >= top) << 2 | (s_main >= top) << 3;
#endif
}

// The terms of the DMC mix: the hit or guess probability p_hg and the stored slow,
// fast and main probabilities, with their weights halved once for every other
// graph among the leaders. Halving a weight (0, a power i^17 >= 1, or infinity) is
// exact, so halving it once per other leader gives the four passes' weights in any
// order.
static inline DmcMixTerms halved_dmc_mix_terms(const float* stored, float p_hg, float w_hg, float w_slow, float w_fast,
                                               float w_main, int leaders) {
    const float* const halving = dmc_halvings.h[leaders];
    // The four products in double: a product of two floats has at most 48 bits, so
    // it is exact there as in extended precision (0 x infinity is undefined in both).
    DmcMixTerms mix_terms;
#if TARVIK_SSE
    const __m128 p4 = _mm_move_ss(_mm_loadu_ps(stored + slot_hit), _mm_set_ss(p_hg));  // hg, slow, fast, main
    const __m128 w4 = _mm_mul_ps(_mm_setr_ps(w_hg, w_slow, w_fast, w_main), _mm_load_ps(halving));
    _mm_storeu_pd(mix_terms.products, _mm_mul_pd(_mm_cvtps_pd(p4), _mm_cvtps_pd(w4)));
    _mm_storeu_pd(mix_terms.products + 2, _mm_mul_pd(_mm_cvtps_pd(_mm_movehl_ps(p4, p4)), _mm_cvtps_pd(_mm_movehl_ps(w4, w4))));
    _mm_storeu_ps(mix_terms.weights, w4);
#else
    w_hg *= halving[0], w_slow *= halving[1], w_fast *= halving[2], w_main *= halving[3];
    const float term_p[4] = {p_hg, stored[slot_slow], stored[slot_fast], stored[slot_main]};
    const float term_w[4] = {w_hg, w_slow, w_fast, w_main};
    for (int k = 0; k < 4; ++k) mix_terms.products[k] = (double)term_p[k] * (double)term_w[k], mix_terms.weights[k] = term_w[k];
#endif
    return mix_terms;
}

// The columns of the two mixes formed in double from D and B (formed in double),
// into mix_column and mix_column2: false when one might differ from the model's.
static inline bool mix_columns_in_double(MixerState& mixer, const ScoreIndex& index, double d, double b, bool y_is_ctx0,
                                         FirstMix first_mix) {
#if TARVIK_SSE
    const float* const stored = mixer.stored;
    static_assert(slot_direct11 == slot_direct7 + 1 && slot_direct17 == slot_direct7 + 2 && slot_ctx3 == slot_ctx4 + 1 &&
                      slot_ctx2 == slot_ctx4 + 2,
                  "two runs of three slots");
    const int slot_y = y_is_ctx0 ? slot_ctx0 : slot_ctx1;
    const PackedTerms packed = {
        _mm_insert_ps(_mm_loadu_ps(stored + slot_direct7), _mm_load_ss(stored + slot_blend), 0x30),
        _mm_setr_ps(weight(mixer, index, slot_direct7), weight(mixer, index, slot_direct11),
                    weight(mixer, index, slot_direct17), weight(mixer, index, slot_blend)),
        _mm_insert_ps(_mm_loadu_ps(stored + slot_ctx4), _mm_load_ss(stored + slot_y), 0x30),
        _mm_setr_ps(weight(mixer, index, slot_ctx4), weight(mixer, index, slot_ctx3), weight(mixer, index, slot_ctx2),
                    weight(mixer, index, slot_y)),
        d, weight(mixer, index, slot_dmc_mix), stored[slot_ctx1], weight(mixer, index, slot_ctx1), b,
        weight(mixer, index, slot_match_mix), first_mix};
    return packed_columns(packed, mixer.mix_column, mixer.mix_column2);
#else
    return columns_in_double(model_terms(mixer, index, (ext)d, (ext)b, y_is_ctx0, first_mix), mixer.mix_column,
                             mixer.mix_column2);
#endif
}

// The secondary family (1..5) with the highest score, of equal scores the later one,
// and that score (best). Taking each later family whose score is at least the best
// so far ends with the last family whose score is the highest.
static inline int best_secondary_family(const float* score, float& best) {
    static_assert(slot_secondary5 == 2 && slot_secondary1 == 6, "families 5 .. 1 in slots 2 .. 6");
#if TARVIK_SSE
    const __m128 later = _mm_loadu_ps(score + slot_secondary5);  // families 5, 4, 3, 2
    __m128 most = _mm_max_ps(later, _mm_movehl_ps(later, later));
    most = _mm_max_ss(_mm_max_ss(most, _mm_shuffle_ps(most, most, 1)), _mm_load_ss(score + slot_secondary1));
    best = _mm_cvtss_f32(most);
    const uint32_t at_best = (uint32_t)_mm_movemask_ps(_mm_cmpeq_ps(later, _mm_shuffle_ps(most, most, 0)));
    return 5 - __builtin_ctz(at_best | 16);  // no later family at the best: family 1
#else
    int choice = 1;
    best = score[slot_secondary1];
    for (int f = 2; f <= 5; ++f) {
        if (score[7 - f] >= best) {
            choice = f;
            best = score[7 - f];
        }
    }
    return choice;
#endif
}

float predict_bit_mixed(MixerState& mixer, const DmcModels& dmc, const CounterModels& counters,
                        const StreamAnalysis& a, const SymbolFlags& flags, int bit_pos, uint32_t symbol_count) {
    const int32_t byte_hit = flags.byte_hit, TextRank = a.TextRank;
    float* const stored = mixer.stored;
    const float* const score = mixer.scores;

    // 1. MATCH: the predicted byte's bit, trusted less the further into the byte.
    mixer.predicted_bit = (int32_t)((a.predicted_byte >> (7 - bit_pos)) & 1);
    const MatchVariants& variants = match_variants.v[mixer.predicted_bit][bit_pos];
    stored[slot_match_gentle] = variants.gentle;
    stored[slot_match_steep] = variants.steep;
    const float match_term =
        score[slot_match_gentle] > score[slot_match_steep] ? stored[slot_match_gentle] : stored[slot_match_steep];

    // 2. Counter pairs.
    const CounterModels& m = counters;
    const auto hashed = [&](int i) {
        const CounterSlot& pair = m.counter_table[m.ctx_slot[i]];
        return pair_probability(pair.count0, pair.count1);
    };
    stored[slot_ctx0] = hashed(0), stored[slot_ctx1] = hashed(1), stored[slot_ctx2] = hashed(2);
    stored[slot_ctx3] = hashed(3), stored[slot_ctx4] = hashed(4);
    stored[slot_direct7] = pair_probability(m.direct7.count0[m.direct7_index], m.direct7.count1[m.direct7_index]);
    stored[slot_direct11] = pair_probability(m.direct11.count0[m.direct11_index], m.direct11.count1[m.direct11_index]);
    stored[slot_direct17] = pair_probability(m.direct17.count0[m.direct17_index], m.direct17.count1[m.direct17_index]);

    // 3. DMC graphs.
    static_assert(slot_hit == slot_guess + 1 && slot_fast == slot_slow + 1, "two pairs of adjacent slots");
    dmc_p0_floats(dmc.guess_graph, dmc.hit_graph, stored + slot_guess);
    dmc_p0_floats(dmc.slow_graph, dmc.fast_graph, stored + slot_slow);
    stored[slot_main] = dmc_p0_float(dmc.main_graph);
    const float p_hg = score[slot_guess] > score[slot_hit] ? stored[slot_guess] : stored[slot_hit];

    // 4. DMC mix: each graph that scores at least as well as all others halves the
    // weights of the others.
    ScoreIndex index;
    index_scores(score, index);
    const float w_main = weight(mixer, index, slot_main), w_fast = weight(mixer, index, slot_fast);
    const float w_slow = weight(mixer, index, slot_slow);
    // (trunc(max(a, b)) = max(trunc(a), trunc(b)): truncation keeps the order.)
    const float w_hg = mixer.score_weight[std::max(index.whole[slot_hit], index.whole[slot_guess])];
    const DmcMixTerms mix_terms = halved_dmc_mix_terms(stored, p_hg, w_hg, w_slow, w_fast, w_main, leading_graphs(score));
    // Steps 4 to 8 in double, or (rarely) in the model's extended precision.
    double d, b;
    if (__builtin_expect(!mix_and_blend<double>(mixer, mix_terms, TextRank, byte_hit, bit_pos, match_term, d, b), 0)) {
        ext d_model, b_model;
        mix_and_blend<ext>(mixer, mix_terms, TextRank, byte_hit, bit_pos, match_term, d_model, b_model);
        d = (double)d_model, b = (double)b_model;
    }

    // 9. The two mixes, of which only the columns floor(31 * mix) are used.
    const bool y_is_ctx0 = score[slot_ctx1] <= score[slot_ctx0];
    const FirstMix first_mix = TextRank >= 113 ? first_mix_six : byte_hit == 1 ? first_mix_with_match : first_mix_nine;
    const bool columns_found = mix_columns_in_double(mixer, index, d, b, y_is_ctx0, first_mix);
    if (__builtin_expect(!columns_found, 0)) {
        // The model's D and B (the second run stores what the first did).
        ext d_model, b_model;
        mix_and_blend<ext>(mixer, mix_terms, TextRank, byte_hit, bit_pos, match_term, d_model, b_model);
        mix_columns_extended(model_terms(mixer, index, d_model, b_model, y_is_ctx0, first_mix), mixer.mix_column,
                             mixer.mix_column2);
    }

    // 10. Secondary rows: the bit position and the MATCH flags, with the symbol
    // number modulo 2, 3, 4 or the quantised ctx0 probability. The symbol number's
    // part changes once per symbol.
    if (symbol_count != mixer.rows_symbol) {
        mixer.rows_symbol = symbol_count;
        mixer.symbol_rows[2] = 32 + 32 * (int32_t)(symbol_count % 2);
        mixer.symbol_rows[3] = 96 + 32 * (int32_t)(symbol_count % 3);
        mixer.symbol_rows[4] = 192 + 32 * (int32_t)(symbol_count % 4);
    }
    const int32_t c0 = bit_pos + 8 * (byte_hit + 2 * flags.prev_byte_hit);
    // (32 times a float is exact in float as in extended precision: a power of two.)
    const int32_t q = (int32_t)(32.0f * stored[slot_ctx0]);
    const int32_t row1 = c0, row2 = mixer.symbol_rows[2] + c0, row3 = mixer.symbol_rows[3] + c0,
                  row4 = mixer.symbol_rows[4] + c0, row5 = 320 + 32 * q + c0;
    const int32_t column = mixer.mix_column;
    int32_t* const rows = mixer.secondary_rows;
    int32_t* const cells = mixer.secondary_cells;
    rows[1] = row1, rows[2] = row2, rows[3] = row3, rows[4] = row4, rows[5] = row5;
    cells[1] = row1 * secondary_columns + column, cells[2] = row2 * secondary_columns + column;
    cells[3] = row3 * secondary_columns + column, cells[4] = row4 * secondary_columns + column;
    cells[5] = row5 * secondary_columns + column;

    // 11. and 12. Secondary estimates; the best-scoring family (ties to the later)
    // gives final_p0.
    const bool small_counts = store_secondary_estimates(mixer.secondary, cells, stored);
    float best;
    const int choice = best_secondary_family(score, best);
    mixer.secondary_choice = choice;
    mixer.second_cell = rows[choice] * secondary_columns + mixer.mix_column2;
    mixer.scores[slot_best_score] = best;
    // An estimate of exactly one half gives way to the blend. With counts below 2^24
    // only count0 = count1 gives a float of one half (any other quotient lies more
    // than 2^-25 from it).
    const float estimate_p = stored[7 - choice];
    const bool undecided = small_counts ? estimate_p == 0.5f : estimate(mixer.secondary[cells[choice]]) == (ext)0.5;
    if (flags.all_likely == 1) return undecided ? stored[slot_blend] : estimate_p;
    // After a mispredicted bit, the rest of the symbol is pulled toward one half, from
    // the estimate in extended precision.
    const ext p = undecided ? (ext)stored[slot_blend] : estimate(mixer.secondary[cells[choice]]);
    const float pull = (float)((ext)(8 - bit_pos) * (ext)0.001);
    return (float)(p >= (ext)0.5 ? p - (ext)pull : p + (ext)pull);
}
