// The DMC graph store: creation, the braid, reset, rewind.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dmc/dmc_graph.h"
#include "cli/stores.h"

DmcGraph main_graph, fast_graph, slow_graph, hit_graph, guess_graph;

// The braid, built once and copied into a graph at creation and at every reset.
// Internal slot i of a tree leads to slots 2i + 1 and 2i + 2 of the same tree;
// leaf i (127..254) leads to the roots of tree i + 1 after a 0 and tree i - 127
// after a 1, whatever its own tree.
static const DmcNode* braid_template() {
    static DmcNode* braid = nullptr;
    if (braid != nullptr) return braid;
    braid = static_cast<DmcNode*>(std::malloc(sizeof(DmcNode) * braid_nodes));
    if (braid == nullptr) {
        std::printf("Memory Allocation failed.\n");
        std::exit(1);
    }
    for (int32_t tree = 0; tree < braid_trees; ++tree) {
        for (int32_t slot = 0; slot < tree_nodes; ++slot) {
            DmcNode& node = braid[braid_node(tree, slot)];
            node.count[0] = 0.5f;
            node.count[1] = 0.5f;
            if (slot < 127) {
                node.next[0] = braid_node(tree, 2 * slot + 1);
                node.next[1] = braid_node(tree, 2 * slot + 2);
            } else {
                node.next[0] = braid_node(slot + 1, 0);
                node.next[1] = braid_node(slot - 127, 0);
            }
        }
    }
    return braid;
}

void reset_braid(DmcGraph& graph) {
    std::memcpy(graph.nodes, braid_template(), sizeof(DmcNode) * braid_nodes);
    graph.current = 0;
    graph.free_slot = 0;
    ++graph.resets;
}

bool create_graph(DmcGraph& graph, int32_t store_size, int32_t count_threshold, int32_t margin_threshold) {
    const int32_t slots = store_size / 16;
    std::free(graph.nodes);  // a graph is created once per run; tests create it again
    graph.nodes = static_cast<DmcNode*>(obtain_store(sizeof(DmcNode) * ((size_t)braid_nodes + (size_t)slots)));
    if (graph.nodes == nullptr) return false;
    graph.store_size = store_size;
    graph.clone_limit = slots - 20;
    graph.count_threshold = count_threshold;
    graph.margin_threshold = margin_threshold;
    graph.exists = true;
    reset_braid(graph);
    graph.resets = 0;
    return true;
}

void create_dmc_graphs() {
    // main_graph's thresholds are 8 and 9 throughout with HITCACHE, 2 and 2 throughout
    // in speed modes 0 and 1; only speed mode 2 without HITCACHE adapts them per step.
    bool ok = UseHitCache ? create_graph(main_graph, store_sizes.main_graph, 8, 9)
                          : create_graph(main_graph, store_sizes.main_graph, 2, 2);
    main_graph.adapts_thresholds = SpeedMode == 2 && !UseHitCache;
    if (ok && SpeedMode != 2) {
        ok = create_graph(fast_graph, store_sizes.fast_graph, 1, 1) &&
             create_graph(slow_graph, store_sizes.slow_graph, 4, 16) &&
             create_graph(hit_graph, store_sizes.hit_graph, 1, 1) &&
             create_graph(guess_graph, store_sizes.guess_graph, 1, 1);
    }
    if (!ok) {
        std::printf("Memory Allocation failed.\n");
        std::exit(1);
    }
}

void reset_all_graphs() {
    DmcGraph* graphs[5] = {&main_graph, &fast_graph, &slow_graph, &hit_graph, &guess_graph};
    for (DmcGraph* graph : graphs)
        if (graph->exists) reset_braid(*graph);
}

void rewind_all_graphs() {
    DmcGraph* graphs[5] = {&main_graph, &fast_graph, &slow_graph, &hit_graph, &guess_graph};
    for (DmcGraph* graph : graphs)
        if (graph->exists) rewind_to_root(*graph);
}
