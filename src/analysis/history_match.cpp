// History buffer and MATCH model.
//
// The MATCH model predicts that the stream continues as it did after the longest
// earlier stretch that ends like the newest symbols. The format's MATCH tree orders
// history positions by the symbols before them, read backwards, so one root-to-leaf
// walk towards the newest position passes the positions that agree with it longest;
// an ordered index over the same positions gives the same answers (see below).
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "analysis/stream_analysis.h"
#include "platform/platform.h"
#include "platform/simd.h"

#if TARVIK_SSE
#include <immintrin.h>
#endif

constexpr int32_t tree_root = 65535;

static void reset_match_index(StreamAnalysis& a);

constexpr int32_t block_words = 32;  // the MATCH index is made of blocks of 32 words

bool create_analysis(StreamAnalysis& a, int32_t speed_mode, bool image_detection, bool audio_detection,
                     int32_t history_size) {
    a.speed_mode = speed_mode;
    a.image_detection = image_detection;
    a.audio_detection = audio_detection;
    a.history_size = history_size;
    for (int i = 0; i < 256; ++i) a.mtf_list[i] = (uint8_t)i;
    // A stream that watches no symbols never looks at the history, so it is not
    // obtained at all, which spares the start-up its pages (0.85 MB at -m0).
    if (!watches_symbols(a)) return true;
    a.history_entries = history_size + 65535;
    a.history = static_cast<uint8_t*>(obtain_store((size_t)a.history_entries));
    if (a.history == nullptr) return false;
    // Every entry i starts as i & 0xFF: 256 entries written once, then copied in
    // blocks of 256 (a stream's start-up, megabytes in the larger settings).
    const int32_t first = a.history_entries < 256 ? a.history_entries : 256;
    for (int32_t i = 0; i < first; ++i) a.history[i] = (uint8_t)i;
    for (int32_t i = 256; i < a.history_entries; i += 256) {
        const int32_t n = a.history_entries - i < 256 ? a.history_entries - i : 256;
        std::memcpy(a.history + i, a.history, (size_t)n);
    }
    if (speed_mode == 0) {
        // Two words per history entry, as two child arrays of a binary tree would take.
        // A repacked index holds 30 positions per leaf and 8 children per inner block,
        // about 1.15 words per position, and no more positions than entries are linked.
        a.pool_blocks = (int32_t)((2 * (size_t)a.history_entries) / block_words);
        a.match_pool = static_cast<int32_t*>(std::calloc((size_t)a.pool_blocks * block_words, sizeof(int32_t)));
        if (a.match_pool == nullptr) return false;
        reset_match_index(a);
    }
    return true;
}

void release_analysis(StreamAnalysis& a) {
    release_store(a.history);
    std::free(a.match_pool);
    a.history = nullptr;
    a.match_pool = nullptr;
}

// The number of equal symbols going backwards from a and b (a[0] vs b[0], a[-1] vs
// b[-1], ...), at most n. Sixteen comparisons at a time with SSE (on binary data
// agreements run long), one at a time otherwise.
static inline int32_t agreement(const uint8_t* a, const uint8_t* b, int32_t n) {
    int32_t j = 0;
#if TARVIK_SSE
    for (; j + 16 <= n; j += 16) {
        const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a - j - 15));
        const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b - j - 15));
        const int equal = _mm_movemask_epi8(_mm_cmpeq_epi8(va, vb));
        if (equal != 0xFFFF) return j + 15 - (31 - __builtin_clz((unsigned)(~equal & 0xFFFF)));  // lane 15 is a[-j]
    }
#endif
    while (j < n && a[-j] == b[-j]) ++j;
    return j;
}

