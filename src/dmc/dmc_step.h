// dmc_step.h: the per-bit learning step of the DMC graphs (inline: it runs once per
// bit in speed mode 2 and five times in modes 0 and 1). Included by dmc_graph.h.
//
// Each graph predicts from the counts of its current state and learns by walking one
// transition per bit. A state that is entered often through one transition and often
// from elsewhere too is split: the transition gets a private clone that takes its
// share of the counts, so the graph's states come to stand for longer contexts
// exactly where the data repeats.
#pragma once

#include <cassert>

#include "dmc/dmc_graph.h"

// adaptive_threshold: main_graph's cloning thresholds before each of its steps in
// speed mode 2 without HITCACHE (adapts_thresholds): 8, 4 or 2 as q, the probability
// that final_p0, the last coded bit's probability of a 0, gave to `bit` (final_p0 or
// 1 - final_p0, in double), is below 0.2, below 0.3 or not: a surprising bit clones
// late. With HITCACHE they stay 8 and 9, in speed modes 0 and 1 2 and 2.
// Formed as comparisons of final_p0 itself with float cut-offs, which give the same
// answers: for bit 0, the smallest floats at or above the doubles 0.2 and 0.3 are
// 0.2f and 0.3f (both round upwards), so p < 0.2 exactly when p < 0.2f, and likewise
// for 0.3. For bit 1, 1 - p is exact in double for every float p from 2^-29 to 1, so
// 1 - p < 0.2 exactly when p > 1 - 0.2 = 0.79999999999999998889..., i.e. from 0.8f
// (the float below it, 0.79999995f, lies under that value), and 1 - p < 0.3 exactly
// when p > 1 - 0.3 = 0.70000000000000001110..., i.e. when p > 0.7f (0.7f lies under
// that value, the next float above it). Below 2^-29, 1 - p rounds to at least
// 1 - 2^-29 and p lies far below 0.7f: 2 both ways. A NaN fails every comparison
// in both forms: 2.
inline int32_t adaptive_threshold(int bit, float final_p0) {
    if (bit == 0) return final_p0 < 0.2f ? 8 : final_p0 < 0.3f ? 4 : 2;
    return final_p0 >= 0.8f ? 8 : final_p0 > 0.7f ? 4 : 2;
}

// clones_in_double: clones for a count from 1 to 2^24 and a margin, a whole number
// from 0 to 64, formed in double where that gives the same answer (the x87 sum then
// stays off the path). count plus margin is exact in both forms; call it t.
// Rounding is monotone and keeps t, so a double sum above t means the exact sum is
// above t and so is the extended one; a double sum below t means the exact sum lies
// at least half a double ulp below t, a value the extended form holds, so the
// extended sum is below t too. Only a double sum equal to t (or one that is not a
// number, which fails both comparisons alike) leaves the answer to the extended
// form, out of line. (No count exceeds 2^24: counts start at 0.5, a count of at
// most 2^24 plus 1.0 rounds to at most 2^24, and a clone's share and the rest kept
// are at most the count split.)
[[gnu::noinline]] bool clones_in_extended(const DmcNode& successor, float count, int32_t margin);
[[gnu::always_inline]] inline bool clones_in_double(const DmcNode& successor, float count, double margin) {
    assert(count >= 1.0f && count <= 0x1p24f && margin >= 0 && margin <= 64 && margin == (int32_t)margin);
    const double t = (double)count + margin;
#if TARVIK_SSE
    // Both counts converted at once: the same doubles and the same sum.
    const __m128d pair = _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd((const double*)successor.count)));
    const double total = _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
#else
    const double total = (double)successor.count[0] + (double)successor.count[1];
#endif
    if (__builtin_expect(total != t, 1)) return total > t;
    return clones_in_extended(successor, count, (int32_t)margin);
}

