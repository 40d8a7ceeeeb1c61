// The bit-history states, enumerated once from the rules in bit_history.h.
#include "cm/bit_history.h"

#include <cstring>

// The largest count allowed beside a smaller count of m (m = 0 .. 7).
static const int count_bound[8] = {50, 30, 20, 14, 10, 8, 7, 7};

static bool allowed(int n0, int n1) {
    const int lo = n0 < n1 ? n0 : n1, hi = n0 < n1 ? n1 : n0;
    return lo <= 7 && hi <= count_bound[lo];
}

// The counts after `bit`: its own count grows, the other's is discounted, and the
// pair is brought back within the bounds (the larger count saturates).
static void step(int& n0, int& n1, int bit) {
    int& own = bit ? n1 : n0;
    int& other = bit ? n0 : n1;
    ++own;
    if (other > 2) other = other / 2 + 1;
    while (!allowed(n0, n1)) {
        if (own > other) --own;
        else --other;
    }
}

static BitHistoryTable build_bit_history() {
    BitHistoryTable t{};
    int index[64][64];
    std::memset(index, -1, sizeof index);
    // States in order of total count, then n1, so that state 0 is (0, 0).
    int count = 0;
    std::memset(t.confidence_shift, 3, sizeof t.confidence_shift);
    for (int total = 0; total <= 100; ++total)
        for (int n1 = 0; n1 <= total; ++n1) {
            const int n0 = total - n1;
            if (n0 < 64 && n1 < 64 && allowed(n0, n1)) {
                index[n0][n1] = count;
                t.n0[count] = (uint8_t)n0, t.n1[count] = (uint8_t)n1;
                t.priority[count] = (uint8_t)(total < 255 ? total : 255);
                if ((n0 == 0) != (n1 == 0)) t.confidence_shift[count] = 1;
                ++count;
            }
        }
    for (int s = 0; s < count; ++s)
        for (int bit = 0; bit < 2; ++bit) {
            int n0 = t.n0[s], n1 = t.n1[s];
            step(n0, n1, bit);
            t.next[s][bit] = (uint8_t)index[n0][n1];
        }
    t.states = count;
    return t;
}

const BitHistoryTable bit_history = build_bit_history();

void init_state_map(StateMap& map, uint32_t* store, uint32_t size, bool by_state) {
    map.entry = store;
    for (uint32_t i = 0; i < size; ++i) {
        uint32_t p = 1u << 21;
        if (by_state) {
            const uint32_t s = i & 255, n0 = bit_history.n0[s], n1 = bit_history.n1[s];
            p = (uint32_t)(((uint64_t)(2 * n1 + 1) << 22) / (2 * (n0 + n1) + 2));
            if (p > (1u << 22) - 1) p = (1u << 22) - 1;
        }
        store[i] = p << 10;
    }
}
