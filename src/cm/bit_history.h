// bit_history.h: bit histories and the adaptive maps that turn them into
// probabilities.
//
// A bit history is one byte: a state standing for a pair of counts (n0, n1) of the
// zeros and ones seen in a context, the older ones discounted. A new bit adds one to
// its own count and, when the other count is above 2, halves that one (plus one):
// a context that changes its mind is believed to have changed. The pairs are bounded
// so that there are fewer than 256: the more the counts disagree, the smaller the
// bound of the larger one (50 when the other is 0, down to 7 when both are 7).
// State 0 is (0, 0), a context never seen.
//
// A StateMap learns what each state (or any small context) actually predicts: a
// 22-bit probability and a count per entry, moved towards each bit by 1/(count +
// 1.5), the count capped, so that it first averages and then tracks.
#pragma once

#include <cstdint>

struct BitHistoryTable {
    uint8_t next[256][2];   // the state after a 0 and after a 1
    uint8_t n0[256], n1[256];
    uint8_t priority[256];  // n0 + n1, capped at 255: how much a slot has seen
    // The shift of a context's confidence input p - 2048: 1 for a state that has seen
    // one bit value only (a context that has never been contradicted), else 3.
    uint8_t confidence_shift[256];
    int states = 0;
};

extern const BitHistoryTable bit_history;

constexpr int state_map_limit = 1023;

// An entry: probability of a 1 in the high 22 bits, count in the low 10.
struct StateMap {
    uint32_t* entry = nullptr;  // `size` entries, the caller's store
};

// The reciprocals 65536 / (n + 1.5), n = 0 .. 1023, rounded down.
struct StateMapRates {
    int32_t r[state_map_limit + 1];
};
constexpr StateMapRates build_state_map_rates() {
    StateMapRates t{};
    for (int n = 0; n <= state_map_limit; ++n) t.r[n] = 131072 / (2 * n + 3);
    return t;
}
inline constexpr StateMapRates state_map_rates = build_state_map_rates();

// init_state_map: entries for `size` contexts; with `by_state` each entry starts at
// its state's (n1 + 0.5) / (n0 + n1 + 1) (context i is state i mod 256), else 1/2.
void init_state_map(StateMap& map, uint32_t* store, uint32_t size, bool by_state);

inline int state_map_p(const StateMap& map, uint32_t cx) { return (int)(map.entry[cx] >> 20); }  // 12 bits

inline void state_map_update(StateMap& map, uint32_t cx, int bit, int limit) {
    uint32_t& e = map.entry[cx];
    const uint32_t n = e & 1023, p = e >> 10;
    const int32_t target = bit ? (1 << 22) - 1 : 0;
    const int32_t delta = (int32_t)(((int64_t)(target - (int32_t)p) * state_map_rates.r[n]) >> 16);
    e = (uint32_t)((int32_t)p + delta) << 10 | (n < (uint32_t)limit ? n + 1 : n);
}
