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
// store's slots. A node is referred to by its byte offset in that block (its ref,
// 32 bits: 16 times its slot), which a step adds to the block's address as it
// stands: an x86 address scales an index by at most 8, and a slot index would cost
// a shift at every step.
#pragma once

#include <cstdint>

#include "analysis/stream_analysis.h"
#include "platform/platform.h"
#include "platform/simd.h"

#if TARVIK_SSE
#include <smmintrin.h>
#endif

constexpr int32_t braid_trees = 256;
constexpr int32_t tree_nodes = 255;
constexpr int32_t braid_nodes = braid_trees * tree_nodes;  // 65,280

// DmcNode: one state in one 16-byte slot. count[b] and next[b] are the weight of
// and the successor (its ref) after bit b.
struct DmcNode {
    float count[2];
    uint32_t next[2];
};
static_assert(sizeof(DmcNode) == 16, "a node takes one 16-byte slot");

// node_ref: the ref of slot i; node_at: the node of a ref in the block `nodes`.
constexpr uint32_t node_ref(uint32_t slot) { return slot * (uint32_t)sizeof(DmcNode); }
inline DmcNode& node_at(DmcNode* nodes, uint32_t ref) {
    return *reinterpret_cast<DmcNode*>(reinterpret_cast<char*>(nodes) + ref);
}
inline const DmcNode& node_at(const DmcNode* nodes, uint32_t ref) {
    return *reinterpret_cast<const DmcNode*>(reinterpret_cast<const char*>(nodes) + ref);
}

// A reset that finds few braid nodes changed rewrites just those: while a graph is
// `tracking`, each step marks the braid node it changes. Tracking starts at a reset
// and stops after tracking_step_limit steps or once more than changed_limit nodes
// are marked (a rewrite of the whole braid is then about as cheap); the next reset
// then rewrites the whole braid. So it runs only while resets keep coming soon after
// each other, as on data that does not compress, and otherwise costs a test per step.
constexpr int32_t changed_limit = braid_nodes / 8;
constexpr int32_t tracking_step_limit = 1 << 16;
constexpr int32_t changed_words = braid_nodes / 64;  // 1,020 words of 64 marks
static_assert(braid_nodes % 64 == 0, "the marks fill whole words");

struct DmcGraph {
    DmcNode* nodes = nullptr;     // braid_nodes braid nodes, then the clone store
    int32_t store_size = 0;       // clone store bytes
    int32_t free_slot = 0;        // next free clone slot
    int32_t clone_limit = 0;      // floor(store_size / 16) - 20
    uint32_t current = 0;         // current state (its ref)
    int32_t count_threshold = 2;  // cloning thresholds (see dmc_step), unless it adapts them
    int32_t margin_threshold = 2;
    bool exists = false;
    bool adapts_thresholds = false;  // main_graph in speed mode 2 without HITCACHE
    bool tracking = false;        // changes of braid nodes are marked (see changed_limit)
    int32_t tracked_steps = 0;    // steps since the last reset, while tracking
    int32_t changed_count = 0;    // braid nodes marked since the last reset
    uint64_t resets = 0;          // braid resets so far (for statistics and tests)
    uint64_t partial_resets = 0;  // those that rewrote only the marked nodes
    uint64_t changed[changed_words] = {};  // bit n of word w: braid node 64w + n changed
};

// The cloning thresholds of a graph (see dmc_step). In speed modes 0 and 1 every
// graph keeps its own throughout; so does main_graph with HITCACHE (in any speed
// mode that a stream's header names with it).
struct DmcThresholds {
    int32_t count, margin;
};
constexpr DmcThresholds main_thresholds_mixed = {2, 2};  // main_graph, speed modes 0 and 1
constexpr DmcThresholds main_thresholds_hitcache = {8, 9};
constexpr DmcThresholds fast_thresholds = {1, 1};
constexpr DmcThresholds slow_thresholds = {4, 16};
constexpr DmcThresholds hit_thresholds = {1, 1};
constexpr DmcThresholds guess_thresholds = {1, 1};

// The graphs of one stream: main_graph always, the other four in speed modes 0 and 1.
struct DmcModels {
    int32_t speed_mode = 2;
    DmcGraph main_graph, fast_graph, slow_graph, hit_graph, guess_graph;
};

