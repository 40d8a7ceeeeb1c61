// counter_table.h: the PPM counter models of speed modes 0 and 1.
//
// Eight counter pairs are looked up afresh for every bit: five found by hashing a
// 32-bit context key into the shared CounterTable (one region per context), three
// read directly from tables indexed by the last 7, 11 and 17 coded bits. A pair's
// counts of 0 and 1 bits give its probability of a 0 bit. The keys see the stream
// analysis (TextRank, the MATCH byte, the word statistics, the image neighbours).
#pragma once

#include <cstdint>

#include "analysis/stream_analysis.h"
#include "platform/platform.h"

constexpr uint32_t counter_slots = 0x400000;
constexpr uint32_t region_size = 838853;
constexpr uint32_t empty_key = 0x3FFFFE;

// One slot of the CounterTable: the context key that owns it (its check word) and
// the counts of 0 and 1 bits. A slot is one packed 6-byte record, so that a probe
// touches one cache line (the table keeps its 24 MiB).
struct __attribute__((packed)) CounterSlot {
    uint32_t check_word;
    uint8_t count0;
    uint8_t count1;
};
static_assert(sizeof(CounterSlot) == 6, "a counter slot takes 6 bytes");

// A direct table: one pair per value of the last `bits` coded bits.
template <int Size>
struct DirectTable {
    uint8_t count0[Size];
    uint8_t count1[Size];
};

// The counter models of one stream.
struct CounterModels {
    int32_t speed_mode = 2;
    CounterSlot* counter_table = nullptr;  // counter_slots slots (speed modes 0 and 1)
    DirectTable<128> direct7;
    DirectTable<2048> direct11;
    DirectTable<131072> direct17;
    uint32_t bit_history = 0;  // every coded bit, newest in bit 0 (speed modes 0 and 1)
    // The current pairs for the next bit: absolute CounterTable slots of ctx0..ctx4 and
    // the indices into the direct tables.
    uint32_t ctx_slot[5] = {0, 0, 0, 0, 0};
    uint32_t direct7_index = 0, direct11_index = 0, direct17_index = 0;
    // The five keys and their home slots for the next bit, formed ahead by the
    // prefetch: next_keys[b] for a next bit b, formed for the bit history `history`
    // that ends with that bit and its position `pos`; pos 8 when nothing is formed.
    struct NextKeys {
        uint32_t key[5];
        uint32_t home[5];  // absolute slots: region base + key mod region_size
        uint32_t history;
        uint32_t pos;
    };
    NextKeys next_keys[2] = {{{}, {}, 0, 8}, {{}, {}, 0, 8}};
    // Per-symbol parameters (set_symbol_parameters).
    int32_t probe_limit = 3;                                     // 3 or 30
    int32_t halving_limit[8] = {50, 50, 162, 162, 162, 30, 10, 10};  // ctx0..ctx4, direct17, direct11, direct7
    // The adaptive increment in force (0, 2 or 3), chosen again at every bit from
    // TextRank and the pixel format before any counter reads it; the stream header's
    // byte 4 gives its start value (always 3), which no bit ever reads.
    int32_t counter_update_mode = 3;
    int32_t stability_run = 0;
    int32_t last_rank_distance = 0;
};

// create_counters: in speed modes 0 and 1 (speed mode 2 has no counters), the
// CounterTable obtained, every slot empty with counts 1, every direct count 1.
// Returns false when the table cannot be obtained. release_counters gives it back.
bool create_counters(CounterModels& m, int32_t speed_mode, int32_t counter_update_mode);
void release_counters(CounterModels& m);

// key_home: key mod region_size, the home slot of `key` within its region, without
// a division (a direct remainder: one product gives the fraction key / region_size
// scaled by 2^64, a second its integer part times region_size). With
// d = region_size (below 2^20, not a power of 2), M = floor((2^64 - 1) / d) + 1 =
// ceil(2^64 / d), so M * d = 2^64 + e with 0 < e < d. For key = q * d + r (r < d):
// M * key = q * 2^64 + (r * 2^64 + key * e) / d, where the second term is an
// integer (the difference of two integers) below r * 2^64 / d + 2^32 < 2^64 because
// key * e < 2^32 * d and r <= d - 1 with d * 2^32 < 2^64: so the low 64 bits F of
// M * key are exactly that term. Then F * d / 2^64 = r + key * e / 2^64, and
// key * e < 2^52, so the high 64 bits of F * d are r. Without a 128-bit product the
// remainder is taken as it is.
constexpr uint64_t region_inverse = UINT64_MAX / region_size + 1;
inline uint32_t key_home(uint32_t key) {
#if defined(__SIZEOF_INT128__)
    __extension__ typedef unsigned __int128 uint128;
    const uint64_t fraction = region_inverse * key;
    return (uint32_t)(((uint128)fraction * region_size) >> 64);
#else
    return key % region_size;
#endif
}

