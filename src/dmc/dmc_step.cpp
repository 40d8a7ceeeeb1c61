// The per-bit update of all graphs (the step itself, dmc_step, is inline in
// dmc_graph.h).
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
