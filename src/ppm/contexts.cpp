// Context hashing and the counter table.
//
// Five hashed contexts, each with a region of the shared table, see the coded bits
// through different masks: ctx0 the last 32 bits, ctx1 the last 24, ctx2 the high
// nibbles of the last four bytes, ctx3 the MATCH byte and the word initial (in text)
// or a sparse mask, ctx4 the neighbouring pixels (images), the letters at this word
// position (text) or the sparse mask. The key is its own hash: key mod region size
// is the home slot. Three direct tables add order-7, -11 and -17 bit contexts.
#include "analysis/stream_analysis.h"
#include "dmc/dmc_graph.h"
#include "ppm/counter_table.h"
#include "cli/stores.h"

// Aligned to 2 MiB so that the kernel can back the table with huge pages: every
// probe lands at random in 24 MiB, and small pages would cost a TLB miss on most.
alignas(1 << 21) CounterSlot counter_table[counter_slots];
DirectTable<128> direct7;
DirectTable<2048> direct11;
DirectTable<131072> direct17;
uint32_t bit_history = 0;
uint32_t ctx_slot[5] = {0, 0, 0, 0, 0};
uint32_t direct7_index = 0, direct11_index = 0, direct17_index = 0;

template <int Size>
static void fill_ones(DirectTable<Size>& table) {
    for (int i = 0; i < Size; ++i) table.count0[i] = table.count1[i] = 1;
}

float pair_probability_table[256][256];

void init_counters() {
    for (uint32_t c0 = 0; c0 < 256; ++c0)
        for (uint32_t c1 = 0; c1 < 256; ++c1)
            pair_probability_table[c0][c1] = c0 + c1 == 0 ? 0.5f : (float)counter_probability(c0, c1);
    advise_huge_pages(counter_table, sizeof counter_table);
    for (uint32_t s = 0; s < counter_slots; ++s) counter_table[s] = {empty_key, 1, 1};
    fill_ones(direct7);
    fill_ones(direct11);
    fill_ones(direct17);
}

// The probe sequence, inline in update_contexts (five times per bit).
[[gnu::always_inline]] static inline uint32_t probe_region(int32_t region, uint32_t key) {
    const uint32_t base = (uint32_t)region * region_size;
    uint32_t t = key % region_size;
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
        if (i == probe_limit) {
            counter_table[best].count0 = 1;
            counter_table[best].count1 = 1;
            counter_table[best].check_word = key;
            return best;
        }
        t = (t + (uint32_t)i) % region_size;
    }
}

uint32_t find_slot(int32_t region, uint32_t key) { return probe_region(region, key); }

// The five context keys for the next bit, given the bit history H that includes the
// bit just coded and the next bit's position k within its symbol.
static inline void context_keys(uint32_t h, uint32_t k, uint32_t key[5]) {
    const int32_t rank = TextRank;
    const bool steady_text = text_confidence > 20 && rank <= 9;
    const uint32_t sparse = (h & 0xF000F0FFu) + k;
    key[0] = rank <= 47 && !steady_text ? h ^ k : h;
    key[1] = rank <= 47 ? (h & 0xFFFFFF) * 8 + k : h & 0xFFFFFF;
    key[2] = rank <= 47 ? (h & 0xF0F0F0F0u) + k : h & 0xF0F0F0F0u;
    key[3] = rank <= 24 ? ((predicted_byte + h * 256) * 256 + (uint32_t)word_initial) * 8 + k : sparse;
    if (PixelBits == 8 || PixelBits == 24) {
        key[4] = (neighbour_bits * 256 + (h & 0xFF)) * 8 + k;
    } else if (rank <= 24) {
        const uint32_t l = word_len;
        key[4] = (((l + h * 256) * 256 + prev_word_letters[l]) * 256 + word_letters[l]) * 8 + k;
    } else {
        key[4] = sparse;
    }
}

void update_contexts_mixed(int bit, int bit_pos) {
    bit_history = bit_history * 2 + (uint32_t)bit;
    const uint32_t h = bit_history;
    direct17_index = h & 0x1FFFF;
    direct11_index = h & 0x7FF;
    direct7_index = h & 0x7F;
    uint32_t key[5];
    context_keys(h, (uint32_t)bit_pos, key);
    for (int32_t r = 0; r < 5; ++r) ctx_slot[r] = probe_region(r, key[r]);
}