// The node (its ref) of slot i of braid tree t.
constexpr uint32_t braid_node(int32_t tree, int32_t slot) { return node_ref((uint32_t)(tree * tree_nodes + slot)); }

// tree_of_byte: the tree whose root 8 bits B lead to from any root of a fresh braid.
constexpr int32_t tree_of_byte(int32_t byte) { return (byte >> 1) + 128 * (1 - (byte & 1)); }

// create_dmc_graphs: obtains the clone stores of the graphs that exist in speed_mode
// (main_graph always; fast, slow, hit and guess graphs in speed modes 0 and 1),
// with the clone store bytes given, and lays out their braids. Returns false when a
// store cannot be obtained. release_dmc_graphs gives them back.
bool create_dmc_graphs(DmcModels& dmc, int32_t speed_mode, bool use_hitcache, const int32_t store_bytes[5]);
void release_dmc_graphs(DmcModels& dmc);

// create_graph: one graph with `store_size` bytes of clone store and the given
// thresholds. Returns false when the store cannot be obtained.
bool create_graph(DmcGraph& graph, int32_t store_size, int32_t count_threshold, int32_t margin_threshold);

// reset_braid: lays out the braid again (every count 0.5, every link as built),
// sets current to the root and empties the clone store. While the graph is tracking
// it rewrites only the braid nodes marked since the last reset, which gives the same
// graph as long as every change to a braid node was made by dmc_step; otherwise it
// rewrites the whole braid. Either way tracking starts again.
void reset_braid(DmcGraph& graph);

// track_step: for dmc_step while the graph is tracking: counts the step and marks
// the state whose count it changes (ref: its ref), if that is a braid node. Stops
// tracking past tracking_step_limit steps or changed_limit marks.
[[gnu::always_inline]] inline void track_step(DmcGraph& graph, uint32_t ref) {
    if (++graph.tracked_steps > tracking_step_limit) graph.tracking = false;
    if (ref >= node_ref(braid_nodes)) return;
    const uint32_t node = ref / (uint32_t)sizeof(DmcNode);
    uint64_t& word = graph.changed[node / 64];
    const uint64_t mark = (uint64_t)1 << (node % 64);
    if ((word & mark) != 0) return;
    word |= mark;
    if (++graph.changed_count > changed_limit) graph.tracking = false;
}

// reset_all_graphs: the coding loop's expansion-triggered reset of every existing graph,
// main, fast, slow, hit, guess in that order.
void reset_all_graphs(DmcModels& dmc);

// rewind_to_root: current becomes the root (slot 0 of tree 0); nothing else changes.
inline void rewind_to_root(DmcGraph& graph) { graph.current = 0; }

// rewind_all_graphs: rewind_to_root on every existing graph.
void rewind_all_graphs(DmcModels& dmc);

// select_state: current becomes slot min(slot, 254) of braid tree min(tree, 254).
inline void select_state(DmcGraph& graph, int32_t tree, int32_t slot) {
    graph.current = braid_node(tree < 254 ? tree : 254, slot < 254 ? slot : 254);
}

// dmc_p0: the probability that the next bit is 0 in the current state,
// count0 / (count0 + count1) in extended precision.
inline ext dmc_p0(const DmcGraph& graph) {
    const DmcNode& node = node_at(graph.nodes, graph.current);
    return (ext)node.count[0] / ((ext)node.count[0] + (ext)node.count[1]);
}

// count_quotient_float: (float)(count0 / (count0 + count1)) with the sum and the
// quotient in extended precision, as the model forms a DMC probability, computed
// in double precision where that gives the same float (the x87 unit stays off the
// chain from one bit to the next). Let q be the exact quotient. The double sum and
// the double quotient are two roundings, so the double quotient d is
// q (1 + a) / (1 + b) with |a|, |b| <= 2^-53: within 2^-52.0 q of q, which (an ulp
// of d being more than 2^-53 d) is less than quotient_error ulps of d; the
// extended one lies within 2^-63 q of q, a 2^-11 part of that. So the rule of
// rounds_as_extended decides (an exact sum, the usual case, makes d correctly
// rounded; the rule does not need it, which keeps counts of very different size,
// as binaries leave them, in double). Of its range only the lower end is tested:
// counts are never negative, so the quotient is at most 1. A quotient below the
// normal float range (fewer float bits there; this includes 0) and one that is not
// a number (NaN fails every comparison: 0/0, an infinite count) take the extended
// form.
constexpr double quotient_error = 2.01;
inline float count_quotient_float(float count0, float count1) {
    const double c0 = count0, c1 = count1;
    const double d = c0 / (c0 + c1);
    uint64_t bits;
    __builtin_memcpy(&bits, &d, sizeof bits);
    if (__builtin_expect(d >= 0x1p-126 && !near_float_midpoint(bits, midpoint_window(quotient_error)), 1))
        return (float)d;
    return (float)((ext)count0 / ((ext)count0 + (ext)count1));
}

