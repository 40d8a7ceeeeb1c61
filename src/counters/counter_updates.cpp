// Counter updates: every pair learns the coded bit by a plain increment, an
// adaptive increment (flat for 24-bit images, proportional to the pair's error for
// other non-image data, sized by how text-like the data is), and a halving of both
// counts once the coded bit's count passes the pair's limit.
#include "counters/counter_table.h"
#include "platform/simd.h"

#if TARVIK_SSE
#include <smmintrin.h>
#endif

#include <cassert>
#include <cstddef>
#include <cstring>

void set_symbol_parameters(CounterModels& m, const StreamAnalysis& a) {
    static const int32_t text_limits[8] = {50, 50, 162, 162, 162, 30, 10, 10};
    static const int32_t binary_limits[8] = {10, 10, 10, 10, 10, 30, 50, 50};
    const int32_t* limits = a.TextRank <= 80 ? text_limits : binary_limits;
    for (int i = 0; i < 8; ++i) m.halving_limit[i] = limits[i];
    if (m.speed_mode == 0) m.probe_limit = a.TextRank <= 47 ? 30 : 3;
}

// The eight current pairs, in the order ctx0..ctx4, direct17, direct11, direct7:
// the count of the coded bit and the other count of each.
struct PairRefs {
    uint8_t* coded[8];
    uint8_t* other[8];
};

static PairRefs current_pairs(CounterModels& m, int bit) {
    PairRefs pairs;
    for (int i = 0; i < 5; ++i) {
        uint8_t* const counts = &m.counter_table[m.ctx_slot[i]].count0;  // count1 follows count0
        pairs.coded[i] = counts + bit;
        pairs.other[i] = counts + (1 - bit);
    }
    uint8_t* const c0[3] = {&m.direct17.count0[m.direct17_index], &m.direct11.count0[m.direct11_index],
                            &m.direct7.count0[m.direct7_index]};
    uint8_t* const c1[3] = {&m.direct17.count1[m.direct17_index], &m.direct11.count1[m.direct11_index],
                            &m.direct7.count1[m.direct7_index]};
    for (int i = 0; i < 3; ++i) {
        pairs.coded[5 + i] = bit ? c1[i] : c0[i];
        pairs.other[5 + i] = bit ? c0[i] : c1[i];
    }
    return pairs;
}

static int32_t rank_amount(const StreamAnalysis& a) {
    const int32_t r = a.TextRank;
    return r <= 8 ? 48 : r <= 16 ? 32 : r <= 32 ? 16 : r <= 48 ? 8 : r <= 64 ? 4 : r <= 96 ? 2 : 1;
}

static int32_t image_scale(const StreamAnalysis& a) { return a.text_confidence > 20 ? 48 : 2 * a.TextRank; }

// The kind-3 increments trunc(amount * wrong + stability_run), wrong = p for a 1 bit
// and 1 - p for a 0 bit, formed in extended precision.
static void proportional_increments(int bit, int32_t amount, int32_t stability_run, const float p_pair[8],
                                    int32_t increment[8]) {
    for (int i = 0; i < 8; ++i) {
        const ext wrong = bit ? (ext)p_pair[i] : 1 - (ext)p_pair[i];
        increment[i] = (int32_t)((ext)amount * wrong + (ext)stability_run);
    }
}