// ---- The MATCH index --------------------------------------------------------------
//
// The MATCH tree of the format is a binary search tree that grows by insertion, so
// its answer depends only on the order of the linked positions (by their preceding
// symbols read backwards) and on their age, not on the tree's shape: the walk
// towards a position x with limit L passes both in-order neighbours of x, and the
// longest agreement on the path is that of one of them; ties go to the node visited
// later, which is the younger one. If some linked positions agree with x on L + 1
// symbols, they form a range of the order, and the walk stops at the first of them it
// meets, their common ancestor, which is the oldest; x is then not linked.
//
// So the index keeps the linked positions in sorted order in B+trees with the
// smallest position under each child, and answers with the two neighbours of x and,
// when some agree on L + 1 symbols, the smallest position in their range: about
// twenty string comparisons per search in place of a walk that is hundreds of nodes
// deep on binary data.
//
// The one irregular node is the entry a rebuild links last, which append_history
// overwrites with the new symbol at once (stale_position, S). It hangs where its old
// content belonged, in the gap between two neighbours of match_main (stale_gap);
// any later position that falls in that gap reaches S, is compared with S's new
// content and goes on into one of S's two subtrees (match_below_less or
// match_below_greater by that comparison). The first search after the rebuild looks
// for S's new content; when that falls in another gap of match_main and agrees with
// no node on L + 1 symbols, S is linked a second time there (moved_gap), with the
// same two subtrees below it. Positions that reach S are kept in those two sets, the
// others in match_main; each walk is then the walk in match_main, followed, when it
// ends in one of S's gaps, by S and the walk in the subtree, in the order of age.

constexpr int32_t leaf_keys = 30;  // leaf: count, next leaf, 30 positions
constexpr int32_t inner_fan = 10;  // inner: count, unused, 10 keys, 10 children, 10 least positions
constexpr int32_t max_levels = 24;

static inline int32_t* block_at(const StreamAnalysis& a, int32_t b) { return a.match_pool + (size_t)b * block_words; }
static inline int32_t* leaf_key(int32_t* blk) { return blk + 2; }
static inline int32_t* inner_key(int32_t* blk) { return blk + 2; }  // key[i]: the first position under child i, i >= 1
static inline int32_t* inner_child(int32_t* blk) { return blk + 2 + inner_fan; }
static inline int32_t* inner_least(int32_t* blk) { return blk + 2 + 2 * inner_fan; }

static int32_t take_block(StreamAnalysis& a) {
    int32_t b;
    if (a.pool_free >= 0) {
        b = a.pool_free;
        a.pool_free = block_at(a, b)[1];
        --a.pool_free_count;
    } else {
        assert(a.pool_top < a.pool_blocks);
        b = a.pool_top++;
    }
    return b;
}

static void give_block(StreamAnalysis& a, int32_t b) {
    int32_t* blk = block_at(a, b);
    blk[0] = -1;
    blk[1] = a.pool_free;
    a.pool_free = b;
    ++a.pool_free_count;
}

// A new leaf holding position `pos` as the whole set.
static void start_set(StreamAnalysis& a, MatchSet& set, int32_t pos) {
    set.root = take_block(a);
    set.height = 0;
    int32_t* blk = block_at(a, set.root);
    blk[0] = 1;
    blk[1] = -1;
    leaf_key(blk)[0] = pos;
}

static void reset_match_index(StreamAnalysis& a) {
    a.pool_top = 0;
    a.pool_free = -1;
    a.pool_free_count = 0;
    a.match_main = a.match_below_less = a.match_below_greater = MatchSet{};
    a.stale_position = 0;
    a.stale_gap[0] = a.stale_gap[1] = a.moved_gap[0] = a.moved_gap[1] = 0;
    a.moved_linked = false;
    start_set(a, a.match_main, tree_root);
}

// Where position x falls in a set, compared on at most n = limit + 1 symbols: the
// block and index taken at every level, and the neighbours of x with their
// agreements (0 for none). With class_left, positions that agree with x on n symbols
// count as after x (the lower end of their range), otherwise as before it.
struct Bounds {
    int32_t pred = 0, succ = 0;
    int32_t pred_agree = 0, succ_agree = 0;
};

struct Location {
    int32_t levels = 0;
    int32_t block[max_levels];
    int32_t index[max_levels];  // at the leaf: the number of its positions before x
    Bounds entered[max_levels];  // the neighbours known on entering each level
    int32_t class_level = -1;    // the first level that met a position agreeing on n symbols
    int32_t pred = 0, succ = 0;
    int32_t pred_agree = 0, succ_agree = 0;
};

