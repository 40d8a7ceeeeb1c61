#include "dmc/dmc_graph.h"

#include <gtest/gtest.h>

#include <utility>

#include "fresh_stream.h"

namespace {

// Follows the links of `bytes`, most significant bit first, without learning.
uint32_t follow(const DmcGraph& graph, uint32_t node, std::initializer_list<int> bytes) {
    for (int byte : bytes)
        for (int k = 7; k >= 0; --k) node = graph.nodes[node].next[(byte >> k) & 1];
    return node;
}

void step_bytes(DmcGraph& graph, std::initializer_list<int> bytes) {
    for (int byte : bytes)
        for (int k = 7; k >= 0; --k) dmc_step(graph, (byte >> k) & 1, 0.5f);
}

struct GraphFixture : ::testing::Test {
    DmcGraph graph;
    void make(int32_t store_size, int32_t count_threshold, int32_t margin_threshold) {
        ASSERT_TRUE(create_graph(graph, store_size, count_threshold, margin_threshold));
    }
    void TearDown() override { release_store(graph.nodes); }
};

TEST_F(GraphFixture, BraidLinks) {
    make(16 * 100, 1, 1);
    struct Case {
        int byte;
        int tree;
    };
    for (Case c : {Case{0x00, 128}, Case{0x01, 0}, Case{0xFE, 255}, Case{0xFF, 127}, Case{0x80, 192}, Case{0x03, 1}}) {
        EXPECT_EQ(follow(graph, 0, {c.byte}), braid_node(c.tree, 0)) << c.byte;
        EXPECT_EQ(tree_of_byte(c.byte), c.tree);
        EXPECT_EQ(follow(graph, braid_node(77, 0), {c.byte}), braid_node(c.tree, 0)) << "from any root";
    }
    // Inside a tree, d bits of value v lead to slot 2^d - 1 + v.
    EXPECT_EQ(graph.nodes[graph.nodes[braid_node(5, 0)].next[1]].next[0], braid_node(5, 3 + 2));
    for (uint32_t i = 0; i < (uint32_t)braid_nodes; ++i) {
        ASSERT_EQ(graph.nodes[i].count[0], 0.5f);
        ASSERT_EQ(graph.nodes[i].count[1], 0.5f);
    }
}

TEST_F(GraphFixture, CloneTakesTheTransitionsShare) {
    make(16 * 100, 2, 2);
    DmcNode& cur = graph.nodes[0];
    DmcNode& successor = graph.nodes[cur.next[1]];
    const uint32_t successor_index = cur.next[1];
    cur.count[1] = 2;
    successor.count[0] = 3;
    successor.count[1] = 1;
    dmc_step(graph, 1, 0.5f);
    const uint32_t clone = (uint32_t)braid_nodes;
    EXPECT_EQ(graph.free_slot, 1);
    EXPECT_EQ(graph.current, clone);
    EXPECT_EQ(graph.nodes[0].next[1], clone);
    EXPECT_EQ(graph.nodes[0].count[1], 3.0f);
    EXPECT_EQ(graph.nodes[clone].count[0], 1.5f);
    EXPECT_EQ(graph.nodes[clone].count[1], 0.5f);
    EXPECT_EQ(graph.nodes[successor_index].count[0], 1.5f);
    EXPECT_EQ(graph.nodes[successor_index].count[1], 0.5f);
    EXPECT_EQ(graph.nodes[clone].next[0], graph.nodes[successor_index].next[0]);
    EXPECT_EQ(graph.nodes[clone].next[1], graph.nodes[successor_index].next[1]);
}

TEST_F(GraphFixture, ThreeZeroBytesWithThresholds1And1) {
    make(2000000, 1, 1);
    step_bytes(graph, {0, 0, 0});
    const uint32_t clone = (uint32_t)braid_nodes;
    EXPECT_EQ(graph.free_slot, 1) << "exactly one clone, at the last bit";
    EXPECT_EQ(graph.nodes[braid_node(128, 127)].next[0], clone);
    EXPECT_EQ(graph.current, clone);
    EXPECT_EQ(graph.nodes[clone].count[0], 1.25f);
    EXPECT_EQ(graph.nodes[clone].count[1], 0.25f);
    EXPECT_EQ(graph.nodes[braid_node(128, 0)].count[0], 1.25f);
    EXPECT_EQ(graph.nodes[braid_node(128, 0)].count[1], 0.25f);
}

TEST_F(GraphFixture, ThreeZeroBytesWithThresholds2And2) {
    make(2000000, 2, 2);
    step_bytes(graph, {0, 0, 0});
    EXPECT_EQ(graph.free_slot, 0);
    EXPECT_EQ(graph.current, braid_node(128, 0));
}

TEST_F(GraphFixture, SmallCountNeverClones) {
    make(16 * 100, 8, 9);
    DmcNode& cur = graph.nodes[0];
    cur.count[0] = 7.5f;
    graph.nodes[cur.next[0]].count[0] = 1000.0f;
    dmc_step(graph, 0, 0.5f);
    EXPECT_EQ(graph.free_slot, 0) << "7.5 < 8";
    // With the HITCACHE thresholds a count of 8 needs a successor total of 17.
    graph.current = 0;
    graph.nodes[0].count[0] = 8.0f;
    const uint32_t s = graph.nodes[0].next[0];
    graph.nodes[s].count[0] = 16.0f;
    graph.nodes[s].count[1] = 0.5f;
    dmc_step(graph, 0, 0.5f);
    EXPECT_EQ(graph.free_slot, 0) << "16.5 < 8 + 9";
    graph.current = 0;
    graph.nodes[0].count[0] = 8.0f;
    graph.nodes[s].count[0] = 16.5f;
    graph.nodes[s].count[1] = 0.5f;
    dmc_step(graph, 0, 0.5f);
    EXPECT_EQ(graph.free_slot, 1) << "17 >= 8 + 9 clones";
}

TEST_F(GraphFixture, StoreExhaustionResetsTheGraph) {
    // 16 * 25 + 15 bytes: 25 slots (the remainder unused), clone_limit 5.
    make(16 * 25 + 15, 1, 1);
    EXPECT_EQ(graph.clone_limit, 5);
    int clones_seen = 0;
    for (int i = 0; i < 100000 && graph.resets == 0; ++i) {
        const int before = graph.free_slot;
        dmc_step(graph, i % 3 == 0, 0.5f);
        if (graph.free_slot > before) ++clones_seen;
        if (graph.resets == 0) {
            ASSERT_LE(graph.free_slot, 6);
        }
    }
    ASSERT_EQ(graph.resets, 1u);
    EXPECT_EQ(clones_seen, 6 - 1) << "the sixth clone (slot 5 = S - 20) triggered the reset";
    EXPECT_EQ(graph.free_slot, 0);
    EXPECT_EQ(graph.current, 0u);
    for (uint32_t i = 0; i < (uint32_t)braid_nodes; ++i) ASSERT_EQ(graph.nodes[i].count[0], 0.5f);
}

TEST_F(GraphFixture, SelectStateClamps) {
    make(16 * 100, 1, 1);
    select_state(graph, 255, 300);
    EXPECT_EQ(graph.current, braid_node(254, 254));
    select_state(graph, 3, 255);
    EXPECT_EQ(graph.current, braid_node(3, 254));
    select_state(graph, 0, 0);
    EXPECT_EQ(graph.current, 0u);
}

// main_graph's cloning thresholds as a step along `bit` leaves them, after a
// final_p0 of p0, in speed setting `digit`.
std::pair<int32_t, int32_t> thresholds_after_step(int digit, float p0, int bit) {
    const StreamPtr s = fresh_stream(digit);
    DmcGraph& main_graph = s->dmc.main_graph;
    dmc_step(main_graph, bit, p0);
    return {main_graph.count_threshold, main_graph.margin_threshold};
}

TEST(MainThresholds, FollowTheProbabilityOfTheWalkedBit) {
    struct Case {
        float p0;
        int bit;
        int threshold;
    };
    const Case cases[] = {
        {0.1f, 0, 8}, {0.25f, 0, 4}, {0.5f, 0, 2}, {0.9f, 1, 8}, {0.75f, 1, 4},
        {0.2f, 0, 4},  // the float nearest 0.2 lies above the double 0.2
        {0.3f, 0, 2},  // likewise for 0.3
        {0.0f, 0, 8}, {0.0f, 1, 2},
    };
    for (const Case& c : cases) {
        const auto [count, margin] = thresholds_after_step(2, c.p0, c.bit);
        EXPECT_EQ(count, c.threshold) << c.p0 << " bit " << c.bit;
        EXPECT_EQ(margin, c.threshold);
    }
    EXPECT_EQ(thresholds_after_step(3, 0.5f, 0), std::make_pair(8, 9)) << "HITCACHE keeps 8 and 9";
    EXPECT_EQ(thresholds_after_step(0, 0.01f, 0), std::make_pair(2, 2)) << "speed modes 0 and 1 keep 2 and 2";
    EXPECT_EQ(thresholds_after_step(1, 0.01f, 0), std::make_pair(2, 2));
}

}  // namespace
