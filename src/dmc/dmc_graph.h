// dmc_graph.h: the Dynamic Markov Coding graphs.
//
// A graph is an automaton over bits. Each state counts the 0 and 1 bits seen in it
// and has one successor per bit value; the current state's counts predict the next
// bit. Every graph starts as the braid (256 binary trees of 255 states whose leaves
// lead back to tree roots, so that in a fresh graph the tree reached after a byte
// names that byte) and grows by cloning states that are reached often from several
// predecessors into its clone store. A used-up store throws the graph back to its
// braid.
//
// Nodes live in one block per graph: the 65,280 braid nodes first, then the clone
// store's slots. A node reference is a 32-bit index into that block.
#pragma once

#include <cstdint>

#include "cli/run_settings.h"

constexpr int32_t braid_trees = 256;
constexpr int32_t tree_nodes = 255;
constexpr int32_t braid_nodes = braid_trees * tree_nodes;  // 65,280

// DmcNode: one state in one 16-byte slot. count[b] and next[b] are the weight of
// and the successor after bit b.
struct DmcNode {
    float count[2];
    uint32_t next[2];
};
static_assert(sizeof(DmcNode) == 16, "a node takes one 16-byte slot");

struct DmcGraph {
    DmcNode* nodes = nullptr;     // braid_nodes braid nodes, then the clone store
    int32_t store_size = 0;       // clone store bytes
    int32_t free_slot = 0;        // next free clone slot
    int32_t clone_limit = 0;      // floor(store_size / 16) - 20
    uint32_t current = 0;         // current state
    int32_t count_threshold = 2;  // cloning thresholds (see dmc_step)
    int32_t margin_threshold = 2;
    bool exists = false;
    bool adapts_thresholds = false;  // main_graph in speed mode 2 without HITCACHE
    uint64_t resets = 0;          // braid resets so far (for statistics and tests)
};

extern DmcGraph main_graph, fast_graph, slow_graph, hit_graph, guess_graph;

// The node of slot i of braid tree t.
constexpr uint32_t braid_node(int32_t tree, int32_t slot) { return (uint32_t)(tree * tree_nodes + slot); }

// tree_of_byte: the tree whose root 8 bits B lead to from any root of a fresh braid.
constexpr int32_t tree_of_byte(int32_t byte) { return (byte >> 1) + 128 * (1 - (byte & 1)); }

// create_dmc_graphs: obtains the clone stores of the graphs that exist in SpeedMode
// (main_graph always; fast, slow, hit and guess graphs in speed modes 0 and 1),
// sized by store_sizes, and lays out their braids. Ends the run with
// "Memory Allocation failed." when a store cannot be obtained.
void create_dmc_graphs();

// create_graph: one graph with `store_size` bytes of clone store and the given
// thresholds. Returns false when the store cannot be obtained.
bool create_graph(DmcGraph& graph, int32_t store_size, int32_t count_threshold, int32_t margin_threshold);

// reset_braid: lays out the braid again (every count 0.5, every link as built),
// sets current to the root and empties the clone store.
void reset_braid(DmcGraph& graph);

// reset_all_graphs: the coding loop's expansion-triggered reset of every existing graph,
// main, fast, slow, hit, guess in that order.
void reset_all_graphs();

// rewind_to_root: current becomes the root (slot 0 of tree 0); nothing else changes.
inline void rewind_to_root(DmcGraph& graph) { graph.current = 0; }

// rewind_all_graphs: rewind_to_root on every existing graph.
void rewind_all_graphs();

// select_state: current becomes slot min(slot, 254) of braid tree min(tree, 254).
inline void select_state(DmcGraph& graph, int32_t tree, int32_t slot) {
    graph.current = braid_node(tree < 254 ? tree : 254, slot < 254 ? slot : 254);
}

// dmc_p0: the probability that the next bit is 0 in the current state,
// count0 / (count0 + count1) in extended precision.
inline ext dmc_p0(const DmcGraph& graph) {
    const DmcNode& node = graph.nodes[graph.current];
    return (ext)node.count[0] / ((ext)node.count[0] + (ext)node.count[1]);
}

extern float final_p0;  // the coder's probability of a 0 bit (mixer.h)

// adaptive_threshold: main_graph's cloning thresholds before each of its steps in
// speed mode 2 without HITCACHE (adapts_thresholds): 8, 4 or 2 as the probability
// final_p0 gave to `bit` is below 0.2, below 0.3 or not: a surprising bit clones
// late. With HITCACHE they stay 8 and 9, in speed modes 0 and 1 2 and 2. (Formed in
// double, the comparisons come out as in extended precision: 1 - p is exact down to
// p = 2^-29, and below that both forms lie far above 0.3.)
inline int32_t adaptive_threshold(int bit) {
    const double q = bit == 0 ? (double)final_p0 : 1.0 - (double)final_p0;
    return q < 0.2 ? 8 : q < 0.3 ? 4 : 2;
}

// dmc_step: walks `graph` one transition along `bit`, learning on the way.
// When the transition has been taken at least count_threshold times and its target
// has been entered at least margin_threshold times more from elsewhere, the target
// is first cloned for this transition alone: the clone takes the share
// count[bit] / total of the target's counts. The transition's count then grows by
// one. When the clone store is used up the graph is reset to its braid and stands at
// the root. Touches only `graph` (and, for main_graph, its thresholds).
//
// Inline: it is the per-bit learning step of every setting (one graph in speed
// mode 2, five in modes 0 and 1).
[[gnu::always_inline]] inline void dmc_step(DmcGraph& graph, int bit) {
    if (graph.adapts_thresholds) graph.count_threshold = graph.margin_threshold = adaptive_threshold(bit);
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

// Per-symbol flags: every bit so far matched predicted_byte / was coded with
// probability at least one half. Set to 1 by the coding loop before each symbol.
extern int32_t byte_hit;
extern int32_t all_likely;

// dmc_update_bit: the per-bit DMC update after a coded bit. Speed mode 2: one step
// of main_graph. Speed modes 0 and 1: clears byte_hit and all_likely as the bit
// demands, then steps main, fast, slow, hit and guess graphs in that order.
void dmc_update_all_graphs(int bit, int bit_pos);
inline void dmc_update_bit(int bit, int bit_pos) {
    if (SpeedMode == 2) dmc_step(main_graph, bit);
    else dmc_update_all_graphs(bit, bit_pos);
}

// steer_dmc_text: speed mode 0 only. May replace predicted_byte by a byte predicted
// from the counters, then places hit_graph and guess_graph on braid states chosen
// from the word and MATCH statistics and walks each twice through predicted_byte.
void steer_dmc_text();

// steer_dmc_image: while an image is coded, rewinds the image graphs and walks them
// through bits of the neighbouring pixels, building neighbour_bits on the way.
void steer_dmc_image();

// The neighbour bits of the last image walk (read by the image context key).
extern uint32_t neighbour_bits;