// With `above`, the walk to the upper end of the range of positions that agree on
// n symbols: it takes the walk to the lower end (`above`) as far as that met none of
// them, and goes on from there.
static void locate(const StreamAnalysis& a, const MatchSet& set, int32_t x, int32_t n, bool class_left, Location& at,
                   const Location* above = nullptr) {
    const uint8_t* const history = a.history;
    at.pred = at.succ = at.pred_agree = at.succ_agree = 0;
    at.levels = 0;
    at.class_level = -1;
    if (set.root < 0) return;
    // Every position between two known ones agrees with x at least as far as the
    // shorter of their agreements: comparisons start there.
    const auto before_x = [&](int32_t key) {
        const int32_t known = at.pred_agree < at.succ_agree ? at.pred_agree : at.succ_agree;
        const int32_t equal = known + agreement(&history[x - known], &history[key - known], n - known);
        const bool before =
            equal < n ? history[x - equal] > history[key - equal] : !class_left;
        if (before) at.pred = key, at.pred_agree = equal;
        else at.succ = key, at.succ_agree = equal;
        return before;
    };
    int32_t b = set.root;
    if (above != nullptr) {
        const int32_t depth = above->class_level;
        for (int32_t d = 0; d < depth; ++d) at.block[d] = above->block[d], at.index[d] = above->index[d];
        at.levels = depth;
        const Bounds& known = above->entered[depth];
        at.pred = known.pred, at.succ = known.succ;
        at.pred_agree = known.pred_agree, at.succ_agree = known.succ_agree;
        b = above->block[depth];
    }
    for (;;) {
        const int32_t d = at.levels;
        at.entered[d] = Bounds{at.pred, at.succ, at.pred_agree, at.succ_agree};
        int32_t* blk = block_at(a, b);
        const bool leaf = d == set.height;
        const int32_t* key = leaf ? leaf_key(blk) : inner_key(blk);
        // In a leaf the first position is the key that led here, when one did.
        int32_t lo = leaf && at.pred == 0 ? 0 : 1, hi = blk[0];
        // The search compares x with a few of these keys, each comparison waiting on
        // the key's symbols in the history: ask for them all at once, from where
        // the comparisons will start (both lines of its first 16 symbols, read
        // backwards).
        {
            const int32_t known = at.pred_agree < at.succ_agree ? at.pred_agree : at.succ_agree;
            for (int32_t i = lo; i < hi; ++i) {
                __builtin_prefetch(&history[key[i] - known]);
                __builtin_prefetch(&history[key[i] - known - 15]);
            }
        }
        while (lo < hi) {
            const int32_t mid = (lo + hi) >> 1;
            if (before_x(key[mid])) lo = mid + 1;
            else hi = mid;
        }
        if (at.class_level < 0 && at.succ_agree == n) at.class_level = d;
        at.block[d] = b;
        at.levels = d + 1;
        if (leaf) {
            at.index[d] = lo;
            return;
        }
        at.index[d] = lo - 1;
        b = inner_child(blk)[lo - 1];
    }
}

static inline int32_t least_of(const int32_t* v, int32_t from, int32_t to, int32_t m) {
    for (int32_t i = from; i < to; ++i) m = v[i] < m ? v[i] : m;
    return m;
}

// The smallest position between the places of two locations in the same set (the
// lower at `from`, the upper at `to`); 0 when the range is empty.
static int32_t least_between(const StreamAnalysis& a, const Location& from, const Location& to) {
    const int32_t leaf = from.levels - 1;
    int32_t m = INT32_MAX;
    int32_t level = 0;
    while (level < leaf && from.index[level] == to.index[level]) ++level;
    if (level == leaf) {
        m = least_of(leaf_key(block_at(a, from.block[leaf])), from.index[leaf], to.index[leaf], m);
    } else {
        m = least_of(inner_least(block_at(a, from.block[level])), from.index[level] + 1, to.index[level], m);
        for (int32_t l = level + 1; l < leaf; ++l) {
            int32_t* f = block_at(a, from.block[l]);
            m = least_of(inner_least(f), from.index[l] + 1, f[0], m);
            m = least_of(inner_least(block_at(a, to.block[l])), 0, to.index[l], m);
        }
        int32_t* f = block_at(a, from.block[leaf]);
        m = least_of(leaf_key(f), from.index[leaf], f[0], m);
        m = least_of(leaf_key(block_at(a, to.block[leaf])), 0, to.index[leaf], m);
    }
    return m == INT32_MAX ? 0 : m;
}

// What a walk through a set finds for x: the neighbours and, if some positions agree
// with x on all n symbols, the oldest of them (else 0).
struct SetAnswer {
    Location at;
    int32_t oldest = 0;
};

static void ask_set(const StreamAnalysis& a, const MatchSet& set, int32_t x, int32_t n, SetAnswer& r) {
    locate(a, set, x, n, true, r.at);
    r.oldest = 0;
    if (r.at.succ_agree == n) {
        Location end;
        locate(a, set, x, n, false, end, &r.at);
        r.oldest = least_between(a, r.at, end);
        assert(r.oldest != 0);
    }
}

