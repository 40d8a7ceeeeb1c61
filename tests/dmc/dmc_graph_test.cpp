#include "dmc/dmc_graph.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <utility>

#include "fresh_stream.h"

namespace {

// Follows the links of `bytes`, most significant bit first, without learning.
uint32_t follow(const DmcGraph& graph, uint32_t node, std::initializer_list<int> bytes) {
    for (int byte : bytes)
        for (int k = 7; k >= 0; --k) node = node_at(graph.nodes, node).next[(byte >> k) & 1];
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
    EXPECT_EQ(node_at(graph.nodes, node_at(graph.nodes, braid_node(5, 0)).next[1]).next[0], braid_node(5, 3 + 2));
    for (uint32_t i = 0; i < (uint32_t)braid_nodes; ++i) {
        ASSERT_EQ(graph.nodes[i].count[0], 0.5f);
        ASSERT_EQ(graph.nodes[i].count[1], 0.5f);
    }
}

TEST_F(GraphFixture, CloneTakesTheTransitionsShare) {
    make(16 * 100, 2, 2);
    DmcNode& cur = node_at(graph.nodes, 0);
    DmcNode& successor = node_at(graph.nodes, cur.next[1]);
    const uint32_t successor_ref = cur.next[1];
    cur.count[1] = 2;
    successor.count[0] = 3;
    successor.count[1] = 1;
    dmc_step(graph, 1, 0.5f);
    const uint32_t clone = node_ref(braid_nodes);
    EXPECT_EQ(graph.free_slot, 1);
    EXPECT_EQ(graph.current, clone);
    EXPECT_EQ(node_at(graph.nodes, 0).next[1], clone);
    EXPECT_EQ(node_at(graph.nodes, 0).count[1], 3.0f);
    EXPECT_EQ(node_at(graph.nodes, clone).count[0], 1.5f);
    EXPECT_EQ(node_at(graph.nodes, clone).count[1], 0.5f);
    EXPECT_EQ(node_at(graph.nodes, successor_ref).count[0], 1.5f);
    EXPECT_EQ(node_at(graph.nodes, successor_ref).count[1], 0.5f);
    EXPECT_EQ(node_at(graph.nodes, clone).next[0], node_at(graph.nodes, successor_ref).next[0]);
    EXPECT_EQ(node_at(graph.nodes, clone).next[1], node_at(graph.nodes, successor_ref).next[1]);
}

TEST_F(GraphFixture, ThreeZeroBytesWithThresholds1And1) {
    make(2000000, 1, 1);
    step_bytes(graph, {0, 0, 0});
    const uint32_t clone = node_ref(braid_nodes);
    EXPECT_EQ(graph.free_slot, 1) << "exactly one clone, at the last bit";
    EXPECT_EQ(node_at(graph.nodes, braid_node(128, 127)).next[0], clone);
    EXPECT_EQ(graph.current, clone);
    EXPECT_EQ(node_at(graph.nodes, clone).count[0], 1.25f);
    EXPECT_EQ(node_at(graph.nodes, clone).count[1], 0.25f);
    EXPECT_EQ(node_at(graph.nodes, braid_node(128, 0)).count[0], 1.25f);
    EXPECT_EQ(node_at(graph.nodes, braid_node(128, 0)).count[1], 0.25f);
}

TEST_F(GraphFixture, ThreeZeroBytesWithThresholds2And2) {
    make(2000000, 2, 2);
    step_bytes(graph, {0, 0, 0});
    EXPECT_EQ(graph.free_slot, 0);
    EXPECT_EQ(graph.current, braid_node(128, 0));
}

TEST_F(GraphFixture, SmallCountNeverClones) {
    make(16 * 100, 8, 9);
    DmcNode& cur = node_at(graph.nodes, 0);
    cur.count[0] = 7.5f;
    node_at(graph.nodes, cur.next[0]).count[0] = 1000.0f;
    dmc_step(graph, 0, 0.5f);
    EXPECT_EQ(graph.free_slot, 0) << "7.5 < 8";
    // With the HITCACHE thresholds a count of 8 needs a successor total of 17.
    graph.current = 0;
    node_at(graph.nodes, 0).count[0] = 8.0f;
    const uint32_t s = node_at(graph.nodes, 0).next[0];
    node_at(graph.nodes, s).count[0] = 16.0f;
    node_at(graph.nodes, s).count[1] = 0.5f;
    dmc_step(graph, 0, 0.5f);
    EXPECT_EQ(graph.free_slot, 0) << "16.5 < 8 + 9";
    graph.current = 0;
    node_at(graph.nodes, 0).count[0] = 8.0f;
    node_at(graph.nodes, s).count[0] = 16.5f;
    node_at(graph.nodes, s).count[1] = 0.5f;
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

// Two graphs walk the same bits and are reset at the same steps: `lazy` as the coder
// resets it (only the braid nodes changed since the last reset, while it tracks them),
// `full` always by a rewrite of the whole braid (tracking kept off). Both must hold the
// same nodes, braid and clone store, the same current state and free slot throughout.
struct TwinCase {
    const char* name;
    bool random;  // random bytes, or text-like
    int32_t store_size;
    int32_t count_threshold, margin_threshold;
    bool adapts;           // thresholds from the walked bit's probability, as in speed mode 2
    int reset_every_bits;  // the coder's expansion reset (0: none, only store exhaustion)
    int long_from, long_to;  // bytes in which no expansion reset comes (tracking stops)
    bool expect_partial;   // some resets of `lazy` rewrote only the changed nodes
    bool expect_full;      // some besides the first were whole rewrites (tracking had stopped)
};

TEST(LazyReset, GivesTheGraphOfAFullReset) {
    const TwinCase cases[] = {
        // Data that does not compress: a reset at nearly every check, 2048 bits apart.
        {"random, speed mode 2", true, 16 << 20, 2, 2, true, 2048, 0, 0, true, false},
        {"random, HITCACHE thresholds", true, 16 << 20, 8, 9, false, 2048, 0, 0, true, false},
        {"random, stretches without a reset", true, 16 << 20, 2, 2, true, 2048, 20000, 60000, true, true},
        // A small store fills up between the coder's resets and resets the graph itself.
        {"text, small store, thresholds 1 and 1", false, 16 * 3000, 1, 1, false, 2048, 0, 0, true, false},
        {"text, store exhaustion alone", false, 16 * 6000, 1, 1, false, 0, 0, 0, true, false},
        // Far apart, resets on data that does not compress find too much changed.
        {"random, thresholds 2 and 2, rare resets", true, 1 << 20, 2, 2, false, 40000, 0, 0, false, true},
        // Text changes few braid nodes, but a reset more than tracking_step_limit steps
        // after the last one rewrites the whole braid too.
        {"text, thresholds 2 and 2, rare resets", false, 1 << 20, 2, 2, false, 100000, 0, 0, false, true},
    };
    for (const TwinCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = c.random ? random_bytes(120000, 7) : text_like(120000, 7);
        DmcGraph lazy, full;
        ASSERT_TRUE(create_graph(lazy, c.store_size, c.count_threshold, c.margin_threshold));
        ASSERT_TRUE(create_graph(full, c.store_size, c.count_threshold, c.margin_threshold));
        lazy.adapts_thresholds = full.adapts_thresholds = c.adapts;
        int32_t slots_written = 0;  // the clone slots written so far (the rest hold nothing)
        uint32_t lcg = 1;  // the final_p0 of each walked bit, for the adapting thresholds
        uint64_t bits = 0;
        int compared = 0;
        for (size_t i = 0; i < data.size(); ++i) {
            for (int k = 7; k >= 0; --k) {
                lcg = lcg * 1664525u + 1013904223u;
                const float p0 = (float)(lcg >> 8) / 16777216.0f;
                const int bit = (data[i] >> k) & 1;
                dmc_step(lazy, bit, p0);
                full.tracking = false;
                dmc_step(full, bit, p0);
                ++bits;
                if (lazy.free_slot > slots_written) slots_written = lazy.free_slot;
            }
            const bool quiet = (int)i >= c.long_from && (int)i < c.long_to;
            const bool reset = c.reset_every_bits > 0 && bits % (uint64_t)c.reset_every_bits == 0 && !quiet;
            if (reset) {
                reset_braid(lazy);
                full.tracking = false;
                reset_braid(full);
            }
            if (reset || lazy.current == 0 || i % 997 == 0) {
                ASSERT_EQ(lazy.current, full.current) << "byte " << i;
                ASSERT_EQ(lazy.free_slot, full.free_slot) << "byte " << i;
                ASSERT_EQ(lazy.resets, full.resets) << "byte " << i;
                const size_t written = sizeof(DmcNode) * ((size_t)braid_nodes + (size_t)slots_written);
                ASSERT_EQ(std::memcmp(lazy.nodes, full.nodes, written), 0) << "byte " << i;
                ++compared;
            }
        }
        EXPECT_GE(lazy.resets, 8u);
        EXPECT_EQ(lazy.partial_resets > 0, c.expect_partial);
        // Tracking starts at a reset, so the first reset rewrites the whole braid.
        EXPECT_EQ(lazy.resets > lazy.partial_resets + 1, c.expect_full);
        EXPECT_EQ(full.partial_resets, 0u);
        EXPECT_GT(compared, 100);
        release_store(lazy.nodes);
        release_store(full.nodes);
    }
}

// Random data in the fast settings resets main_graph at nearly every check; those
// resets but the first (tracking starts at a reset) rewrite only what changed.
TEST(LazyReset, RandomDataResetsOnlyTheChangedNodes) {
    const Bytes data = random_bytes(200000, 3);
    for (int speed : {2, 3}) {
        SCOPED_TRACE(speed);
        const MemoryRun run = encode_in_memory(speed, data);
        ASSERT_EQ(run.status, TARVIK_OK);
        const DmcGraph& main_graph = run.stream->dmc.main_graph;
        EXPECT_GT(main_graph.resets, 500u);
        EXPECT_EQ(main_graph.partial_resets, main_graph.resets - 1);
    }
}

// Whether main_graph of a fresh stream clones on a step along 0 from the root, with
// p0 the last bit's probability of a 0: the transition's count set to c and its
// target's counts to t and 0.5.
bool main_clones(int digit, float c, float t, float p0) {
    const StreamPtr s = fresh_stream(digit);
    DmcGraph& main_graph = s->dmc.main_graph;
    DmcNode& root = node_at(main_graph.nodes, 0);
    root.count[0] = c;
    node_at(main_graph.nodes, root.next[0]).count[0] = t;
    node_at(main_graph.nodes, root.next[0]).count[1] = 0.5f;
    if (digit <= 1) dmc_update_bit(s->dmc, 0);
    else dmc_step(main_graph, 0, p0);
    return main_graph.free_slot == 1;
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
    for (const Case& c : cases) EXPECT_EQ(adaptive_threshold(c.bit, c.p0), c.threshold) << c.p0 << " bit " << c.bit;
    // Speed mode 2 takes them per step, for the count and the margin alike: with the
    // count at 4, a likely bit (threshold 2) clones, a surprising one (8) does not,
    // one in between (4) does; at 9 a margin of 8 refuses where 2 does not.
    EXPECT_TRUE(main_clones(2, 4.0f, 16.0f, 0.5f));
    EXPECT_FALSE(main_clones(2, 4.0f, 16.0f, 0.1f));
    EXPECT_TRUE(main_clones(2, 4.0f, 16.0f, 0.25f));
    EXPECT_FALSE(main_clones(2, 9.0f, 16.0f, 0.1f)) << "16.5 < 9 + 8";
    EXPECT_TRUE(main_clones(2, 9.0f, 16.0f, 0.5f)) << "16.5 >= 9 + 2";
    // HITCACHE keeps 8 and 9 whatever the bit's probability; speed modes 0 and 1 2 and 2.
    EXPECT_FALSE(main_clones(3, 7.5f, 100.0f, 0.5f)) << "7.5 < 8";
    EXPECT_FALSE(main_clones(3, 8.0f, 16.0f, 0.5f)) << "16.5 < 8 + 9";
    EXPECT_TRUE(main_clones(3, 8.0f, 16.5f, 0.1f)) << "17 >= 8 + 9";
    EXPECT_TRUE(main_clones(1, 2.0f, 3.5f, 0.01f)) << "4 >= 2 + 2";
    EXPECT_FALSE(main_clones(1, 2.0f, 3.0f, 0.5f)) << "3.5 < 2 + 2";
    EXPECT_FALSE(main_clones(0, 1.5f, 16.0f, 0.5f)) << "1.5 < 2";
}

// The thresholds from float cut-offs must be the double comparisons' for every
// float: each cut-off's neighbourhood float by float, the point below which 1 - p
// is no longer exact, and a stride over every bit pattern (negative, NaN and
// infinite ones included).
TEST(MainThresholds, FloatCutOffsAreTheDoubleComparisons) {
    // The thresholds as the model states them: q and 1 - q compared in double.
    const auto in_double = [](int bit, float p0) {
        const double q = bit == 0 ? (double)p0 : 1.0 - (double)p0;
        return q < 0.2 ? 8 : q < 0.3 ? 4 : 2;
    };
    const auto check = [&](uint32_t pattern) {
        float p;
        std::memcpy(&p, &pattern, sizeof p);
        for (int bit = 0; bit < 2; ++bit)
            if (adaptive_threshold(bit, p) != in_double(bit, p))
                return ::testing::AssertionFailure() << "pattern " << std::hex << pattern << " bit " << bit;
        return ::testing::AssertionSuccess();
    };
    for (float cut : {0.2f, 0.3f, 0.7f, 0.8f, 0x1p-29f, 1.0f}) {
        uint32_t centre;
        std::memcpy(&centre, &cut, sizeof centre);
        for (uint32_t d = 0; d < (1u << 16); ++d) {
            ASSERT_TRUE(check(centre + d));
            ASSERT_TRUE(check(centre - d));
        }
    }
    for (uint64_t pattern = 0; pattern <= 0xFFFFFFFFu; pattern += 997) ASSERT_TRUE(check((uint32_t)pattern));
}

// The double form of a DMC probability must give the model's float for every pair
// of counts: the counts a graph forms (halves plus whole steps, and the shares a
// clone splits off), random floats over the whole positive range (most of them
// with a sum that a double cannot hold exactly), and the edges: quotients near a
// point halfway between two floats, with an exact sum and without, where the
// double form gives way to the extended one, a quotient below the normal float
// range or 0, infinite counts.
TEST(DmcProbability, DoubleFormIsTheModels) {
    const auto model = [](float c0, float c1) { return (float)((ext)c0 / ((ext)c0 + (ext)c1)); };
    const auto same = [](float a, float b) { return std::memcmp(&a, &b, sizeof a) == 0; };
    struct Case {
        float c0, c1;
    };
    const float inf = __builtin_inff();
    const Case edges[] = {
        {0.5f, 0.5f}, {1.5f, 0.5f}, {0.5f, 1e6f}, {1e6f, 0.5f}, {0.0f, 3.0f}, {3.0f, 0.0f},
        {1.0f, 0x1p-40f},      // the double sum is inexact
        {0x1p-40f, 1.0f},      // likewise, and the quotient is near 2^-40
        // Double quotients at a halfway point that a double rounds differently from
        // the extended form: with an exact sum, and with an inexact one.
        {0x1.cac2e8p-29f, 0x1.52cd5ap+0f}, {0x1.3ce38cp-21f, 0x1.31d9bap+0f}, {0x1.2fdaa4p-37f, 0x1.c10306p+0f},
        // Inexact sums whose double quotients lie 1 ulp below and above one, and
        // round differently from the extended form all the same ...
        {0x1.ab026p-34f, 0x1.28a9e8p+0f}, {0x1.f53adep-37f, 0x1.08df54p+0f},
        // ... and ones 3, 2 and 1 ulps from one that round as it does.
        {0x1.9b6962p-30f, 0x1.969654p+0f}, {0x1.ada7bep-30f, 0x1.0c31c8p+0f}, {0x1.053ae4p-32f, 0x1.e1f6f2p+0f},
        {0x1.eb479ep-32f, 0x1.905dfap+0f},
        {0x1p-100f, 0x1p30f},  // a quotient below the normal float range
        {0x1p-149f, 1.0f},     {1.0f, 0x1p-149f}, {0x1p-149f, 0x1p-149f}, {3e38f, 3e38f},
        {inf, 1.0f},           {1.0f, inf},
    };
    for (const Case& c : edges)
        EXPECT_TRUE(same(count_quotient_float(c.c0, c.c1), model(c.c0, c.c1))) << c.c0 << " " << c.c1;
    std::mt19937 rng(16);
    for (int i = 0; i < 2000000; ++i) {
        float c0, c1;
        if (i % 3 == 0) {  // whole steps on the start counts, then a clone's share
            c0 = 0.5f + (float)(rng() % 2000), c1 = 0.5f + (float)(rng() % 2000);
            const float share = (float)(rng() % 1000 + 1) / (float)(rng() % 5000 + 1000);
            c0 = (float)((ext)c0 * (ext)share), c1 = (float)((ext)c1 - (ext)c1 * (ext)share);
        } else {  // any positive finite floats, and pairs of nearby exponents
            const uint32_t a = rng() % 0x7F800000u, b = i % 3 == 1 ? rng() % 0x7F800000u : (a ^ (rng() & 0x3FFFFFFu));
            std::memcpy(&c0, &a, sizeof c0);
            std::memcpy(&c1, &b, sizeof c1);
        }
        ASSERT_TRUE(same(count_quotient_float(c0, c1), model(c0, c1))) << c0 << " " << c1;
    }
}

// The paired form gives each graph's own float, also when one lane needs the
// extended form and the other does not; so does the single form.
TEST(DmcProbability, PairedFormIsTheModels) {
    DmcGraph a, b;
    ASSERT_TRUE(create_graph(a, 2000000, 1, 1));
    ASSERT_TRUE(create_graph(b, 2000000, 1, 1));
    const float inf = __builtin_inff();
    const float counts[][2] = {{0.5f, 0.5f}, {7.5f, 0.25f}, {1.0f, 0x1p-40f}, {0x1p-100f, 0x1p30f},
                               {0.0f, 2.0f}, {inf, 1.0f},   {1234.5f, 3.0f},  {0.3f, 0.7f},
                               // with inexact sums: halfway in double, 3 ulps from it, ...
                               {0x1.2fdaa4p-37f, 0x1.c10306p+0f}, {0x1.9b6962p-30f, 0x1.969654p+0f},
                               // 1 ulp from it, rounding differently from the extended form
                               {0x1.ab026p-34f, 0x1.28a9e8p+0f}};
    for (const auto& ca : counts) {
        for (const auto& cb : counts) {
            node_at(a.nodes, a.current).count[0] = ca[0], node_at(a.nodes, a.current).count[1] = ca[1];
            node_at(b.nodes, b.current).count[0] = cb[0], node_at(b.nodes, b.current).count[1] = cb[1];
            float p[2];
            dmc_p0_floats(a, b, p);
            const float pa = (float)dmc_p0(a), pb = (float)dmc_p0(b);
            EXPECT_EQ(std::memcmp(&p[0], &pa, sizeof pa), 0) << ca[0] << " " << ca[1];
            EXPECT_EQ(std::memcmp(&p[1], &pb, sizeof pb), 0) << cb[0] << " " << cb[1];
            const float single = dmc_p0_float(a);
            EXPECT_EQ(std::memcmp(&single, &pa, sizeof pa), 0) << "single form " << ca[0] << " " << ca[1];
        }
    }
    std::mt19937 rng(61);
    for (int i = 0; i < 500000; ++i) {
        float c[4];
        for (float& x : c) {
            const uint32_t bits = rng() % 0x7F800000u;
            std::memcpy(&x, &bits, sizeof x);
        }
        node_at(a.nodes, a.current).count[0] = c[0], node_at(a.nodes, a.current).count[1] = i % 2 ? c[1] : c[0] * 3;
        node_at(b.nodes, b.current).count[0] = c[2], node_at(b.nodes, b.current).count[1] = c[3];
        float p[2];
        dmc_p0_floats(a, b, p);
        const float pa = (float)dmc_p0(a), pb = (float)dmc_p0(b);
        ASSERT_EQ(std::memcmp(&p[0], &pa, sizeof pa), 0) << i;
        ASSERT_EQ(std::memcmp(&p[1], &pb, sizeof pb), 0) << i;
        const float single_a = dmc_p0_float(a), single_b = dmc_p0_float(b);
        ASSERT_EQ(std::memcmp(&single_a, &pa, sizeof pa), 0) << "single form " << i;
        ASSERT_EQ(std::memcmp(&single_b, &pb, sizeof pb), 0) << "single form " << i;
    }
    release_store(a.nodes);
    release_store(b.nodes);
}

// The clone test formed in double must answer as the extended sum does for every
// transition count (1 to 2^24) and margin the graphs use: sums that equal count +
// margin exactly, sums a double rounds onto it from just above or below (a small
// count beside a large one), and counts that a graph forms.
TEST(DmcCloneTest, DoubleFormIsTheModels) {
    const auto model = [](float s0, float s1, float count, int32_t margin) {
        return (ext)s0 + (ext)s1 >= (ext)count + (ext)margin;
    };
    struct Case {
        float s0, s1, count;
        int32_t margin;
        bool clones;
    };
    const Case edges[] = {
        {3.0f, 1.0f, 2.0f, 2, true},                // the split example: 4 >= 2 + 2
        {2.5f, 1.0f, 2.0f, 2, false},               // 3.5 < 4
        {1.25f, 0.25f, 1.0f, 1, false},             // 1.5 < 2
        {8.5f, 8.5f, 8.0f, 9, true},                // the HITCACHE thresholds: 17 >= 17
        {0x1p24f, 0x1p-30f, 0x1p24f, 0, true},      // a double sum just above t rounds onto t
        {0x1p24f - 1, 0x1p-30f, 0x1p24f, 0, false},  // below t by about 1
        {20.0f, -0x1p-40f, 4.0f, 16, false},        // the exact sum lies just below t = 20
        {20.0f, 0x1p-60f, 4.0f, 16, true},          // and just above
        {0x1p24f, 0x1p24f, 0x1p24f, 64, true},
    };
    for (const Case& c : edges) {
        const DmcNode successor = {{c.s0, c.s1}, {0, 0}};
        EXPECT_EQ(model(c.s0, c.s1, c.count, c.margin), c.clones) << c.s0 << " " << c.s1;
        EXPECT_EQ(clones_in_double(successor, c.count, c.margin), c.clones) << c.s0 << " " << c.s1;
    }
    std::mt19937 rng(23);
    const int32_t margins[] = {1, 2, 9, 16, 64};
    for (int i = 0; i < 1000000; ++i) {
        const float count = 1.0f + (float)(rng() % 3000) * (i % 2 ? 0.25f : 1.0f);
        const int32_t margin = margins[rng() % 5];
        const float t = count + (float)margin;
        float s0, s1;
        if (i % 3 == 0) {  // a sum close to t, one part tiny
            const uint32_t tiny = rng() % 0x30000000u;
            std::memcpy(&s1, &tiny, sizeof s1);
            s0 = t - (float)(rng() % 3) + (float)(rng() % 3);
        } else {  // whole steps and a clone's share
            s0 = 0.5f + (float)(rng() % 4000), s1 = 0.5f + (float)(rng() % 4000);
            const float share = (float)(rng() % 1000 + 1) / (float)(rng() % 5000 + 1000);
            s0 = (float)((ext)s0 * (ext)share), s1 = (float)((ext)s1 - (ext)s1 * (ext)share);
        }
        const DmcNode successor = {{s0, s1}, {0, 0}};
        ASSERT_EQ(clones_in_double(successor, count, margin), model(s0, s1, count, margin))
            << s0 << " " << s1 << " " << count << " " << margin;
    }
}

}  // namespace
