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
// The entry a rebuild linked into the tree and append_history then overwrote.
static int32_t stale_position = 0;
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
    stale_position = 0;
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
// b[-1], ...), at most n; only the symbol bytes are compared. Four comparisons at a
// time: on binary data agreements run long.
static inline int32_t agreement(const int32_t* a, const int32_t* b, int32_t n) {
    const __m128i symbol_bytes = _mm_set1_epi32(0xFF);
    int32_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a - j - 3));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b - j - 3));
        const __m128i differ = _mm_and_si128(_mm_xor_si128(va, vb), symbol_bytes);
        const int equal = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(differ, _mm_setzero_si128())));
        if (equal != 0xF) return j + 3 - (31 - __builtin_clz((unsigned)(~equal & 0xF)));  // lane 3 is a[-j]
    }
    while (j < n && ((a[-j] ^ b[-j]) & 0xFF) == 0) ++j;
    return j;
}

// The walk from the root towards position `pos`, comparing up to limit + 1 symbols
// per node. With `record`, the longest agreement on the path (ties to the node
// visited last) becomes match_length and its follower predicted_byte. Then `pos`
// is linked below the last node, unless it agrees with it on limit + 1 symbols.
//
// Every linked position keeps its agreement with its parent above its symbol byte
// (parent_agreement). With a, the agreement of pos with the parent, and e, that of
// the node with the parent, the agreement of pos with the node follows without a
// comparison when a and e differ: it is the smaller of the two, and pos turns the
// way it turned at the parent (e > a) or away from the side the node hangs on
// (e < a). Only when a = e are symbols compared, from a on. So a walk through
// nodes that agree ever longer (runs of one byte) costs the length of the path plus
// that of the longest agreement, not their product. The entry a rebuild overwrites
// after linking it (stale_position) was placed by its old symbol and is compared
// from the start.
static inline int32_t parent_agreement(int32_t node) { return history[node] >> 8; }
static inline int32_t symbol_at(int32_t index) { return history[index] & 0xFF; }

static void insert_position(int32_t pos, int32_t limit, bool record) {
    int32_t node = tree_root;
    int32_t last = tree_root;
    int32_t above = -1;      // agreement of pos with the parent of node; -1 at the root
    bool greater = false;    // the way pos turned at the parent
    uint32_t next = 0;
    while (node != 0) {
        if (record && node + 1 < history_entries) next = (uint32_t)history[node + 1] & 0xFF;
        int32_t equal;
        const int32_t e = above < 0 || node == stale_position ? -1 : parent_agreement(node);
        if (e > above) {
            equal = above;  // the node agrees with the parent beyond pos: same turn
        } else if (e >= 0 && e < above) {
            equal = e;  // pos agrees with the parent beyond the node: away from the node's side
            greater = !greater;
        } else {
            const int32_t known = e < 0 ? 0 : e;
            equal = known + agreement(&history[pos - known], &history[node - known], limit + 1 - known);
            if (equal <= limit) greater = symbol_at(pos - equal) > symbol_at(node - equal);
        }
        // Every equal comparison that reaches match_length or beyond records the node.
        if (record && equal >= 1 && (uint32_t)equal >= (uint32_t)match_length) {
            match_length = equal;
            predicted_byte = next;
        }
        last = node;
        if (equal > limit) return;  // pos agrees with this node throughout: not linked
        above = equal;
        node = greater ? greater_child[node] : less_child[node];
    }
    if (greater) greater_child[last] = pos;
    else less_child[last] = pos;
    history[pos] = symbol_at(pos) | (above << 8);
}

// rebuild_match_tree: at a wrap, re-appends the newer half of the old pass behind
// the guard zone and links it into a fresh tree.
static void rebuild_match_tree() {
    for (int32_t i = 0; i < history_entries; ++i) less_child[i] = greater_child[i] = 0;
    match_limit = 64;
    for (int32_t j = history_size / 2 + 65535; j < history_size + 65534; ++j) {
        ++history_cursor;
        history[history_cursor] = history[j] & 0xFF;  // the symbol, without its old link
        insert_position(history_cursor, match_limit, false);
    }
    stale_position = history_cursor;  // append_history stores the new symbol over it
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