// split_counts_in_double: the clone's share of the successor's counts c (taken, the
// model's single(c x share) with share = count / (c0 + c1)) and what the successor
// keeps (single(c - c x share)), formed in double where that provably gives the
// model's floats, else false. Three roundings (the sum, the quotient, the product)
// put the double product within 3 x 2^-53 of the exact one, relative, i.e. within 3
// of its ulps; the extended one within 3 x 2^-64. The difference adds one rounding
// of itself and takes over the product's error, at most 3 x 2^-53 c, which is
// 3 c / kept of its own ulps (kept <= c). Counts of 0 give exact zeros both ways.
// (With the x87 unit the extended form is as fast, and is taken.)
inline bool split_counts_in_double(const DmcNode& successor, float count, float taken[2], float kept[2]) {
    if constexpr (!ext_in_software) return false;
    const double share = (double)count / ((double)successor.count[0] + (double)successor.count[1]);
    for (int b = 0; b < 2; ++b) {
        const double c = successor.count[b];
        if (c == 0) {
            taken[b] = kept[b] = 0.0f;
            continue;
        }
        const double part = c * share, rest = c - part;
        if (!rounds_as_extended(part, 3) || !rounds_as_extended(rest, 3 * c / rest + 1)) return false;
        taken[b] = (float)part;
        kept[b] = (float)rest;
    }
    return true;
}

// clone_successor: the clone of dmc_step: takes the next free slot of the clone store
// for a copy of cur's successor along `bit`, which takes the share count / total of
// the successor's counts (count: the transition's count, cur.count[bit], the share
// formed in extended precision) while the successor keeps the rest, and redirects
// the transition to it. Returns the clone's ref. The caller resets the graph when
// free_slot then exceeds clone_limit.
[[gnu::always_inline]] inline uint32_t clone_successor(DmcGraph& graph, DmcNode& cur, int bit, float count) {
    // A graph is reset as soon as free_slot passes clone_limit, 20 slots before the
    // end of its store.
    assert(graph.free_slot <= graph.clone_limit);
    DmcNode& successor = node_at(graph.nodes, cur.next[bit]);
    const uint32_t clone_ref = node_ref((uint32_t)braid_nodes + (uint32_t)graph.free_slot++);
    DmcNode& clone = node_at(graph.nodes, clone_ref);
    clone.next[0] = successor.next[0];
    clone.next[1] = successor.next[1];
    float taken[2], kept[2];
    if (!split_counts_in_double(successor, count, taken, kept)) {
        const ext total = (ext)successor.count[0] + (ext)successor.count[1];
        const ext share = (ext)count / total;
        for (int b = 0; b < 2; ++b) {
            const ext part = (ext)successor.count[b] * share;
            taken[b] = (float)part;
            kept[b] = (float)((ext)successor.count[b] - part);
        }
    }
    for (int b = 0; b < 2; ++b) clone.count[b] = taken[b], successor.count[b] = kept[b];
    cur.next[bit] = clone_ref;
    return clone_ref;
}

// prefetch_successors: both possible next states of `node` start loading while the
// next bit is predicted and coded: the clone store is far larger than the cache.
[[gnu::always_inline]] inline void prefetch_successors(const DmcGraph& graph, uint32_t node) {
    const DmcNode& next = node_at(graph.nodes, node);
    __builtin_prefetch(&node_at(graph.nodes, next.next[0]));
    __builtin_prefetch(&node_at(graph.nodes, next.next[1]));
}

// prefetch_along: the state two steps on from the current one along bits b1 and
// b2 starts loading. A walk that knows its coming bits (the encoder's) names it a
// step before prefetch_successors can: the walk reads it in the clone test of the
// step after next. A clone made on the way keeps the successors of the state it
// copies, so it is still the state read.
[[gnu::always_inline]] inline void prefetch_along(const DmcGraph& graph, int b1, int b2) {
    const DmcNode& next = node_at(graph.nodes, node_at(graph.nodes, graph.current).next[b1]);
    __builtin_prefetch(&node_at(graph.nodes, next.next[b2]));
}

// dmc_walk: the step itself, with the thresholds that hold for it (whole numbers,
// in the forms they are compared in), on a graph whose thresholds lie from 1 to 64
// (see clones_in_double) and whose clone_limit is at least 0 (a store of at least
// 20 slots): then only a step that clones can use up the store, and the clone test
// can be formed in double first.
[[gnu::always_inline]] inline void dmc_walk(DmcGraph& graph, int bit, float count_threshold,
                                            double margin_threshold) {
    assert(count_threshold >= 1 && count_threshold <= 64 && margin_threshold >= 0 && margin_threshold <= 64 &&
           graph.clone_limit >= 0);
    const uint32_t current = graph.current;
    DmcNode& cur = node_at(graph.nodes, current);
    // The current state's count changes below. (A braid successor that is cloned
    // from needs no mark of its own: it has a total of at least 2 against 1 after a
    // reset, and only a step from it, which marked it, raises a total.)
    if (graph.tracking) track_step(graph, current);
    const float count = cur.count[bit];
    uint32_t next = cur.next[bit];
    // (A threshold is a small integer, exact as a float.)
    if (count >= count_threshold && clones_in_double(node_at(graph.nodes, next), count, margin_threshold)) {
        next = clone_successor(graph, cur, bit, count);
        // One float addition: rounding the exact sum to 64 and then 24 bits gives the
        // correctly rounded float sum, so the float addition is the model's.
        cur.count[bit] = cur.count[bit] + 1.0f;
        if (graph.free_slot > graph.clone_limit) {
            reset_braid(graph);
            next = graph.current;
        }
    } else {
        cur.count[bit] = count + 1.0f;
    }
    graph.current = next;
    prefetch_successors(graph, next);
}