// dmc_p0_float: dmc_p0 rounded to a float, as the mixer and speed mode 2 store it.
inline float dmc_p0_float(const DmcGraph& graph) {
    const DmcNode& node = node_at(graph.nodes, graph.current);
    return count_quotient_float(node.count[0], node.count[1]);
}

// dmc_p0_floats: dmc_p0_float of graphs a and b into p[0] and p[1], the two formed
// side by side in the two lanes of an SSE register, with the same test per lane as
// count_quotient_float (a lane that fails it takes that function, and so the
// extended form when that is needed). The portable build takes that function for both.
[[gnu::always_inline]] inline void dmc_p0_floats(const DmcGraph& a, const DmcGraph& b, float p[2]) {
#if TARVIK_SSE
    const DmcNode& node_a = node_at(a.nodes, a.current);
    const DmcNode& node_b = node_at(b.nodes, b.current);
    // The count pairs of a and b, each as two doubles (count0 low, count1 high).
    const __m128d pair_a = _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd((const double*)node_a.count)));
    const __m128d pair_b = _mm_cvtps_pd(_mm_castpd_ps(_mm_load_sd((const double*)node_b.count)));
    const __m128d c0 = _mm_unpacklo_pd(pair_a, pair_b), c1 = _mm_unpackhi_pd(pair_a, pair_b);
    const __m128d sum = _mm_add_pd(c0, c1);
    const __m128d q = _mm_div_pd(c0, sum);
    // rounds_as_extended per lane: the distance of the 29 low bits from a float
    // midpoint's, in the low 32 bits of each lane (the high ones stay 0), against
    // the window; then copied over the whole lane. (A quotient lies below 2^127.)
    const __m128i low_bits = _mm_and_si128(_mm_castpd_si128(q), _mm_set1_epi64x(below_float_bits));
    const __m128i distance = _mm_abs_epi32(_mm_sub_epi32(low_bits, _mm_set1_epi64x(float_midpoint_bits)));
    const __m128i far = _mm_cmpgt_epi32(distance, _mm_set1_epi32((int32_t)midpoint_window(quotient_error)));
    const __m128d normal = _mm_cmpge_pd(q, _mm_set1_pd(0x1p-126));
    const __m128d far_lanes = _mm_castsi128_pd(_mm_shuffle_epi32(far, _MM_SHUFFLE(2, 2, 0, 0)));
    const int good = _mm_movemask_pd(_mm_and_pd(far_lanes, normal));
    if (__builtin_expect(good == 3, 1)) {
        _mm_storel_pi((__m64*)p, _mm_cvtpd_ps(q));
        return;
    }
#endif
    p[0] = dmc_p0_float(a);
    p[1] = dmc_p0_float(b);
}

#include "dmc/dmc_step.h"  // dmc_step and dmc_update_bit, the per-bit learning step

// steer_dmc_text: speed mode 0 only, with the byte expected next (the MATCH byte, or
// the counters' prediction in steady text). Places hit_graph and guess_graph on
// braid states chosen from the word and MATCH statistics and walks each twice through
// the expected byte; prev_byte_hit says whether the last symbol was the byte
// expected for it.
void steer_dmc_text(DmcModels& dmc, const StreamAnalysis& a, int32_t prev_byte_hit);

// steer_dmc_image: while an image is coded, rewinds the image graphs and walks them
// through bits of the neighbouring pixels, building a.neighbour_bits on the way. In
// speed mode 2 main_graph then walks the 32 bits of bit_history.
void steer_dmc_image(DmcModels& dmc, StreamAnalysis& a, uint32_t bit_history, float final_p0);
