// Counter updates: every pair learns the coded bit by a plain increment, an
// adaptive increment (flat for 24-bit images, proportional to the pair's error for
// other non-image data, sized by how text-like the data is), and a halving of both
// counts once the coded bit's count passes the pair's limit.
#include "analysis/stream_analysis.h"
#include "ppm/counter_table.h"

int32_t probe_limit = 3;
int32_t halving_limit[8] = {50, 50, 162, 162, 162, 30, 10, 10};
int32_t stability_run = 0;
int32_t last_rank_distance = 0;

void set_symbol_parameters() {
    if (SpeedMode == 2) return;
    if (word_pos <= 254) ++word_pos;
    static const int32_t text_limits[8] = {50, 50, 162, 162, 162, 30, 10, 10};
    static const int32_t binary_limits[8] = {10, 10, 10, 10, 10, 30, 50, 50};
    const int32_t* limits = TextRank <= 80 ? text_limits : binary_limits;
    for (int i = 0; i < 8; ++i) halving_limit[i] = limits[i];
    if (SpeedMode == 0) probe_limit = TextRank <= 47 ? 30 : 3;
}

// The eight current pairs, in the order ctx0..ctx4, direct17, direct11, direct7:
// pointers to their count0 and count1 bytes.
struct PairRefs {
    uint8_t* count[2][8];
};

static PairRefs current_pairs() {
    PairRefs pairs;
    for (int i = 0; i < 5; ++i) {
        pairs.count[0][i] = &counter_table[ctx_slot[i]].count0;
        pairs.count[1][i] = &counter_table[ctx_slot[i]].count1;
    }
    pairs.count[0][5] = &direct17.count0[direct17_index];
    pairs.count[1][5] = &direct17.count1[direct17_index];
    pairs.count[0][6] = &direct11.count0[direct11_index];
    pairs.count[1][6] = &direct11.count1[direct11_index];
    pairs.count[0][7] = &direct7.count0[direct7_index];
    pairs.count[1][7] = &direct7.count1[direct7_index];
    return pairs;
}

static int32_t rank_amount() {
    const int32_t r = TextRank;
    return r <= 8 ? 48 : r <= 16 ? 32 : r <= 32 ? 16 : r <= 48 ? 8 : r <= 64 ? 4 : r <= 96 ? 2 : 1;
}

static int32_t image_scale() { return text_confidence > 20 ? 48 : 2 * TextRank; }

// adaptive_increment: kind 2 adds `amount` to the coded bit's count of every pair;
// kind 3 adds amount times the probability the pair gave to the other bit value,
// plus the run of checkpoints with a steady TextRank distance.
static void adaptive_increment(const PairRefs& pairs, int bit, int kind, int32_t amount, const float p_pair[8]) {
    const int32_t distance = TextRank > checkpoint_rank ? TextRank - checkpoint_rank : checkpoint_rank - TextRank;
    stability_run = distance == last_rank_distance ? stability_run + 1 : 0;
    if (stability_run > 8) stability_run = 8;
    last_rank_distance = distance;
    if (TextRank > 48) {
        stability_run = 0;
        amount = steady_amount;
    }
    if (amount > 48) amount = 48;
    for (int i = 0; i < 8; ++i) {
        uint8_t& count = *pairs.count[bit][i];
        if (kind == 2) {
            count = (uint8_t)(count + amount);
        } else {
            const ext wrong = bit ? (ext)p_pair[i] : 1 - (ext)p_pair[i];
            count = (uint8_t)(count + (int32_t)((ext)amount * wrong + (ext)stability_run));
        }
    }
}

void update_counters(int bit, float p_final, const float p_pair[8]) {
    if (SpeedMode == 2) return;
    const PairRefs pairs = current_pairs();
    for (int i = 0; i < 8; ++i) *pairs.count[bit][i] = (uint8_t)(*pairs.count[bit][i] + 1);

    counter_update_mode = TextRank > 80 ? 0 : PixelBits == 24 ? 2 : PixelBits == 8 ? 0 : 3;
    if (counter_update_mode == 2)
        adaptive_increment(pairs, bit, 2, (int32_t)((ext)image_scale() * (ext)p_final), p_pair);
    else if (counter_update_mode == 3)
        adaptive_increment(pairs, bit, 3, rank_amount(), p_pair);

    for (int i = 0; i < 8; ++i) {
        if (*pairs.count[bit][i] > halving_limit[i]) {
            *pairs.count[0][i] = (uint8_t)((*pairs.count[0][i] >> 1) + 1);
            *pairs.count[1][i] = (uint8_t)((*pairs.count[1][i] >> 1) + 1);
        }
    }
}
