// The DMC graph store: creation, the braid, reset, rewind.
#include <cassert>
#include <cstring>
#include <initializer_list>

#include "dmc/dmc_graph.h"

// The braid. Internal slot i of a tree leads to slots 2i + 1 and 2i + 2 of the same
// tree; leaf i (127..254) leads to the roots of tree i + 1 after a 0 and tree i - 127
// after a 1, whatever its own tree. Every count is 0.5.
static inline DmcNode braid_node_at(int32_t tree, int32_t slot) {
    DmcNode node;
    node.count[0] = 0.5f;
    node.count[1] = 0.5f;
    if (slot < 127) {
        node.next[0] = braid_node(tree, 2 * slot + 1);
        node.next[1] = braid_node(tree, 2 * slot + 2);
    } else {
        node.next[0] = braid_node(slot + 1, 0);
        node.next[1] = braid_node(slot - 127, 0);
    }
    return node;
}

// (Internal slots and leaves in loops of their own, which the compiler vectorises.)
static void lay_out_braid(DmcNode* nodes) {
    for (int32_t tree = 0; tree < braid_trees; ++tree) {
        DmcNode* tree_slots = nodes + tree * tree_nodes;
        for (int32_t slot = 0; slot < 127; ++slot) tree_slots[slot] = braid_node_at(tree, slot);
        for (int32_t slot = 127; slot < tree_nodes; ++slot) tree_slots[slot] = braid_node_at(tree, slot);
    }
}

// A copy of the braid for the resets that rewrite only the changed nodes (a copied
// node is cheaper than one formed from its place), built when a process first needs
// it: a stream that never resets does not touch its megabyte.
struct Braid {
    DmcNode nodes[braid_nodes];
    Braid() { lay_out_braid(nodes); }
};

static const Braid& braid_copy() {
    static const Braid braid;
    return braid;
}

void reset_braid(DmcGraph& graph) {
    if (graph.tracking) {
        const Braid& braid = braid_copy();
        // Only the marked nodes differ from the braid: every change to a braid node
        // is made by dmc_step, which marks the node first.
        for (int32_t w = 0; w < changed_words; ++w) {
            uint64_t marks = graph.changed[w];
            if (marks == 0) continue;
            graph.changed[w] = 0;
            do {
                const int32_t node = 64 * w + __builtin_ctzll(marks);
                graph.nodes[node] = braid.nodes[node];
                marks &= marks - 1;
            } while (marks != 0);
        }
        ++graph.partial_resets;
        assert(std::memcmp(graph.nodes, braid.nodes, sizeof braid.nodes) == 0);
    } else {
        lay_out_braid(graph.nodes);
        std::memset(graph.changed, 0, sizeof graph.changed);
    }
    graph.tracking = true;
    graph.tracked_steps = 0;
    graph.changed_count = 0;
    graph.current = 0;
    graph.free_slot = 0;
    ++graph.resets;
}

bool clones_in_extended(const DmcNode& successor, float count, int32_t margin) {
    return (ext)successor.count[0] + (ext)successor.count[1] >= (ext)count + (ext)margin;
}

bool create_graph(DmcGraph& graph, int32_t store_size, int32_t count_threshold, int32_t margin_threshold) {
    const int32_t slots = store_size / 16;
    graph.nodes = static_cast<DmcNode*>(obtain_store(sizeof(DmcNode) * ((size_t)braid_nodes + (size_t)slots)));
    if (graph.nodes == nullptr) return false;
    graph.store_size = store_size;
    graph.clone_limit = slots - 20;
    graph.count_threshold = count_threshold;
    graph.margin_threshold = margin_threshold;
    graph.exists = true;
    graph.tracking = false;  // the store's first layout rewrites everything
    reset_braid(graph);
    graph.tracking = false;  // and only a reset starts the tracking
    graph.resets = 0;
    graph.partial_resets = 0;
    return true;
}

bool create_dmc_graphs(DmcModels& dmc, int32_t speed_mode, bool use_hitcache, const int32_t store_bytes[5]) {
    dmc.speed_mode = speed_mode;
    // main_graph's thresholds are 8 and 9 throughout with HITCACHE, 2 and 2 throughout
    // in speed modes 0 and 1; only speed mode 2 without HITCACHE adapts them per step.
    const DmcThresholds main = use_hitcache ? main_thresholds_hitcache : main_thresholds_mixed;
    if (!create_graph(dmc.main_graph, store_bytes[0], main.count, main.margin)) return false;
    dmc.main_graph.adapts_thresholds = speed_mode == 2 && !use_hitcache;
    if (speed_mode == 2) return true;
    return create_graph(dmc.fast_graph, store_bytes[1], fast_thresholds.count, fast_thresholds.margin) &&
           create_graph(dmc.slow_graph, store_bytes[2], slow_thresholds.count, slow_thresholds.margin) &&
           create_graph(dmc.hit_graph, store_bytes[3], hit_thresholds.count, hit_thresholds.margin) &&
           create_graph(dmc.guess_graph, store_bytes[4], guess_thresholds.count, guess_thresholds.margin);
}

void release_dmc_graphs(DmcModels& dmc) {
    for (DmcGraph* graph : {&dmc.main_graph, &dmc.fast_graph, &dmc.slow_graph, &dmc.hit_graph, &dmc.guess_graph}) {
        release_store(graph->nodes);
        graph->nodes = nullptr;
        graph->exists = false;
    }
}

void reset_all_graphs(DmcModels& dmc) {
    for (DmcGraph* graph : {&dmc.main_graph, &dmc.fast_graph, &dmc.slow_graph, &dmc.hit_graph, &dmc.guess_graph})
        if (graph->exists) reset_braid(*graph);
}

void rewind_all_graphs(DmcModels& dmc) {
    for (DmcGraph* graph : {&dmc.main_graph, &dmc.fast_graph, &dmc.slow_graph, &dmc.hit_graph, &dmc.guess_graph})
        if (graph->exists) rewind_to_root(*graph);
}
