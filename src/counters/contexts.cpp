// Context hashing and the counter table.
//
// Five hashed contexts, each with a region of the shared table, see the coded bits
// through different masks: ctx0 the last 32 bits, ctx1 the last 24, ctx2 the high
// nibbles of the last four bytes, ctx3 the MATCH byte and the word initial (in text)
// or a sparse mask, ctx4 the neighbouring pixels (images), the letters at this word
// position (text) or the sparse mask. The key is its own hash: key mod region size
// is the home slot. Three direct tables add order-7, -11 and -17 bit contexts.
#include "counters/counter_table.h"

#include <cassert>
#include <cstring>

template <int Size>
static void fill_ones(DirectTable<Size>& table) {
    for (int i = 0; i < Size; ++i) table.count0[i] = table.count1[i] = 1;
}

PairProbabilities pair_probabilities;

static bool build_pair_probabilities() {
    for (uint32_t c0 = 0; c0 < 256; ++c0)
        for (uint32_t c1 = 0; c1 < 256; ++c1)
            pair_probabilities.p[c0][c1] = c0 + c1 == 0 ? 0.5f : (float)counter_probability(c0, c1);
    return true;
}

bool create_counters(CounterModels& m, int32_t speed_mode, int32_t counter_update_mode) {
    m.speed_mode = speed_mode;
    m.counter_update_mode = counter_update_mode;
    if (speed_mode == 2) return true;  // no counters
    fill_ones(m.direct7);
    fill_ones(m.direct11);
    fill_ones(m.direct17);
    // The table of pair probabilities, built by the first stream that has counters
    // (once per process, whichever thread gets here first; the others wait for it).
    static const bool pair_table_built = build_pair_probabilities();
    (void)pair_table_built;
    // Huge pages: every probe lands at random in 24 MiB, and small pages would cost a
    // TLB miss on most.
    m.counter_table = static_cast<CounterSlot*>(obtain_store(sizeof(CounterSlot) * counter_slots));
    if (m.counter_table == nullptr) return false;
    // Every slot empty with counts 1, eight slots (48 bytes, three 16-byte words) at a
    // time: the table is 24 MiB, laid out at every start.
    CounterSlot eight[8];
    for (CounterSlot& slot : eight) slot = {empty_key, 1, 1};
    static_assert(counter_slots % 8 == 0, "the table is a whole number of eight-slot blocks");
    for (uint32_t s = 0; s < counter_slots; s += 8) std::memcpy(&m.counter_table[s], eight, sizeof eight);
    return true;
}

void release_counters(CounterModels& m) {
    release_store(m.counter_table);
    m.counter_table = nullptr;
}

// The probe sequence from the home slot `home` (absolute) of `key` in the region
// that starts at `base`. The next probe offset i stays below probe_limit (at most
// 30), so t + i < 2 * region_size and one subtraction wraps it.
[[gnu::noinline]] static uint32_t probe_sequence(CounterModels& m, uint32_t base, uint32_t home, uint32_t key) {
    CounterSlot* const counter_table = m.counter_table;
    uint32_t t = home - base;
    uint32_t best = 0;
    uint32_t best_sum = 9999999;
    for (int32_t i = 0;;) {
        const uint32_t s = base + t;
        const uint32_t owner = counter_table[s].check_word;
        if (owner == key) return s;
        if (owner == empty_key) {
            counter_table[s].check_word = key;
            return s;
        }
        const uint32_t sum = (uint32_t)counter_table[s].count0 + counter_table[s].count1;
        if (sum < best_sum) {
            best = s;
            best_sum = sum;
        }
        ++i;
        if (i == m.probe_limit) {
            counter_table[best].count0 = 1;
            counter_table[best].count1 = 1;
            counter_table[best].check_word = key;
            return best;
        }
        t += (uint32_t)i;
        if (t >= region_size) t -= region_size;
    }
}

