// History buffer and MATCH model.
//
// The MATCH model predicts that the stream continues as it did after the longest
// earlier stretch that ends like the newest symbols. The MATCH tree orders history
// positions by the symbols before them, read backwards, so one root-to-leaf walk
// towards the newest position passes the positions that agree with it longest.
#include <cassert>
#include <cstdlib>

#include "analysis/stream_analysis.h"
#include "platform/platform.h"
#include "platform/simd.h"

#if TARVIK_SSE
#include <immintrin.h>
#endif

constexpr int32_t tree_root = 65535;

bool create_analysis(StreamAnalysis& a, int32_t speed_mode, bool image_detection, bool audio_detection,
                     int32_t history_size) {
    a.speed_mode = speed_mode;
    a.image_detection = image_detection;
    a.audio_detection = audio_detection;
    a.history_size = history_size;
    a.history_entries = history_size + 65535;
    for (int i = 0; i < 256; ++i) a.mtf_list[i] = (uint8_t)i;
    a.history = static_cast<int32_t*>(obtain_store(sizeof(int32_t) * (size_t)a.history_entries));
    if (a.history == nullptr) return false;
    for (int32_t i = 0; i < a.history_entries; ++i) a.history[i] = i & 0xFF;
    if (speed_mode == 0) {
        a.less_child = static_cast<int32_t*>(std::calloc((size_t)a.history_entries, sizeof(int32_t)));
        a.greater_child = static_cast<int32_t*>(std::calloc((size_t)a.history_entries, sizeof(int32_t)));
        if (a.less_child == nullptr || a.greater_child == nullptr) return false;
    }
    return true;
}

void release_analysis(StreamAnalysis& a) {
    release_store(a.history);
    std::free(a.less_child);
    std::free(a.greater_child);
    a.history = a.less_child = a.greater_child = nullptr;
}

// The number of equal symbols going backwards from a and b (a[0] vs b[0], a[-1] vs
// b[-1], ...), at most n; only the symbol bytes are compared. Four comparisons at a
// time with SSE (on binary data agreements run long), one at a time otherwise.
static inline int32_t agreement(const int32_t* a, const int32_t* b, int32_t n) {
    int32_t j = 0;
#if TARVIK_SSE
    const __m128i symbol_bytes = _mm_set1_epi32(0xFF);
    for (; j + 4 <= n; j += 4) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a - j - 3));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b - j - 3));
        const __m128i differ = _mm_and_si128(_mm_xor_si128(va, vb), symbol_bytes);
        const int equal = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(differ, _mm_setzero_si128())));
        if (equal != 0xF) return j + 3 - (31 - __builtin_clz((unsigned)(~equal & 0xF)));  // lane 3 is a[-j]
    }
#endif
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
static inline int32_t parent_agreement(const StreamAnalysis& a, int32_t node) { return a.history[node] >> 8; }
static inline int32_t symbol_at(const StreamAnalysis& a, int32_t index) { return a.history[index] & 0xFF; }

static void insert_position(StreamAnalysis& a, int32_t pos, int32_t limit, bool record) {
    // Every comparison looks back at most limit + 1 symbols from positions at or
    // after the root: the guard zone keeps that inside the array.
    assert(pos > tree_root && pos < a.history_entries && limit + 1 <= tree_root);
    int32_t* const history = a.history;
    int32_t node = tree_root;
    int32_t last = tree_root;
    int32_t above = -1;      // agreement of pos with the parent of node; -1 at the root
    bool greater = false;    // the way pos turned at the parent
    uint32_t next = 0;
    while (node != 0) {
        if (record && node + 1 < a.history_entries) next = (uint32_t)history[node + 1] & 0xFF;
        int32_t equal;
        const int32_t e = above < 0 || node == a.stale_position ? -1 : parent_agreement(a, node);
        if (e > above) {
            equal = above;  // the node agrees with the parent beyond pos: same turn
        } else if (e >= 0 && e < above) {
            equal = e;  // pos agrees with the parent beyond the node: away from the node's side
            greater = !greater;
        } else {
            const int32_t known = e < 0 ? 0 : e;
            assert(node >= tree_root && node < a.history_entries);
            equal = known + agreement(&history[pos - known], &history[node - known], limit + 1 - known);
            if (equal <= limit) greater = symbol_at(a, pos - equal) > symbol_at(a, node - equal);
        }
        // Every equal comparison that reaches match_length or beyond records the node.
        if (record && equal >= 1 && (uint32_t)equal >= (uint32_t)a.match_length) {
            a.match_length = equal;
            a.predicted_byte = next;
        }
        last = node;
        if (equal > limit) return;  // pos agrees with this node throughout: not linked
        above = equal;
        node = greater ? a.greater_child[node] : a.less_child[node];
    }
    if (greater) a.greater_child[last] = pos;
    else a.less_child[last] = pos;
    history[pos] = symbol_at(a, pos) | (above << 8);
}

// rebuild_match_tree: at a wrap, re-appends the newer half of the old pass behind
// the guard zone and links it into a fresh tree.
static void rebuild_match_tree(StreamAnalysis& a) {
    for (int32_t i = 0; i < a.history_entries; ++i) a.less_child[i] = a.greater_child[i] = 0;
    a.match_limit = 64;
    for (int32_t j = a.history_size / 2 + 65535; j < a.history_size + 65534; ++j) {
        ++a.history_cursor;
        a.history[a.history_cursor] = a.history[j] & 0xFF;  // the symbol, without its old link
        insert_position(a, a.history_cursor, a.match_limit, false);
    }
    a.stale_position = a.history_cursor;  // append_history stores the new symbol over it
}

void append_history(StreamAnalysis& a, int32_t symbol) {
    if (a.history_cursor + 1 == a.history_entries) {
        a.history_cursor = 65535;
        if (a.speed_mode == 0) rebuild_match_tree(a);
        a.history_run = 0;
    } else {
        ++a.history_cursor;
    }
    a.history[a.history_cursor] = symbol;
    ++a.history_run;
}

void match_search(StreamAnalysis& a) {
    a.match_limit = 6 * a.TextRank + 6;
    a.match_length = 0;
    a.predicted_byte = 0;
    insert_position(a, a.history_cursor, a.match_limit, true);
}