// Inserts position x (younger than every position in the set) at its location.
static void insert_at(StreamAnalysis& a, MatchSet& set, const Location& at, int32_t x) {
    if (set.root < 0) {
        start_set(a, set, x);
        return;
    }
    int32_t level = at.levels - 1;
    int32_t* blk = block_at(a, at.block[level]);
    int32_t p = at.index[level];
    int32_t count = blk[0];
    int32_t* key = leaf_key(blk);
    if (count < leaf_keys) {
        for (int32_t i = count; i > p; --i) key[i] = key[i - 1];
        key[p] = x;
        blk[0] = count + 1;
        return;  // the least position under each child stays: x is the youngest
    }
    // Split the leaf; an insertion at either end leaves the far part full, so that
    // positions arriving in order fill the leaves.
    int32_t all[leaf_keys + 1];
    for (int32_t i = 0, j = 0; i <= count; ++i) all[i] = i == p ? x : key[j++];
    const int32_t keep = p == count ? leaf_keys - 2 : p == 0 ? 3 : (count + 1) / 2;
    const int32_t nb = take_block(a);
    blk = block_at(a, at.block[level]);
    int32_t* nblk = block_at(a, nb);
    nblk[0] = count + 1 - keep;
    nblk[1] = blk[1];
    blk[0] = keep;
    blk[1] = nb;
    for (int32_t i = 0; i < keep; ++i) leaf_key(blk)[i] = all[i];
    for (int32_t i = keep; i <= count; ++i) leaf_key(nblk)[i - keep] = all[i];
    int32_t left_least = least_of(all, 0, keep, INT32_MAX);
    int32_t up_key = all[keep], up_child = nb, up_least = least_of(all, keep, count + 1, INT32_MAX);
    int32_t left = at.block[level];
    // Carry the new right block up.
    while (--level >= 0) {
        blk = block_at(a, at.block[level]);
        const int32_t i = at.index[level];
        count = blk[0];
        inner_least(blk)[i] = left_least;
        if (count < inner_fan) {
            for (int32_t j = count; j > i + 1; --j) {
                inner_key(blk)[j] = inner_key(blk)[j - 1];
                inner_child(blk)[j] = inner_child(blk)[j - 1];
                inner_least(blk)[j] = inner_least(blk)[j - 1];
            }
            inner_key(blk)[i + 1] = up_key;
            inner_child(blk)[i + 1] = up_child;
            inner_least(blk)[i + 1] = up_least;
            blk[0] = count + 1;
            return;
        }
        int32_t keys[inner_fan + 1], children[inner_fan + 1], leasts[inner_fan + 1];
        for (int32_t j = 0, k = 0; j <= count; ++j) {
            if (j == i + 1) {
                keys[j] = up_key, children[j] = up_child, leasts[j] = up_least;
            } else {
                keys[j] = inner_key(blk)[k], children[j] = inner_child(blk)[k], leasts[j] = inner_least(blk)[k];
                ++k;
            }
        }
        const int32_t q = i + 1;
        const int32_t part = q == count ? inner_fan - 1 : q == 1 ? 2 : (count + 1) / 2;
        const int32_t nbi = take_block(a);
        blk = block_at(a, at.block[level]);
        nblk = block_at(a, nbi);
        blk[0] = part;
        nblk[0] = count + 1 - part;
        nblk[1] = -1;
        for (int32_t j = 0; j <= count; ++j) {
            int32_t* dst = j < part ? blk : nblk;
            const int32_t k = j < part ? j : j - part;
            inner_key(dst)[k] = keys[j], inner_child(dst)[k] = children[j], inner_least(dst)[k] = leasts[j];
        }
        left_least = least_of(leasts, 0, part, INT32_MAX);
        up_key = keys[part];
        up_child = nbi;
        up_least = least_of(leasts, part, count + 1, INT32_MAX);
        left = at.block[level];
    }
    // The root split: a new root above the two halves.
    const int32_t r = take_block(a);
    int32_t* rblk = block_at(a, r);
    rblk[0] = 2;
    rblk[1] = -1;
    inner_child(rblk)[0] = left;
    inner_least(rblk)[0] = left_least;
    inner_key(rblk)[1] = up_key;
    inner_child(rblk)[1] = up_child;
    inner_least(rblk)[1] = up_least;
    set.root = r;
    ++set.height;
}