// The probe sequence of probe_limit 3 (speed mode 1 throughout, speed mode 0 on
// non-text) as a choice instead of a walk: the three slots (offsets 0, 1 and 3) are
// read at once, none of their loads waiting on what another holds, and the first
// that holds the key or is empty is chosen, else the one with the smallest count
// sum (the earliest on a tie), whose counts restart at 1, as probe_sequence
// chooses. Writing the key over a slot that holds it already changes nothing
// (also for the empty marker as the key), so the check word is written in every
// case.
[[gnu::noinline]] static uint32_t probe_three(CounterModels& m, uint32_t base, uint32_t home, uint32_t key) {
    CounterSlot* const table = m.counter_table;
    uint32_t t1 = home - base + 1;
    t1 = t1 >= region_size ? t1 - region_size : t1;
    uint32_t t2 = t1 + 2;
    t2 = t2 >= region_size ? t2 - region_size : t2;
    const uint32_t s0 = home, s1 = base + t1, s2 = base + t2;
    const CounterSlot a0 = table[s0], a1 = table[s1], a2 = table[s2];
    const uint32_t u0 = (uint32_t)a0.count0 + a0.count1, u1 = (uint32_t)a1.count0 + a1.count1,
                   u2 = (uint32_t)a2.count0 + a2.count1;
    uint32_t chosen = s0, best_sum = u0;
    chosen = u1 < best_sum ? s1 : chosen;
    best_sum = u1 < best_sum ? u1 : best_sum;
    chosen = u2 < best_sum ? s2 : chosen;
    const uint32_t stop0 = (uint32_t)(a0.check_word == key) | (uint32_t)(a0.check_word == empty_key);
    const uint32_t stop1 = (uint32_t)(a1.check_word == key) | (uint32_t)(a1.check_word == empty_key);
    const uint32_t stop2 = (uint32_t)(a2.check_word == key) | (uint32_t)(a2.check_word == empty_key);
    chosen = stop2 ? s2 : chosen;
    chosen = stop1 ? s1 : chosen;
    chosen = stop0 ? s0 : chosen;
    if (!(stop0 | stop1 | stop2)) {
        table[chosen].count0 = 1;
        table[chosen].count1 = 1;
    }
    table[chosen].check_word = key;
    return chosen;
}

// The probe sequence, inline in update_contexts (five times per bit) for its usual
// outcome: the key owns its home slot.
[[gnu::always_inline]] static inline uint32_t probe_from(CounterModels& m, uint32_t base, uint32_t home,
                                                         uint32_t key) {
    if (m.counter_table[home].check_word == key) return home;
    if (m.probe_limit == 3) return probe_three(m, base, home, key);
    return probe_sequence(m, base, home, key);
}

static inline uint32_t home_slot(uint32_t region, uint32_t key) { return region * region_size + key_home(key); }

uint32_t find_slot(CounterModels& m, int32_t region, uint32_t key) {
    return probe_from(m, (uint32_t)region * region_size, home_slot((uint32_t)region, key), key);
}

// The five context keys for the next bit, given the bit history H that includes the
// bit just coded and the next bit's position k within its symbol.
static inline void context_keys(const StreamAnalysis& a, uint32_t h, uint32_t k, uint32_t key[5]) {
    const int32_t rank = a.TextRank;
    const bool steady = steady_text(a);
    const uint32_t sparse = (h & 0xF000F0FFu) + k;
    key[0] = rank <= 47 && !steady ? h ^ k : h;
    key[1] = rank <= 47 ? (h & 0xFFFFFF) * 8 + k : h & 0xFFFFFF;
    key[2] = rank <= 47 ? (h & 0xF0F0F0F0u) + k : h & 0xF0F0F0F0u;
    key[3] = rank <= 24 ? ((a.predicted_byte + h * 256) * 256 + (uint32_t)a.word_initial) * 8 + k : sparse;
    if (a.PixelBits == 8 || a.PixelBits == 24) {
        key[4] = (a.neighbour_bits * 256 + (h & 0xFF)) * 8 + k;
    } else if (rank <= 24) {
        const uint32_t l = a.word_len;
        key[4] = (((l + h * 256) * 256 + a.prev_word_letters[l]) * 256 + a.word_letters[l]) * 8 + k;
    } else {
        key[4] = sparse;
    }
}

// The five keys for bit history h and position k and their home slots, kept in `next`.
[[gnu::always_inline]] static inline void form_keys(const StreamAnalysis& a, CounterModels::NextKeys& next,
                                                    uint32_t h, uint32_t k) {
    context_keys(a, h, k, next.key);
    for (uint32_t r = 0; r < 5; ++r) next.home[r] = home_slot(r, next.key[r]);
    next.history = h;
    next.pos = k;
}

