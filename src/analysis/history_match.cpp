// History buffer and MATCH model.
//
// The MATCH model predicts that the stream continues as it did after the longest
// earlier stretch that ends like the newest symbols. The MATCH tree orders history
// positions by the symbols before them, read backwards, so one root-to-leaf walk
// towards the newest position passes the positions that agree with it longest.
#include <immintrin.h>

#include <cstdio>
#include <cstdlib>

#include "analysis/stream_analysis.h"
#include "cli/stores.h"

int32_t* history = nullptr;
int32_t history_cursor = 65535;
uint32_t history_run = 0;
int32_t history_entries = 0;
int32_t match_length = 0;
uint32_t predicted_byte = 0;
int32_t match_limit = 0;

// MATCH tree children, indexed by history position; 0 means no child.
static int32_t* less_child = nullptr;
static int32_t* greater_child = nullptr;
constexpr int32_t tree_root = 65535;

static void memory_failed() {
    std::printf("Memory Allocation failed.\n");
    std::exit(1);
}

void init_history() {
    history_entries = history_size + 65535;
    history_cursor = 65535;
    history_run = 0;
    std::free(history);  // obtained once per run; tests start again
    std::free(less_child);
    std::free(greater_child);
    less_child = greater_child = nullptr;
    history = static_cast<int32_t*>(obtain_store(sizeof(int32_t) * (size_t)history_entries));
    if (history == nullptr) memory_failed();
    for (int32_t i = 0; i < history_entries; ++i) history[i] = i & 0xFF;
    if (SpeedMode == 0) {
        less_child = static_cast<int32_t*>(std::calloc((size_t)history_entries, sizeof(int32_t)));
        greater_child = static_cast<int32_t*>(std::calloc((size_t)history_entries, sizeof(int32_t)));
        if (less_child == nullptr || greater_child == nullptr) memory_failed();
    }
}

// The number of equal symbols going backwards from a and b (a[0] vs b[0], a[-1] vs
// b[-1], ...), at most n. Four comparisons at a time: on binary data the agreements
// run to the limit of 6 x TextRank + 6 symbols at every node of a walk.
static inline int32_t agreement(const int32_t* a, const int32_t* b, int32_t n) {
    int32_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a - j - 3));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b - j - 3));
        const int equal = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(va, vb)));
        if (equal != 0xF) return j + 3 - (31 - __builtin_clz((unsigned)(~equal & 0xF)));  // lane 3 is a[-j]
    }
    while (j < n && a[-j] == b[-j]) ++j;
    return j;
}

// The walk from the root towards position `pos`, comparing up to limit + 1 symbols
// per node. With `record`, the longest agreement on the path (ties to the node
// visited last) becomes match_length and its follower predicted_byte. Then `pos`
// is linked below the last node, unless it agrees with it on limit + 1 symbols.
static void insert_position(int32_t pos, int32_t limit, bool record) {
    int32_t node = tree_root;
    int32_t last = tree_root;
    uint32_t next = 0;
    while (node != 0) {
        if (record && node + 1 < history_entries) next = (uint32_t)history[node + 1] & 0xFF;
        const int32_t equal = agreement(&history[pos], &history[node], limit + 1);
        // Every equal comparison that reaches match_length or beyond records the node.
        if (record && equal >= 1 && (uint32_t)equal >= (uint32_t)match_length) {
            match_length = equal;
            predicted_byte = next;
        }
        last = node;
        if (equal > limit) node = 0;
        else node = history[pos - equal] > history[node - equal] ? greater_child[node] : less_child[node];
    }
    const int32_t equal = agreement(&history[pos], &history[last], limit + 1);
    if (equal > limit) return;
    if (history[pos - equal] > history[last - equal]) greater_child[last] = pos;
    else less_child[last] = pos;
}

// rebuild_match_tree: at a wrap, re-appends the newer half of the old pass behind
// the guard zone and links it into a fresh tree.
static void rebuild_match_tree() {
    for (int32_t i = 0; i < history_entries; ++i) less_child[i] = greater_child[i] = 0;
    match_limit = 64;
    for (int32_t j = history_size / 2 + 65535; j < history_size + 65534; ++j) {
        ++history_cursor;
        history[history_cursor] = history[j];
        insert_position(history_cursor, match_limit, false);
    }
}

void append_history(int32_t symbol) {
    if (history_cursor + 1 == history_entries) {
        history_cursor = 65535;
        if (SpeedMode == 0) rebuild_match_tree();
        history_run = 0;
    } else {
        ++history_cursor;
    }
    history[history_cursor] = symbol;
    ++history_run;
}

void match_search() {
    match_limit = 6 * TextRank + 6;
    match_length = 0;
    predicted_byte = 0;
    insert_position(history_cursor, match_limit, true);
}