// Packs a set's leaves along their chain into its first leaves, marks them, and
// returns the first (or -1 for an empty set). Packed leaves are full, so that the
// leaf written never runs ahead of the leaf read.
constexpr int32_t packed_mark = 0x40000000;
constexpr int32_t packed_fan = 8;

static int32_t pack_leaves(StreamAnalysis& a, const MatchSet& set) {
    if (set.root < 0) return -1;
    int32_t first = set.root;
    for (int32_t level = set.height; level > 0; --level) first = inner_child(block_at(a, first))[0];
    int32_t write = first, filled = 0;
    for (int32_t read = first; read >= 0;) {
        int32_t* rblk = block_at(a, read);
        int32_t keys[leaf_keys];
        const int32_t count = rblk[0];
        for (int32_t i = 0; i < count; ++i) keys[i] = leaf_key(rblk)[i];
        const int32_t next = rblk[1];
        for (int32_t i = 0; i < count; ++i) {
            if (filled == leaf_keys) {
                block_at(a, write)[0] = packed_mark + filled;
                write = block_at(a, write)[1];  // a leaf already read, or this one
                filled = 0;
            }
            leaf_key(block_at(a, write))[filled++] = keys[i];
        }
        read = next;
    }
    int32_t* wblk = block_at(a, write);
    wblk[0] = packed_mark + filled;
    wblk[1] = -1;
    return first;
}

// Builds the inner levels above a packed chain of leaves.
static void build_levels(StreamAnalysis& a, MatchSet& set, int32_t first) {
    set.root = first;
    set.height = 0;
    if (first < 0) return;
    // key[0] of an inner block holds the first position under it while the levels grow.
    const auto first_key = [&](int32_t b, bool leaf) { return leaf ? leaf_key(block_at(a, b))[0] : inner_key(block_at(a, b))[0]; };
    const auto least = [&](int32_t b, bool leaf) {
        int32_t* blk = block_at(a, b);
        return leaf ? least_of(leaf_key(blk), 0, blk[0], INT32_MAX) : least_of(inner_least(blk), 0, blk[0], INT32_MAX);
    };
    bool leaf = true;
    while (block_at(a, first)[1] >= 0) {
        int32_t level_first = -1, last = -1;
        for (int32_t b = first; b >= 0;) {
            const int32_t nb = take_block(a);
            int32_t* blk = block_at(a, nb);
            blk[0] = 0;
            blk[1] = -1;
            while (b >= 0 && blk[0] < packed_fan) {
                const int32_t k = blk[0]++;
                inner_key(blk)[k] = first_key(b, leaf);
                inner_child(blk)[k] = b;
                inner_least(blk)[k] = least(b, leaf);
                b = block_at(a, b)[1];
            }
            if (last >= 0) block_at(a, last)[1] = nb;
            else level_first = nb;
            last = nb;
        }
        if (!leaf)  // inner blocks below need no chain
            for (int32_t b = first; b >= 0;) {
                const int32_t next = block_at(a, b)[1];
                block_at(a, b)[1] = -1;
                b = next;
            }
        first = level_first;
        leaf = false;
        ++set.height;
    }
    if (!leaf) block_at(a, first)[1] = -1;
    set.root = first;
}

// Repacks the whole index in place when the pool runs short: the leaves of each set
// are packed along their chains, every other block returns to the pool, and the
// inner levels are built anew.
static void repack_index(StreamAnalysis& a) {
    MatchSet* const sets[3] = {&a.match_main, &a.match_below_less, &a.match_below_greater};
    int32_t first[3];
    for (int s = 0; s < 3; ++s) first[s] = pack_leaves(a, *sets[s]);
    a.pool_free = -1;
    a.pool_free_count = 0;
    for (int32_t b = a.pool_top - 1; b >= 0; --b) {
        int32_t* blk = block_at(a, b);
        if (blk[0] >= packed_mark && blk[0] <= packed_mark + leaf_keys) blk[0] -= packed_mark;
        else give_block(a, b);
    }
    for (int s = 0; s < 3; ++s) build_levels(a, *sets[s], first[s]);
}

static void ensure_room(StreamAnalysis& a) {
    int32_t height = a.match_main.height;
    if (a.match_below_less.height > height) height = a.match_below_less.height;
    if (a.match_below_greater.height > height) height = a.match_below_greater.height;
    const int32_t need = height + 3;
    if (a.pool_free_count + (a.pool_blocks - a.pool_top) >= need) return;
    repack_index(a);
    if (a.pool_free_count + (a.pool_blocks - a.pool_top) < need) std::abort();  // cannot happen: see create_analysis
}

