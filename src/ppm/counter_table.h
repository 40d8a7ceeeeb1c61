// counter_table.h: the PPM counter models of speed modes 0 and 1.
//
// Eight counter pairs are looked up afresh for every bit: five found by hashing a
// 32-bit context key into the shared CounterTable (one region per context), three
// read directly from tables indexed by the last 7, 11 and 17 coded bits. A pair's
// counts of 0 and 1 bits give its probability of a 0 bit.
#pragma once

#include <cstdint>

#include "cli/run_settings.h"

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
extern CounterSlot counter_table[counter_slots];

// A direct table: one pair per value of the last `bits` coded bits.
template <int Size>
struct DirectTable {
    uint8_t count0[Size];
    uint8_t count1[Size];
};
extern DirectTable<128> direct7;
extern DirectTable<2048> direct11;
extern DirectTable<131072> direct17;

// bit_history: every coded bit, newest in bit 0 (speed modes 0 and 1 only).
extern uint32_t bit_history;

// The current pairs for the next bit: absolute CounterTable slots of ctx0..ctx4 and
// the indices into the direct tables.
extern uint32_t ctx_slot[5];
extern uint32_t direct7_index, direct11_index, direct17_index;

// Per-symbol parameters (set_symbol_parameters).
extern int32_t probe_limit;  // 3 or 30
extern int32_t halving_limit[8];  // ctx0..ctx4, direct17, direct11, direct7

// init_counters: every slot empty with counts 1, every direct count 1.
void init_counters();

// find_slot: the slot of `key` in `region`, probing triangular offsets from the
// key's home slot (wrapping inside the region) for up to probe_limit slots. A found
// key is returned as it is; an empty slot is claimed; after probe_limit occupied
// slots the one with the smallest count sum (the earliest on a tie) is taken over
// with both counts reset to 1.
uint32_t find_slot(int32_t region, uint32_t key);

// update_contexts: after each coded bit, shifts the bit into bit_history and forms
// the eight pairs for the next bit. Does nothing in speed mode 2.
void update_contexts_mixed(int bit, int bit_pos);
inline void update_contexts(int bit, int bit_pos) {
    if (SpeedMode != 2) update_contexts_mixed(bit, bit_pos);
}

// counter_probability: count0 / (count0 + count1) in extended precision.
inline ext counter_probability(uint32_t count0, uint32_t count1) { return (ext)count0 / (ext)(count0 + count1); }

// pair_probability: counter_probability of two byte counts, rounded to a float as the
// mixer stores it; read from a table built once by init_counters (the counts are
// bytes, so every quotient the model can form is in it, computed the same way).
extern float pair_probability_table[256][256];
inline float pair_probability(uint8_t count0, uint8_t count1) { return pair_probability_table[count0][count1]; }

// set_symbol_parameters: before each symbol, advances word_pos and chooses the
// halving limits and the probe length from TextRank. Nothing in speed mode 2.
void set_symbol_parameters();

// update_counters: the counter part of the post-bit update: plain increment of the
// coded bit's count in all eight pairs, the adaptive increment of the mode in force,
// and halving of a pair whose coded-bit count passed its limit.
// p_final is final_p0; p_pair the eight pair probabilities as the mixer stored them
// (ctx0..ctx4, direct17, direct11, direct7).
void update_counters(int bit, float p_final, const float p_pair[8]);

// Adaptive-increment state.
extern int32_t stability_run;
extern int32_t last_rank_distance;