// dmc_step_adaptive: the step of a graph that adapts its thresholds (see dmc_step).
[[gnu::always_inline]] inline void dmc_step_adaptive(DmcGraph& graph, int bit, float final_p0) {
    assert(graph.adapts_thresholds);
    // The usual threshold, 2 (a bit that was no surprise, 97% of them), is decided by
    // one comparison and reaches the walk as constants of the forms it compares in.
    float count_threshold = 2.0f;  // for this step alone
    double margin_threshold = 2.0;
    if (__builtin_expect(bit == 0 ? final_p0 < 0.3f : final_p0 > 0.7f, 0)) {
        const int32_t threshold = adaptive_threshold(bit, final_p0);  // 4 or 8
        count_threshold = (float)threshold;
        margin_threshold = threshold;
    }
    dmc_walk(graph, bit, count_threshold, margin_threshold);
}

// dmc_step: walks `graph` one transition along `bit`, learning on the way.
// When the transition has been taken at least count_threshold times and its target
// has been entered at least margin_threshold times more from elsewhere, the target
// is first cloned for this transition alone: the clone takes the share
// count[bit] / total of the target's counts. The transition's count then grows by
// one. When the clone store is used up the graph is reset to its braid and stands at
// the root. Touches only `graph`. A graph that adapts its thresholds (main_graph in
// speed mode 2 without HITCACHE) takes them for this step from final_p0, the
// probability of the last coded bit (adaptive_threshold).
//
// Inline: it is the per-bit learning step of speed mode 2, where the coding loops
// call dmc_step_adaptive or dmc_step_fixed directly (modes 0 and 1 step each graph
// with dmc_step_fixed).
[[gnu::always_inline]] inline void dmc_step(DmcGraph& graph, int bit, float final_p0) {
    if (graph.adapts_thresholds) dmc_step_adaptive(graph, bit, final_p0);
    else dmc_walk(graph, bit, (float)graph.count_threshold, (double)graph.margin_threshold);
}

// dmc_step_fixed: dmc_step for a graph whose thresholds never change (every graph
// in speed modes 0 and 1, main_graph with HITCACHE), given as constants equal to
// the graph's own: the same walk without loading them.
[[gnu::always_inline]] inline void dmc_step_fixed(DmcGraph& graph, int bit, DmcThresholds thresholds) {
    assert(!graph.adapts_thresholds && graph.count_threshold == thresholds.count &&
           graph.margin_threshold == thresholds.margin);
    dmc_walk(graph, bit, (float)thresholds.count, (double)thresholds.margin);
}

// dmc_update_bit: the per-bit DMC update of speed modes 0 and 1 after a coded bit:
// steps of the main, fast, slow, hit and guess graphs in that order, with their
// thresholds, which never change in these modes. main_graph's are its own: 2 and 2,
// or 8 and 9 when the stream's header names HITCACHE (no setting of ours writes such
// a header, but a stream may carry one). (Speed mode 2 steps main_graph alone.)
[[gnu::always_inline]] inline void dmc_update_bit(DmcModels& dmc, int bit) {
    dmc_walk(dmc.main_graph, bit, (float)dmc.main_graph.count_threshold, (double)dmc.main_graph.margin_threshold);
    dmc_step_fixed(dmc.fast_graph, bit, fast_thresholds);
    dmc_step_fixed(dmc.slow_graph, bit, slow_thresholds);
    dmc_step_fixed(dmc.hit_graph, bit, hit_thresholds);
    dmc_step_fixed(dmc.guess_graph, bit, guess_thresholds);
}
