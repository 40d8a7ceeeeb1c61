#include <gtest/gtest.h>

#include <vector>

#include "analysis/stream_analysis.h"
#include "counters/counter_table.h"
#include "dmc/dmc_graph.h"
#include "fresh_stream.h"

namespace {

// Every step adds 1 to one count and cloning only moves weight, so the weight a
// graph gained is the number of steps it took.
double steps_taken(const DmcGraph& g) {
    double total = 0;
    for (uint32_t i = 0; i < (uint32_t)braid_nodes + (uint32_t)g.free_slot; ++i)
        total += (double)g.nodes[i].count[0] + g.nodes[i].count[1];
    return total - braid_nodes;
}

// Sets the byte d positions before the next symbol.
void set_neighbour(StreamAnalysis& a, int d, int value) { a.history[a.history_cursor + 1 - d] = value; }

void steer_image(Stream& s) { steer_dmc_image(s.dmc, s.analysis, s.counters.bit_history, s.final_p0); }

// The text steering as a symbol begins in speed mode 0: the expected byte, then the walks.
void steer_text(Stream& s) {
    s.analysis.predicted_byte = expected_byte(s.counters, s.analysis);
    steer_dmc_text(s.dmc, s.analysis, s.flags.prev_byte_hit);
}

TEST(ImageSteering, NeighbourWalkBitCounts) {
    struct Case {
        int speed_digit, pixel_bits;
        double main_steps, other_steps;
    };
    const Case cases[] = {
        {0, 24, 30, 30}, {1, 24, 30, 30}, {2, 24, 30 + 32, 0},
        {0, 8, 49 + 1, 49}, {2, 8, 49 + 1 + 32, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed_digit * 100 + c.pixel_bits);
        const StreamPtr s = fresh_stream(c.speed_digit);
        s->analysis.history_cursor = 100000;
        s->analysis.PixelBits = c.pixel_bits;
        s->analysis.image_width = 50;
        s->dmc.main_graph.current = node_ref(1234);
        steer_image(*s);
        EXPECT_EQ(steps_taken(s->dmc.main_graph), c.main_steps);
        if (c.speed_digit != 2) {
            EXPECT_EQ(steps_taken(s->dmc.fast_graph), c.other_steps);
            EXPECT_EQ(steps_taken(s->dmc.slow_graph), c.other_steps);
            EXPECT_EQ(steps_taken(s->dmc.hit_graph), 0);
        }
    }
}

TEST(ImageSteering, NeighbourBitsOf24BitWalk) {
    const StreamPtr s = fresh_stream(1);
    StreamAnalysis& a = s->analysis;
    a.history_cursor = 100000;
    a.PixelBits = 24;
    const int w = 10;
    a.image_width = w;
    // Distinct bytes at every distance the walk reads, in walking order.
    const int distances[12] = {3 * w + 4, 3 * w + 5, 3 * w + 6, 3 * w + 1, 3 * w + 2, 3 * w + 3,
                               3 * w - 2, 3 * w - 1, 3 * w,     1,         2,         3};
    const int values[12] = {0x80, 0x00, 0xFF, 0x40, 0xC0, 0x80, 0xA0, 0x20, 0xE0, 0x90, 0x50, 0xF0};
    for (int i = 0; i < 12; ++i) set_neighbour(a, distances[i], values[i]);
    std::vector<int> bits;
    for (int i = 0; i < 12; ++i)
        for (int k = 0; k < 1 + i / 3; ++k) bits.push_back((values[i] >> (7 - k)) & 1);
    ASSERT_EQ(bits.size(), 30u);
    uint32_t expected = 0;
    for (int b : bits) expected = 2 * expected + 128u * (uint32_t)b;
    steer_image(*s);
    EXPECT_EQ(a.neighbour_bits, expected);
    EXPECT_EQ(a.neighbour_bits & 0x7F, 0u);
}

TEST(ImageSteering, NeighbourBitsOf8BitWalk) {
    const StreamPtr s = fresh_stream(1);
    StreamAnalysis& a = s->analysis;
    a.history_cursor = 100000;
    a.PixelBits = 8;
    const int w = 20;
    a.image_width = w;
    for (int d = 1; d <= w + 3; ++d) set_neighbour(a, d, 0xFF);
    set_neighbour(a, w, 0xB4);   // walked as 0, 0, then bits 7..2: 1,0,1,1,0,1
    set_neighbour(a, 1, 0x6B);   // bits 7..1: 0,1,1,0,1,0,1
    steer_image(*s);
    // ... then W - 1 and 2 (bit 7 each, 1), then d = 1: the last 25 bits are kept.
    const std::vector<int> tail = {0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1,
                                   0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 1, 0, 1};
    uint32_t expected = 0;
    for (int b : tail) expected = 2 * expected + 128u * (uint32_t)b;
    EXPECT_EQ(a.neighbour_bits, expected);
}

TEST(ImageSteering, NeighboursOutsideTheHistoryReadAsZero) {
    const StreamPtr s = fresh_stream(1);
    StreamAnalysis& a = s->analysis;
    a.history_cursor = 70000;
    a.PixelBits = 24;
    a.image_width = 12345678;  // left over from a refused header
    steer_image(*s);
    // The last 25 walked bits: 13 from the far groups (all 0), 12 from the left pixel.
    EXPECT_EQ(a.neighbour_bits >> (7 + 12), 0u) << "all far neighbours read 0";
    EXPECT_NE(a.neighbour_bits, 0u);
    // A width of 0 puts W - 1 and 3W - 2 ahead of the cursor, here past the array's
    // end (the sanitizer build checks that nothing is read there).
    a.image_width = 0;
    a.history_cursor = a.history_entries - 1;
    for (int bits : {8, 24}) {
        a.PixelBits = bits;
        steer_image(*s);
    }
}

TEST(ImageSteering, NoImageNoWalk) {
    const StreamPtr s = fresh_stream(1);
    s->dmc.main_graph.current = node_ref(77);
    s->analysis.neighbour_bits = 0x1234;
    steer_image(*s);
    EXPECT_EQ(s->dmc.main_graph.current, node_ref(77));
    EXPECT_EQ(s->analysis.neighbour_bits, 0x1234u);
}

TEST(TextSteering, CountersPredictTheByteInSteadyText) {
    const StreamPtr s = fresh_stream(0);
    StreamAnalysis& a = s->analysis;
    a.text_confidence = 21;
    a.TextRank = 5;
    a.match_length = 0;
    a.predicted_byte = 0x41;
    s->counters.bit_history = 0x1234;
    // The first key is bit_history itself: make its slot predict a 1, ties predict 0.
    const uint32_t first = find_slot(s->counters, 0, 0x1234);
    s->counters.counter_table[first].count1 = 5;
    steer_text(*s);
    EXPECT_EQ(a.predicted_byte, 0x80u);
}

TEST(TextSteering, PredictionGates) {
    struct Case {
        int confidence, rank, match;
        bool predicts;
    };
    const Case cases[] = {{21, 9, 60, true}, {21, 9, 61, false}, {21, 10, 0, false}, {20, 5, 0, false}};
    for (const Case& c : cases) {
        const StreamPtr s = fresh_stream(0);
        StreamAnalysis& a = s->analysis;
        a.text_confidence = c.confidence;
        a.TextRank = c.rank;
        a.match_length = c.match;
        a.predicted_byte = 0x41;
        steer_text(*s);
        EXPECT_EQ(a.predicted_byte, c.predicts ? 0u : 0x41u) << c.confidence << " " << c.rank << " " << c.match;
    }
}

TEST(TextSteering, PlacesAndWalksHitAndGuessGraphs) {
    const StreamPtr s = fresh_stream(0);
    StreamAnalysis& a = s->analysis;
    DmcModels& dmc = s->dmc;
    a.TextRank = 30;  // gate closed: the MATCH byte stays
    a.predicted_byte = 255;
    a.match_length = 300;
    a.word_pos = 255;
    s->flags.prev_byte_hit = 1;
    steer_text(*s);
    // hit_graph starts at tree 255 mod 254 = 1, slot 255 clamped to 254; guess_graph at
    // tree 300 mod 254 = 46, slot 254; each walks 16 bits of 1.
    EXPECT_EQ(node_at(dmc.hit_graph.nodes, braid_node(1, 254)).count[1], 1.5f);
    EXPECT_EQ(node_at(dmc.guess_graph.nodes, braid_node(46, 254)).count[1], 1.5f);
    EXPECT_EQ(steps_taken(dmc.hit_graph), 16);
    EXPECT_EQ(steps_taken(dmc.guess_graph), 16);

    const StreamPtr t = fresh_stream(0);
    StreamAnalysis& b = t->analysis;
    b.text_confidence = 25;
    b.TextRank = 9;
    b.match_length = 300;  // closes the prediction gate, but the text branch places guess_graph
    b.predicted_byte = 3;
    b.word_pos = 255;
    t->flags.prev_byte_hit = 0;
    t->dmc.hit_graph.current = node_ref(500);
    steer_text(*t);
    EXPECT_EQ(t->dmc.hit_graph.current, 0u) << "no hit: rewound, no walk";
    EXPECT_EQ(steps_taken(t->dmc.hit_graph), 0);
    EXPECT_EQ(node_at(t->dmc.guess_graph.nodes, braid_node(254, 254)).count[0], 1.5f)
        << "tree word_pos clamped, slot match_length clamped";
}

}  // namespace