static inline uint32_t follower(const StreamAnalysis& a, int32_t node) {
    assert(node + 1 < a.history_entries);  // the last entry is never linked when a search can reach it
    return a.history[node + 1];
}

// The walk for position x with limit `limit`: with `record`, match_length and
// predicted_byte from the longest agreement on the path (ties to the younger
// node), then x is linked unless a node agrees with it on limit + 1 symbols.
static void link_position(StreamAnalysis& a, int32_t x, int32_t limit, bool record) {
    // Every comparison looks back at most limit + 1 symbols from positions at or
    // after the root: the guard zone keeps that inside the array.
    assert(x > tree_root && x < a.history_entries && limit + 1 <= tree_root);
    const int32_t n = limit + 1;
    ensure_room(a);
    int32_t best = 0, best_agree = 0;  // the longest agreement so far, the younger on a tie
    const auto offer = [&](int32_t node, int32_t equal) {
        if (node != 0 && equal >= 1 && (equal > best_agree || (equal == best_agree && node > best)))
            best = node, best_agree = equal;
    };
    const auto report = [&]() {
        if (record && best != 0) {
            a.match_length = best_agree;
            a.predicted_byte = follower(a, best);
        }
    };
    SetAnswer main;
    ask_set(a, a.match_main, x, n, main);
    if (main.oldest != 0) {
        offer(main.oldest, n);
        report();
        return;
    }
    offer(main.at.pred, main.at.pred_agree);
    offer(main.at.succ, main.at.succ_agree);
    const int32_t s = a.stale_position;
    const bool through_stale =
        s != 0 && ((main.at.pred == a.stale_gap[0] && main.at.succ == a.stale_gap[1]) ||
                   (a.moved_linked && main.at.pred == a.moved_gap[0] && main.at.succ == a.moved_gap[1]));
    if (!through_stale) {
        report();
        if (x == s) {  // the first search after the rebuild: S's new content lies elsewhere
            a.moved_gap[0] = main.at.pred;
            a.moved_gap[1] = main.at.succ;
            a.moved_linked = true;
        } else {
            insert_at(a, a.match_main, main.at, x);
        }
        return;
    }
    const int32_t equal = agreement(&a.history[x], &a.history[s], n);
    offer(s, equal);
    if (equal == n) {
        report();
        return;
    }
    MatchSet& below = a.history[x - equal] > a.history[s - equal] ? a.match_below_greater : a.match_below_less;
    SetAnswer sub;
    ask_set(a, below, x, n, sub);
    if (sub.oldest != 0) {
        offer(sub.oldest, n);
        report();
        return;
    }
    offer(sub.at.pred, sub.at.pred_agree);
    offer(sub.at.succ, sub.at.succ_agree);
    report();
    insert_at(a, below, sub.at, x);
}

// rebuild_match_tree: at a wrap, re-appends the newer half of the old pass behind
// the guard zone and links it into a fresh index. The last entry it links is
// overwritten by the new symbol right after: it is kept apart (see above).
static void rebuild_match_tree(StreamAnalysis& a) {
    reset_match_index(a);
    a.match_limit = 64;
    const int32_t last = a.history_size + 65533;
    for (int32_t j = a.history_size / 2 + 65535; j <= last; ++j) {
        ++a.history_cursor;
        a.history[a.history_cursor] = a.history[j];
        if (j < last) {
            link_position(a, a.history_cursor, a.match_limit, false);
            continue;
        }
        SetAnswer main;
        ask_set(a, a.match_main, a.history_cursor, a.match_limit + 1, main);
        if (main.oldest != 0) continue;  // not linked: nothing is stale
        a.stale_position = a.history_cursor;
        a.stale_gap[0] = main.at.pred;
        a.stale_gap[1] = main.at.succ;
    }
}

void wrap_history(StreamAnalysis& a) {
    a.history_cursor = 65535;
    if (a.speed_mode == 0) rebuild_match_tree(a);
    a.history_run = 0;
}

void match_search(StreamAnalysis& a) {
    a.match_limit = 6 * a.TextRank + 6;
    a.match_length = 0;
    a.predicted_byte = 0;
    link_position(a, a.history_cursor, a.match_limit, true);
}
