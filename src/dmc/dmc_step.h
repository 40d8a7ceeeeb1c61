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
// speed mode 2 without HITCACHE (adapts_thresholds): 8, 4 or 2 as the probability
// that final_p0, the last coded bit's probability of a 0, gave to `bit` is below 0.2,
// below 0.3 or not: a surprising bit clones late. With HITCACHE they stay 8 and 9, in
// speed modes 0 and 1 2 and 2. (Formed in double, the comparisons come out as in
// extended precision: 1 - p is exact down to p = 2^-29, and below that both forms
// lie far above 0.3.)
inline int32_t adaptive_threshold(int bit, float final_p0) {
    const double q = bit == 0 ? (double)final_p0 : 1.0 - (double)final_p0;
    return q < 0.2 ? 8 : q < 0.3 ? 4 : 2;
}

// dmc_step: walks `graph` one transition along `bit`, learning on the way.
// When the transition has been taken at least count_threshold times and its target
// has been entered at least margin_threshold times more from elsewhere, the target
// is first cloned for this transition alone: the clone takes the share
// count[bit] / total of the target's counts. The transition's count then grows by
// one. When the clone store is used up the graph is reset to its braid and stands at
// the root. Touches only `graph` (and, for main_graph, its thresholds, which follow
// final_p0, the probability of the last coded bit).
//
// Inline: it is the per-bit learning step of every setting (one graph in speed
// mode 2, five in modes 0 and 1). MayAdapt false leaves out the test for adapting
// thresholds, for callers whose graphs never adapt them (speed modes 0 and 1).
template <bool MayAdapt = true>
[[gnu::always_inline]] inline void dmc_step(DmcGraph& graph, int bit, float final_p0) {
    assert(MayAdapt || !graph.adapts_thresholds);
    if (MayAdapt && graph.adapts_thresholds)
        graph.count_threshold = graph.margin_threshold = adaptive_threshold(bit, final_p0);
    DmcNode& cur = graph.nodes[graph.current];
    // The current state's count changes below. (A braid successor that is cloned
    // from needs no mark of its own: it has a total of at least 2 against 1 after a
    // reset, and only a step from it, which marked it, raises a total.)
    if (graph.tracking) track_step(graph, graph.current);
    const float count = cur.count[bit];
    if (count >= (float)graph.count_threshold) {  // a small integer: exact as a float
        const ext n = count;
        DmcNode& successor = graph.nodes[cur.next[bit]];
        const ext total = (ext)successor.count[0] + (ext)successor.count[1];
        if (total >= n + (ext)graph.margin_threshold) {
            const ext share = n / total;
            // A graph is reset as soon as free_slot passes clone_limit, 20 slots
            // before the end of its store.
            assert(graph.free_slot <= graph.clone_limit);
            const uint32_t clone_index = (uint32_t)braid_nodes + (uint32_t)graph.free_slot++;
            DmcNode& clone = graph.nodes[clone_index];
            clone.next[0] = successor.next[0];
            clone.next[1] = successor.next[1];
            for (int b = 0; b < 2; ++b) {
                const ext taken = (ext)successor.count[b] * share;
                clone.count[b] = (float)taken;
                successor.count[b] = (float)((ext)successor.count[b] - taken);
            }
            cur.next[bit] = clone_index;
        }
    }
    // One float addition: rounding the exact sum to 64 and then 24 bits gives the
    // correctly rounded float sum, so the float addition is the model's.
    cur.count[bit] = cur.count[bit] + 1.0f;
    if (graph.free_slot > graph.clone_limit) reset_braid(graph);
    else graph.current = cur.next[bit];
    // Both possible next states start loading while the next bit is predicted and
    // coded: the clone store is far larger than the cache.
    const DmcNode& next = graph.nodes[graph.current];
    __builtin_prefetch(&graph.nodes[next.next[0]]);
    __builtin_prefetch(&graph.nodes[next.next[1]]);
}

// dmc_update_bit: the per-bit DMC update of speed modes 0 and 1 after a coded bit,
// whose probability of a 0 was final_p0: steps of the main, fast, slow, hit and guess
// graphs in that order, none of which adapts its thresholds in these modes. (Speed
// mode 2 steps main_graph alone.)
[[gnu::always_inline]] inline void dmc_update_bit(DmcModels& dmc, int bit, float final_p0) {
    dmc_step<false>(dmc.main_graph, bit, final_p0);
    dmc_step<false>(dmc.fast_graph, bit, final_p0);
    dmc_step<false>(dmc.slow_graph, bit, final_p0);
    dmc_step<false>(dmc.hit_graph, bit, final_p0);
    dmc_step<false>(dmc.guess_graph, bit, final_p0);
}
