// DMC prediction, update and cloning.
//
// Each graph predicts from the counts of its current state and learns by walking one
// transition per bit. A state that is entered often through one transition and often
// from elsewhere too is split: the transition gets a private clone that takes its
// share of the counts, so the graph's states come to stand for longer contexts
// exactly where the data repeats.
#include "dmc/dmc_graph.h"

#include "analysis/stream_analysis.h"
#include "mixer/mixer.h"

int32_t byte_hit = 1;
int32_t all_likely = 1;

void adapt_main_thresholds(int bit) {
    if (UseHitCache) {
        main_graph.count_threshold = 8;
        main_graph.margin_threshold = 9;
    } else if (SpeedMode == 2) {
        // The probability given to the bit now walked: a surprising bit clones late.
        // (Formed in double, the comparisons come out as in extended precision: 1 - p
        // is exact down to p = 2^-29, and below that both forms lie far above 0.3.)
        const double q = bit == 0 ? (double)final_p0 : 1.0 - (double)final_p0;
        const int32_t threshold = q < 0.2 ? 8 : q < 0.3 ? 4 : 2;
        main_graph.count_threshold = threshold;
        main_graph.margin_threshold = threshold;
    }
}

void dmc_step(DmcGraph& graph, int bit) {
    if (graph.adapts_thresholds) adapt_main_thresholds(bit);
    DmcNode& cur = graph.nodes[graph.current];
    const float count = cur.count[bit];
    if (count >= (float)graph.count_threshold) {  // a small integer: exact as a float
        const ext n = count;
        DmcNode& successor = graph.nodes[cur.next[bit]];
        const ext total = (ext)successor.count[0] + (ext)successor.count[1];
        if (total >= n + (ext)graph.margin_threshold) {
            const ext share = n / total;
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

void dmc_update_all_graphs(int bit, int bit_pos) {
    if ((uint32_t)bit != ((predicted_byte >> (7 - bit_pos)) & 1)) byte_hit = 0;
    // |bit - final_p0| < 0.5: the bit had the larger probability. (1 - p is exact
    // in extended precision down to p = 2^-40, and below that far from one half.)
    if (bit == 0 ? final_p0 < 0.5f : final_p0 > 0.5f) all_likely = 0;
    dmc_step(main_graph, bit);
    dmc_step(fast_graph, bit);
    dmc_step(slow_graph, bit);
    dmc_step(hit_graph, bit);
    dmc_step(guess_graph, bit);
}
