#include <gtest/gtest.h>

#include <vector>

#include "analysis/stream_analysis.h"
#include "dmc/dmc_graph.h"
#include "model_state.h"
#include "ppm/counter_table.h"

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
void set_neighbour(int d, int value) { history[history_cursor + 1 - d] = value; }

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
        start_models(c.speed_digit);
        history_cursor = 100000;
        PixelBits = c.pixel_bits;
        image_width = 50;
        main_graph.current = 1234;
        steer_dmc_image();
        EXPECT_EQ(steps_taken(main_graph), c.main_steps);
        if (c.speed_digit != 2) {
            EXPECT_EQ(steps_taken(fast_graph), c.other_steps);
            EXPECT_EQ(steps_taken(slow_graph), c.other_steps);
            EXPECT_EQ(steps_taken(hit_graph), 0);
        }
    }
}

TEST(ImageSteering, NeighbourBitsOf24BitWalk) {
    start_models(1);
    history_cursor = 100000;
    PixelBits = 24;
    const int w = 10;
    image_width = w;
    // Distinct bytes at every distance the walk reads, in walking order.
    const int distances[12] = {3 * w + 4, 3 * w + 5, 3 * w + 6, 3 * w + 1, 3 * w + 2, 3 * w + 3,
                               3 * w - 2, 3 * w - 1, 3 * w,     1,         2,         3};
    const int values[12] = {0x80, 0x00, 0xFF, 0x40, 0xC0, 0x80, 0xA0, 0x20, 0xE0, 0x90, 0x50, 0xF0};
    for (int i = 0; i < 12; ++i) set_neighbour(distances[i], values[i]);
    std::vector<int> bits;
    for (int i = 0; i < 12; ++i)
        for (int k = 0; k < 1 + i / 3; ++k) bits.push_back((values[i] >> (7 - k)) & 1);
    ASSERT_EQ(bits.size(), 30u);
    uint32_t expected = 0;
    for (int b : bits) expected = 2 * expected + 128u * (uint32_t)b;
    steer_dmc_image();
    EXPECT_EQ(neighbour_bits, expected);
    EXPECT_EQ(neighbour_bits & 0x7F, 0u);
}

TEST(ImageSteering, NeighbourBitsOf8BitWalk) {
    start_models(1);
    history_cursor = 100000;
    PixelBits = 8;
    const int w = 20;
    image_width = w;
    for (int d = 1; d <= w + 3; ++d) set_neighbour(d, 0xFF);
    set_neighbour(w, 0xB4);      // walked as 0, 0, then bits 7..2: 1,0,1,1,0,1
    set_neighbour(1, 0x6B);      // bits 7..1: 0,1,1,0,1,0,1
    steer_dmc_image();
    // ... then W - 1 and 2 (bit 7 each, 1), then d = 1: the last 25 bits are kept.
    const std::vector<int> tail = {0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1,
                                   0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 1, 0, 1, 0, 1};
    uint32_t expected = 0;
    for (int b : tail) expected = 2 * expected + 128u * (uint32_t)b;
    EXPECT_EQ(neighbour_bits, expected);
}

TEST(ImageSteering, NeighboursOutsideTheHistoryReadAsZero) {
    start_models(1);
    history_cursor = 70000;
    PixelBits = 24;
    image_width = 12345678;  // left over from a refused header
    steer_dmc_image();
    // The last 25 walked bits: 13 from the far groups (all 0), 12 from the left pixel.
    EXPECT_EQ(neighbour_bits >> (7 + 12), 0u) << "all far neighbours read 0";
    EXPECT_NE(neighbour_bits, 0u);
    // A width of 0 puts W - 1 and 3W - 2 ahead of the cursor, here past the array's
    // end (the sanitizer build checks that nothing is read there).
    image_width = 0;
    history_cursor = history_entries - 1;
    for (int bits : {8, 24}) {
        PixelBits = bits;
        steer_dmc_image();
    }
}

TEST(ImageSteering, NoImageNoWalk) {
    start_models(1);
    main_graph.current = 77;
    neighbour_bits = 0x1234;
    steer_dmc_image();
    EXPECT_EQ(main_graph.current, 77u);
    EXPECT_EQ(neighbour_bits, 0x1234u);
}

TEST(TextSteering, OnlyInSpeedMode0) {
    for (int digit : {1, 2}) {
        start_models(digit);
        predicted_byte = 0x41;
        text_confidence = 30;
        TextRank = 2;
        if (digit == 1) hit_graph.current = 99;
        steer_dmc_text();
        EXPECT_EQ(predicted_byte, 0x41u);
        if (digit == 1) {
            EXPECT_EQ(hit_graph.current, 99u);
        }
    }
}

TEST(TextSteering, CountersPredictTheByteInSteadyText) {
    start_models(0);
    text_confidence = 21;
    TextRank = 5;
    match_length = 0;
    predicted_byte = 0x41;
    bit_history = 0x1234;
    // The first key is bit_history itself: make its slot predict a 1, ties predict 0.
    const uint32_t first = find_slot(0, 0x1234);
    counter_table[first].count1 = 5;
    steer_dmc_text();
    EXPECT_EQ(predicted_byte, 0x80u);
}

TEST(TextSteering, PredictionGates) {
    struct Case {
        int confidence, rank, match;
        bool predicts;
    };
    const Case cases[] = {{21, 9, 60, true}, {21, 9, 61, false}, {21, 10, 0, false}, {20, 5, 0, false}};
    for (const Case& c : cases) {
        start_models(0);
        text_confidence = c.confidence;
        TextRank = c.rank;
        match_length = c.match;
        predicted_byte = 0x41;
        steer_dmc_text();
        EXPECT_EQ(predicted_byte, c.predicts ? 0u : 0x41u) << c.confidence << " " << c.rank << " " << c.match;
    }
}

TEST(TextSteering, PlacesAndWalksHitAndGuessGraphs) {
    start_models(0);
    TextRank = 30;  // gate closed: the MATCH byte stays
    predicted_byte = 255;
    match_length = 300;
    word_pos = 255;
    prev_byte_hit = 1;
    steer_dmc_text();
    // hit_graph starts at tree 255 mod 254 = 1, slot 255 clamped to 254; guess_graph at
    // tree 300 mod 254 = 46, slot 254; each walks 16 bits of 1.
    EXPECT_EQ(hit_graph.nodes[braid_node(1, 254)].count[1], 1.5f);
    EXPECT_EQ(guess_graph.nodes[braid_node(46, 254)].count[1], 1.5f);
    EXPECT_EQ(steps_taken(hit_graph), 16);
    EXPECT_EQ(steps_taken(guess_graph), 16);

    start_models(0);
    text_confidence = 25;
    TextRank = 9;
    match_length = 300;  // closes the prediction gate, but the text branch places guess_graph
    predicted_byte = 3;
    word_pos = 255;
    prev_byte_hit = 0;
    hit_graph.current = 500;
    steer_dmc_text();
    EXPECT_EQ(hit_graph.current, 0u) << "no hit: rewound, no walk";
    EXPECT_EQ(steps_taken(hit_graph), 0);
    EXPECT_EQ(guess_graph.nodes[braid_node(254, 254)].count[0], 1.5f) << "tree word_pos clamped, slot match_length clamped";
}

}  // namespace