// The same increments two at a time in double precision. With every p 0 or at
// least 2^-22, p and 1 - p are multiples of 2^-45 up to 1, amount (at most 48) times
// either is a multiple of 2^-45 below 2^6, and so is the sum with stability_run (at
// most 8): every intermediate is exact in 53 bits, as it is in 64, and the
// truncations agree. Smaller p (rare) take the extended form. The scalar form makes
// the same test and the same double operations pair by pair.
static void proportional_increments_fast(int bit, int32_t amount, int32_t stability_run, const float p_pair[8],
                                         int32_t increment[8]) {
#if TARVIK_SSE
    const __m128 low4 = _mm_loadu_ps(p_pair), high4 = _mm_loadu_ps(p_pair + 4);
    const __m128 smallest = _mm_set1_ps(0x1p-22f), zero = _mm_setzero_ps();
    const auto usable = [&](__m128 x) { return _mm_or_ps(_mm_cmpge_ps(x, smallest), _mm_cmpeq_ps(x, zero)); };
    if (_mm_movemask_ps(_mm_and_ps(usable(low4), usable(high4))) != 0xF) {
        proportional_increments(bit, amount, stability_run, p_pair, increment);
        return;
    }
    const __m128d scale = _mm_set1_pd((double)amount), run = _mm_set1_pd((double)stability_run);
    __m128d wrong[4] = {_mm_cvtps_pd(low4), _mm_cvtps_pd(_mm_movehl_ps(low4, low4)), _mm_cvtps_pd(high4),
                        _mm_cvtps_pd(_mm_movehl_ps(high4, high4))};
    if (!bit) {
        const __m128d one = _mm_set1_pd(1.0);
        for (__m128d& w : wrong) w = _mm_sub_pd(one, w);
    }
    __m128i whole[4];
    for (int j = 0; j < 4; ++j) whole[j] = _mm_cvttpd_epi32(_mm_add_pd(_mm_mul_pd(scale, wrong[j]), run));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(increment), _mm_unpacklo_epi64(whole[0], whole[1]));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(increment + 4), _mm_unpacklo_epi64(whole[2], whole[3]));
#else
    for (int i = 0; i < 8; ++i) {
        if (!(p_pair[i] >= 0x1p-22f || p_pair[i] == 0.0f)) {
            proportional_increments(bit, amount, stability_run, p_pair, increment);
            return;
        }
    }
    for (int i = 0; i < 8; ++i) {
        const double p = p_pair[i], wrong = bit ? p : 1.0 - p;
        increment[i] = (int32_t)((double)amount * wrong + (double)stability_run);
    }
#endif
}

// adaptive_increment: the extra count each pair's coded bit gains on top of the
// plain increment. Kind 2 adds `amount` to every pair; kind 3 adds amount times the
// probability the pair gave to the other bit value, plus the run of checkpoints
// with a steady TextRank distance.
static void adaptive_increment(CounterModels& m, const StreamAnalysis& a, int bit, int kind, int32_t amount,
                               const float p_pair[8], int32_t increment[8]) {
    const int32_t distance =
        a.TextRank > a.checkpoint_rank ? a.TextRank - a.checkpoint_rank : a.checkpoint_rank - a.TextRank;
    m.stability_run = distance == m.last_rank_distance ? m.stability_run + 1 : 0;
    if (m.stability_run > 8) m.stability_run = 8;
    m.last_rank_distance = distance;
    if (a.TextRank > 48) {
        m.stability_run = 0;
        amount = a.steady_amount;
    }
    if (amount > 48) amount = 48;
    if (kind == 2) {
        for (int i = 0; i < 8; ++i) increment[i] = amount;
    } else {
        proportional_increments_fast(bit, amount, m.stability_run, p_pair, increment);
    }
}

// A pair after its coded bit's count became `count` (stored at `coded`): both counts
// become (c >> 1) + 1 once that count passed the pair's limit: (c >> h) + h with
// h = 1, and c unchanged with h = 0. Branch-free, because whether a pair passes its
// limit is close to random (about one test in four went the unexpected way).
[[gnu::always_inline]] static inline void settle_pair(uint8_t* coded, uint8_t* other, uint8_t count, int32_t limit) {
    const int h = count > limit;
    const uint8_t other_count = *other;
    *coded = (uint8_t)((count >> h) + h);
    *other = (uint8_t)((other_count >> h) + h);
}

// One pair learns the coded bit: `add` (the plain increment and the adaptive one)
// onto the coded bit's count (a byte addition, modulo 256), then settle_pair.
[[gnu::always_inline]] static inline void learn_pair(uint8_t* coded, uint8_t* other, int32_t add, int32_t limit) {
    settle_pair(coded, other, (uint8_t)(*coded + add), limit);
}

