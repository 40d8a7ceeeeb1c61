// DMC steering between symbols.
//
// Text: hit_graph and guess_graph are placed on braid states chosen from the word
// and MATCH statistics and walked twice through the byte expected next, so that
// they stand, at the coming symbol's first bit, in a context of that expectation.
// The expectation is the MATCH byte, or in steady text the byte the order-4 counters
// predict bit by bit.
//
// Images: the image graphs are rewound and walked through the top bits of the
// neighbouring pixels (the row above and the pixels to the left), so their states
// stand for a two-dimensional context instead of the run of coded bits.
#include "dmc/dmc_graph.h"

void steer_dmc_text(DmcModels& dmc, const StreamAnalysis& a, int32_t prev_byte_hit) {
    const uint32_t expected = a.predicted_byte;
    const bool hit_walks = prev_byte_hit == 1;
    if (hit_walks) select_state(dmc.hit_graph, a.word_pos % 254, (int32_t)expected);
    else rewind_to_root(dmc.hit_graph);
    if (steady_text(a)) select_state(dmc.guess_graph, a.word_pos, a.match_length);
    else select_state(dmc.guess_graph, a.match_length % 254, (int32_t)expected);

    // Each graph walks twice through the 8 bits of the expected byte, most significant
    // first. The two graphs share nothing, so their walks (hit_graph's first in the
    // model) give the same graphs step by step side by side, and the two chains of
    // dependent loads overlap.
    for (int pass = 0; pass < 2; ++pass) {
        for (int k = 7; k >= 0; --k) {
            const int bit = (int)((expected >> k) & 1);
            if (hit_walks) dmc_step_fixed(dmc.hit_graph, bit, hit_thresholds);
            dmc_step_fixed(dmc.guess_graph, bit, guess_thresholds);
        }
    }
}

// The image walk: the graphs it steps, the neighbour bits it builds.
struct ImageWalk {
    DmcModels& dmc;
    uint32_t& neighbour_bits;
    float final_p0;
};

// One neighbour bit: main graph, the neighbour context, then (speed modes 0 and 1)
// the fast and slow graphs. In speed modes 0 and 1 no graph adapts its thresholds:
// each steps with its own, as in dmc_update_bit.
static void walk_neighbour_bit(ImageWalk& walk, int bit) {
    DmcModels& dmc = walk.dmc;
    dmc_step(dmc.main_graph, bit, walk.final_p0);
    walk.neighbour_bits = 2 * walk.neighbour_bits + 128u * (uint32_t)bit;
    if (dmc.speed_mode != 2) {
        dmc_step_fixed(dmc.fast_graph, bit, fast_thresholds);
        dmc_step_fixed(dmc.slow_graph, bit, slow_thresholds);
    }
}

// The byte d positions before the one about to be coded (1 = the byte just coded).
// A detected width keeps d inside the guard zone; a width left over from a refused
// header can not, and a position outside the history reads as 0.
static uint32_t neighbour(const StreamAnalysis& a, int64_t d) {
    const int64_t index = (int64_t)a.history_cursor + 1 - d;
    if (index < 0 || index >= a.history_entries) return 0;
    return (uint32_t)a.history[index] & 0xFF;
}

// Walks the top n bits of `value` (an 8-bit value), from bit 7 down.
static void walk_top_bits(ImageWalk& walk, uint32_t value, int n) {
    for (int k = 7; k > 7 - n; --k) walk_neighbour_bit(walk, (int)((value >> k) & 1));
}

void steer_dmc_image(DmcModels& dmc, StreamAnalysis& a, uint32_t bit_history, float final_p0) {
    if (a.PixelBits != 24 && a.PixelBits != 8) return;
    a.neighbour_bits = 0;
    ImageWalk walk = {dmc, a.neighbour_bits, final_p0};
    rewind_to_root(dmc.main_graph);
    if (dmc.speed_mode != 2) {
        rewind_to_root(dmc.fast_graph);
        rewind_to_root(dmc.slow_graph);
    }
    const int64_t w = a.image_width;
    if (a.PixelBits == 24) {
        // Three bytes per pixel: the row above from far to near, then the left pixel,
        // each group with more bits the closer it lies.
        static const int32_t row_offset[4] = {4, 1, -2, 0};
        for (int group = 0; group < 4; ++group) {
            for (int i = 0; i < 3; ++i) {
                const int64_t d = group < 3 ? 3 * w + row_offset[group] + i : 1 + i;
                walk_top_bits(walk, neighbour(a, d), group + 1);
            }
        }
    } else {
        struct Entry {
            int32_t d_from_row;  // distance = row * W + offset
            int32_t row, divisor, bits;
        };
        static const Entry entries[7] = {
            {3, 1, 128, 5}, {2, 1, 128, 6}, {1, 1, 128, 7}, {0, 1, 4, 8}, {-1, 1, 128, 8}, {2, 0, 128, 8}, {1, 0, 1, 7},
        };
        for (const Entry& e : entries)
            walk_top_bits(walk, neighbour(a, e.row * w + e.d_from_row) / (uint32_t)e.divisor, e.bits);
        dmc_step(dmc.main_graph, 0, final_p0);
    }
    if (dmc.speed_mode == 2)
        for (int k = 31; k >= 0; --k) dmc_step(dmc.main_graph, (int)((bit_history >> k) & 1), final_p0);
}
