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
#include "analysis/stream_analysis.h"
#include "dmc/dmc_graph.h"
#include "ppm/counter_table.h"

uint32_t neighbour_bits = 0;

// The byte that the counters of region 0 predict, following the coded bits.
static uint32_t predict_byte_ppm() {
    uint32_t key = bit_history;
    uint32_t byte = 0;
    for (int i = 0; i < 8; ++i) {
        const uint32_t slot = find_slot(0, key);
        const uint32_t bit = counter_table[slot].count1 > counter_table[slot].count0 ? 1 : 0;
        byte = 2 * byte + bit;
        key = 2 * key + bit;
    }
    return byte;
}

// Two passes through the 8 bits of `byte`, most significant first.
static void walk_twice(DmcGraph& graph, uint32_t byte) {
    for (int pass = 0; pass < 2; ++pass)
        for (int k = 7; k >= 0; --k) dmc_step(graph, (int)((byte >> k) & 1));
}

void steer_dmc_text() {
    if (SpeedMode != 0) return;
    const bool steady_text = text_confidence > 20 && TextRank <= 9;
    if (steady_text && match_length <= 6 * TextRank + 6) predicted_byte = predict_byte_ppm();

    if (prev_byte_hit == 1) {
        select_state(hit_graph, word_pos % 254, (int32_t)predicted_byte);
        walk_twice(hit_graph, predicted_byte);
    } else {
        rewind_to_root(hit_graph);
    }

    if (steady_text) select_state(guess_graph, word_pos, match_length);
    else select_state(guess_graph, match_length % 254, (int32_t)predicted_byte);
    walk_twice(guess_graph, predicted_byte);
}

// One neighbour bit: main graph, the neighbour context, then the fast and slow graphs.
static void walk_neighbour_bit(int bit) {
    dmc_step(main_graph, bit);
    neighbour_bits = 2 * neighbour_bits + 128u * (uint32_t)bit;
    if (SpeedMode != 2) {
        dmc_step(fast_graph, bit);
        dmc_step(slow_graph, bit);
    }
}

// The byte d positions before the one about to be coded (1 = the byte just coded).
// A detected width keeps d inside the guard zone; a width left over from a refused
// header can not, and a position outside the history reads as 0.
static uint32_t neighbour(int64_t d) {
    const int64_t index = (int64_t)history_cursor + 1 - d;
    if (index < 0 || index >= history_entries) return 0;
    return (uint32_t)history[index] & 0xFF;
}

// Walks the top n bits of `value` (an 8-bit value), from bit 7 down.
static void walk_top_bits(uint32_t value, int n) {
    for (int k = 7; k > 7 - n; --k) walk_neighbour_bit((int)((value >> k) & 1));
}

void steer_dmc_image() {
    if (PixelBits != 24 && PixelBits != 8) return;
    neighbour_bits = 0;
    rewind_to_root(main_graph);
    if (SpeedMode != 2) {
        rewind_to_root(fast_graph);
        rewind_to_root(slow_graph);
    }
    const int64_t w = image_width;
    if (PixelBits == 24) {
        // Three bytes per pixel: the row above from far to near, then the left pixel,
        // each group with more bits the closer it lies.
        static const int32_t row_offset[4] = {4, 1, -2, 0};
        for (int group = 0; group < 4; ++group) {
            for (int i = 0; i < 3; ++i) {
                const int64_t d = group < 3 ? 3 * w + row_offset[group] + i : 1 + i;
                walk_top_bits(neighbour(d), group + 1);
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
        for (const Entry& e : entries) walk_top_bits(neighbour(e.row * w + e.d_from_row) / (uint32_t)e.divisor, e.bits);
        dmc_step(main_graph, 0);
    }
    if (SpeedMode == 2)
        for (int k = 31; k >= 0; --k) dmc_step(main_graph, (int)((bit_history >> k) & 1));
}