#if TARVIK_SSE
// learn_pair for the eight distinct pairs at once, in one register: the count of the
// coded bit of pair i in byte i, the other count in byte 8 + i. The same byte
// additions (modulo 256), the same comparisons with the limits (unsigned, each limit
// below 255) and the same halvings, lane by lane. The pairs must be distinct cells
// (not at the first bit of a file); every count and limit is read before the first
// store.
static void learn_pairs_packed(CounterModels& m, int bit, const int32_t extra[8]) {
    CounterSlot* const table = m.counter_table;
    // Each pair as a 16-bit word, count0 in the low byte and count1 in the high one:
    // the hashed slots hold them so, the direct tables in two arrays.
    // (Addressed from the slot's first byte: the word spans both count members.)
    static_assert(offsetof(CounterSlot, count1) == offsetof(CounterSlot, count0) + 1, "count1 follows count0");
    uint8_t* hashed[5];
    for (int i = 0; i < 5; ++i) hashed[i] = reinterpret_cast<uint8_t*>(&table[m.ctx_slot[i]]) + offsetof(CounterSlot, count0);
    const uint32_t i17 = m.direct17_index, i11 = m.direct11_index, i7 = m.direct7_index;
    const auto word_at = [](const uint8_t* counts) {
        uint16_t word;
        std::memcpy(&word, counts, sizeof word);
        return (int)word;
    };
    __m128i words = _mm_cvtsi32_si128(word_at(hashed[0]));
    words = _mm_insert_epi16(words, word_at(hashed[1]), 1);
    words = _mm_insert_epi16(words, word_at(hashed[2]), 2);
    words = _mm_insert_epi16(words, word_at(hashed[3]), 3);
    words = _mm_insert_epi16(words, word_at(hashed[4]), 4);
    words = _mm_insert_epi16(words, m.direct17.count0[i17] | m.direct17.count1[i17] << 8, 5);
    words = _mm_insert_epi16(words, m.direct11.count0[i11] | m.direct11.count1[i11] << 8, 6);
    words = _mm_insert_epi16(words, m.direct7.count0[i7] | m.direct7.count1[i7] << 8, 7);
    // The coded bit's counts to bytes 0..7, the others to bytes 8..15, and back.
    const __m128i after_zero = _mm_setr_epi8(0, 2, 4, 6, 8, 10, 12, 14, 1, 3, 5, 7, 9, 11, 13, 15);
    const __m128i after_one = _mm_setr_epi8(1, 3, 5, 7, 9, 11, 13, 15, 0, 2, 4, 6, 8, 10, 12, 14);
    const __m128i zero_back = _mm_setr_epi8(0, 8, 1, 9, 2, 10, 3, 11, 4, 12, 5, 13, 6, 14, 7, 15);
    const __m128i one_back = _mm_setr_epi8(8, 0, 9, 1, 10, 2, 11, 3, 12, 4, 13, 5, 14, 6, 15, 7);
    const __m128i counts = _mm_shuffle_epi8(words, bit ? after_one : after_zero);
    // The low byte of each addition and of each limit (the limits are below 255).
    const __m128i low_bytes = _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
    const auto bytes_of = [&](const int32_t* v) {
        const __m128i low = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v)), low_bytes);
        const __m128i high = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + 4)), low_bytes);
        return _mm_unpacklo_epi32(low, high);  // bytes 0..7, then zeros
    };
    for (int i = 0; i < 8; ++i) assert(m.halving_limit[i] >= 0 && m.halving_limit[i] < 255);
    const __m128i add = _mm_add_epi8(bytes_of(extra), _mm_setr_epi8(1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0));
    const __m128i above = _mm_add_epi8(bytes_of(m.halving_limit), _mm_set1_epi8(1));  // limit + 1
    const __m128i added = _mm_add_epi8(counts, add);
    // count > limit: count at least limit + 1 (unsigned), for the coded bytes; the
    // pair's other count follows its coded count.
    const __m128i passed = _mm_cmpeq_epi8(_mm_max_epu8(added, above), added);
    const __m128i halve = _mm_unpacklo_epi64(passed, passed);
    const __m128i halved = _mm_add_epi8(_mm_and_si128(_mm_srli_epi16(added, 1), _mm_set1_epi8(0x7F)), _mm_set1_epi8(1));
    const __m128i learnt = _mm_shuffle_epi8(_mm_blendv_epi8(added, halved, halve), bit ? one_back : zero_back);
    const auto put_word = [](uint8_t* counts, int word) {
        const uint16_t value = (uint16_t)word;
        std::memcpy(counts, &value, sizeof value);
    };
    put_word(hashed[0], _mm_extract_epi16(learnt, 0));
    put_word(hashed[1], _mm_extract_epi16(learnt, 1));
    put_word(hashed[2], _mm_extract_epi16(learnt, 2));
    put_word(hashed[3], _mm_extract_epi16(learnt, 3));
    put_word(hashed[4], _mm_extract_epi16(learnt, 4));
    const auto put_direct = [](uint8_t* count0, uint8_t* count1, int word) {
        *count0 = (uint8_t)word;
        *count1 = (uint8_t)(word >> 8);
    };
    put_direct(&m.direct17.count0[i17], &m.direct17.count1[i17], _mm_extract_epi16(learnt, 5));
    put_direct(&m.direct11.count0[i11], &m.direct11.count1[i11], _mm_extract_epi16(learnt, 6));
    put_direct(&m.direct7.count0[i7], &m.direct7.count1[i7], _mm_extract_epi16(learnt, 7));
}
#endif