// find_slot: the slot of `key` in `region`, probing triangular offsets from the
// key's home slot (wrapping inside the region) for up to probe_limit slots. A found
// key is returned as it is; an empty slot is claimed; after probe_limit occupied
// slots the one with the smallest count sum (the earliest on a tie) is taken over
// with both counts reset to 1.
uint32_t find_slot(CounterModels& m, int32_t region, uint32_t key);

// update_contexts: after each coded bit (speed modes 0 and 1), shifts the bit into
// bit_history and forms the eight pairs for the next bit from the keys of `a`. Then,
// inside a symbol (bit_pos below 7), forms the keys for the next bit and starts loading
// their home slots: for `next_bit` alone when the caller knows it (0 or 1, the
// encoder), for both values when it does not (-1, the decoder), or for one value
// alone when the pairs of ctx0 and ctx1 just found both favour it strongly. After
// the last bit of a symbol the next symbol's keys are not known yet (see
// prefetch_contexts).
// Keys formed ahead for this bit history and position are taken as they are, so
// the inputs from `a` must not change between the call that formed them and this
// one (the coding loops change them only between a symbol's last bit and the
// prefetch_contexts of the next).
void update_contexts(CounterModels& m, const StreamAnalysis& a, int bit, int bit_pos, int next_bit = -1);

// prefetch_contexts: forms the five keys that update_contexts will form after the
// bit `next_bit` at position next_pos of the current symbol (-1: for both values),
// from bit_history and `a` as they stand, keeps them in next_keys and starts loading
// their home slots. Every input of the keys but the coded bits is fixed from the end
// of the steering before a symbol to its last bit, so this is exact there.
void prefetch_contexts(CounterModels& m, const StreamAnalysis& a, int next_bit, int next_pos);

// prefetch_line: starts loading the cache line that holds `address`. An asm
// statement, not __builtin_prefetch: GCC takes that builtin for a call without
// effects and deletes a loop whose only work it is.
[[gnu::always_inline]] inline void prefetch_line(const void* address) {
#if defined(__x86_64__) || defined(__i386__)
    asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(address)));
#elif defined(__aarch64__)
    asm volatile("prfm pldl1keep, %0" : : "Q"(*static_cast<const char*>(address)));
#else
    __builtin_prefetch(address);
#endif
}

// counter_probability: count0 / (count0 + count1) in extended precision.
inline ext counter_probability(uint32_t count0, uint32_t count1) { return (ext)count0 / (ext)(count0 + count1); }

// pair_probability: counter_probability of two byte counts, rounded to a float as the
// mixer stores it; read from a table built once per process by the first
// create_counters of speed mode 0 or 1 (the counts are bytes, so every quotient the
// model can form is in it, computed the same way).
struct PairProbabilities {
    float p[256][256];
};
extern PairProbabilities pair_probabilities;
inline float pair_probability(uint8_t count0, uint8_t count1) { return pair_probabilities.p[count0][count1]; }

// set_symbol_parameters: before each symbol (speed modes 0 and 1), chooses the
// halving limits and the probe length from TextRank.
void set_symbol_parameters(CounterModels& m, const StreamAnalysis& a);

// predict_byte_ppm: the byte that the counters of region 0 predict, bit by bit,
// following the coded bits (claiming slots on the way, as find_slot does).
uint32_t predict_byte_ppm(CounterModels& m);

// expected_byte: before each symbol in speed mode 0, the byte the DMC steering walks
// through: in steady text the one the counters predict, unless MATCH agrees far back
// (beyond 6 * TextRank + 6 symbols); otherwise the MATCH byte.
inline uint32_t expected_byte(CounterModels& m, const StreamAnalysis& a) {
    if (steady_text(a) && a.match_length <= 6 * a.TextRank + 6) return predict_byte_ppm(m);
    return a.predicted_byte;
}

// update_counters: the counter part of the post-bit update: plain increment of the
// coded bit's count in all eight pairs, the adaptive increment of the mode in force,
// and halving of a pair whose coded-bit count passed its limit.
// p_final is final_p0; p_pair the eight pair probabilities as the mixer stored them
// (ctx0..ctx4, direct17, direct11, direct7).
void update_counters(CounterModels& m, const StreamAnalysis& a, int bit, float p_final, const float p_pair[8]);