// form_keys, and the home slots asked into the caches: the table is far larger than
// the caches, and the first probe of each key would otherwise wait for memory on the
// path from one bit to the next. The line that ends the third probed slot (3 slots
// on, 18 to 24 bytes) too, where the short probe sequence of 3 slots crosses into the
// next line. (Slots past the last region are the table's unused ones, so every
// address lies inside the table.)
[[gnu::always_inline]] static inline void form_next_keys(const CounterModels& m, const StreamAnalysis& a,
                                                         CounterModels::NextKeys& next, uint32_t h, uint32_t k) {
    form_keys(a, next, h, k);
    for (uint32_t r = 0; r < 5; ++r) {
        const CounterSlot* home = &m.counter_table[next.home[r]];
        prefetch_line(home);
        prefetch_line(&home[3].count1);
    }
}

[[gnu::always_inline]] static inline void prefetch_next(CounterModels& m, const StreamAnalysis& a, int next_bit,
                                                        int next_pos) {
    const uint32_t h = m.bit_history * 2;
    if (next_bit != 1) form_next_keys(m, a, m.next_keys[0], h, (uint32_t)next_pos);
    if (next_bit != 0) form_next_keys(m, a, m.next_keys[1], h + 1, (uint32_t)next_pos);
}

void prefetch_contexts(CounterModels& m, const StreamAnalysis& a, int next_bit, int next_pos) {
    m.next_keys[0].pos = m.next_keys[1].pos = 8;
    prefetch_next(m, a, next_bit, next_pos);
}

// Whether keys formed ahead are the ones `a` gives now (for the checked build).
[[maybe_unused]] static bool keys_still_hold(const StreamAnalysis& a, const CounterModels::NextKeys& next) {
    uint32_t key[5];
    context_keys(a, next.history, next.pos, key);
    for (uint32_t r = 0; r < 5; ++r)
        if (key[r] != next.key[r] || next.home[r] != home_slot(r, key[r])) return false;
    return true;
}

// The next bit when the caller does not know it (the decoder) but the pairs of ctx0
// and ctx1 just found both favour one value more than eightfold (with a margin for
// small counts), else -1. The decoder then asks for that value's slots alone: the
// other value's keys are formed, and their slots waited for, only when the less
// likely bit comes, and the instructions of a second set of keys are saved on the
// rest. (Only what is asked for ahead depends on it, never a slot or a count.)
static inline int expected_next_bit(const CounterModels& m) {
    const CounterSlot &order4 = m.counter_table[m.ctx_slot[0]], &order3 = m.counter_table[m.ctx_slot[1]];
    const uint32_t a0 = order4.count0, a1 = order4.count1, b0 = order3.count0, b1 = order3.count1;
    if (a0 > 8 * a1 + 2 && b0 > 8 * b1 + 2) return 0;
    if (a1 > 8 * a0 + 2 && b1 > 8 * b0 + 2) return 1;
    return -1;
}

void update_contexts(CounterModels& m, const StreamAnalysis& a, int bit, int bit_pos, int next_bit) {
    m.bit_history = m.bit_history * 2 + (uint32_t)bit;
    const uint32_t h = m.bit_history;
    m.direct17_index = h & 0x1FFFF;
    m.direct11_index = h & 0x7FF;
    m.direct7_index = h & 0x7F;
    CounterModels::NextKeys& next = m.next_keys[bit];
    if (next.history != h || next.pos != (uint32_t)bit_pos) form_keys(a, next, h, (uint32_t)bit_pos);
    assert(keys_still_hold(a, next));  // `a` unchanged since the keys were formed
    // The keys and homes in registers: a probe that goes on past its home slot calls
    // out and may write anything in m.
    uint32_t key[5], home[5];
    for (uint32_t r = 0; r < 5; ++r) key[r] = next.key[r], home[r] = next.home[r];
#pragma GCC unroll 5
    for (uint32_t r = 0; r < 5; ++r) m.ctx_slot[r] = probe_from(m, r * region_size, home[r], key[r]);
    m.next_keys[0].pos = m.next_keys[1].pos = 8;
    if (bit_pos < 7) prefetch_next(m, a, next_bit >= 0 ? next_bit : expected_next_bit(m), bit_pos + 1);
}

uint32_t predict_byte_ppm(CounterModels& m) {
    uint32_t key = m.bit_history;
    uint32_t byte = 0;
    for (int i = 0; i < 8; ++i) {
        const CounterSlot& slot = m.counter_table[find_slot(m, 0, key)];
        const uint32_t bit = slot.count1 > slot.count0 ? 1 : 0;
        byte = 2 * byte + bit;
        key = 2 * key + bit;
    }
    return byte;
}