void update_counters(CounterModels& m, const StreamAnalysis& a, int bit, float p_final, const float p_pair[8]) {
    // The plain increment and the adaptive one go on in one byte addition: neither
    // depends on the counts, and byte additions modulo 256 commute (also where the
    // five hashed pairs share slot 0 at the first bit of a file).
    alignas(16) int32_t extra[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    m.counter_update_mode = a.TextRank > 80 ? 0 : a.PixelBits == 24 ? 2 : a.PixelBits == 8 ? 0 : 3;
    if (m.counter_update_mode == 2)
        adaptive_increment(m, a, bit, 2, (int32_t)((ext)image_scale(a) * (ext)p_final), p_pair, extra);
    else if (m.counter_update_mode == 3)
        adaptive_increment(m, a, bit, 3, rank_amount(a), p_pair, extra);
    // Halving follows all increments. The pairs are distinct cells (the hashed ones
    // lie in different regions) except at the first bit of a file, where the five
    // hashed contexts share slot 0; only then must the increments all come first.
    if (m.ctx_slot[0] == m.ctx_slot[1]) {
        const PairRefs pairs = current_pairs(m, bit);
        for (int i = 0; i < 8; ++i) *pairs.coded[i] = (uint8_t)(*pairs.coded[i] + 1 + extra[i]);
        for (int i = 0; i < 8; ++i) settle_pair(pairs.coded[i], pairs.other[i], *pairs.coded[i], m.halving_limit[i]);
        return;
    }
#if TARVIK_SSE
    learn_pairs_packed(m, bit, extra);
#else
    // Everything the byte stores might alias is read first.
    CounterSlot* const table = m.counter_table;
    uint32_t slot[5];
    int32_t limit[8];
    for (int i = 0; i < 5; ++i) slot[i] = m.ctx_slot[i];
    for (int i = 0; i < 8; ++i) limit[i] = m.halving_limit[i];
    const uint32_t i17 = m.direct17_index, i11 = m.direct11_index, i7 = m.direct7_index;
    const int other = bit ^ 1;
#pragma GCC unroll 5
    for (int i = 0; i < 5; ++i) {
        uint8_t* const counts = &table[slot[i]].count0;  // count1 follows count0
        learn_pair(counts + bit, counts + other, 1 + extra[i], limit[i]);
    }
    uint8_t* const c0_17 = &m.direct17.count0[i17];
    uint8_t* const c1_17 = &m.direct17.count1[i17];
    uint8_t* const c0_11 = &m.direct11.count0[i11];
    uint8_t* const c1_11 = &m.direct11.count1[i11];
    uint8_t* const c0_7 = &m.direct7.count0[i7];
    uint8_t* const c1_7 = &m.direct7.count1[i7];
    learn_pair(bit ? c1_17 : c0_17, bit ? c0_17 : c1_17, 1 + extra[5], limit[5]);
    learn_pair(bit ? c1_11 : c0_11, bit ? c0_11 : c1_11, 1 + extra[6], limit[6]);
    learn_pair(bit ? c1_7 : c0_7, bit ? c0_7 : c1_7, 1 + extra[7], limit[7]);
#endif
}
