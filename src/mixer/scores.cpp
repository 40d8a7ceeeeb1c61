// Score accounting and the selection statistics.
//
// A model's score is the sum of the probabilities it gave to the bits that
// occurred, halved every 10 symbols: how well it predicted roughly the last 80 to
// 160 bits. The secondary estimators and the DMC mix map count the coded bit in the
// cells the final probability used for it.
#include "mixer/mixer.h"
#include "mixer/mixer_state.h"
#include "ppm/counter_table.h"

// update_scores: every score gains its model's probability of the bit that occurred.
// After a 0 bit, the ctx4 slot gains ctx3's probability.
static void update_scores(int bit) {
    for (int k = 0; k < score_slots; ++k) {
        if (k == slot_best_score) continue;
        ext p = mixer.stored[k];
        if (bit == 0 && k == slot_ctx4) p = mixer.stored[slot_ctx3];
        mixer.scores[k] = (float)((bit ? 1 - p : p) + (ext)mixer.scores[k]);
    }
}

static inline uint32_t& coded_count(CountPair& cell, int bit) { return bit ? cell.count1 : cell.count0; }

static inline void halve_cell(CountPair& cell, int bit, uint32_t limit) {
    if (coded_count(cell, bit) > limit) {
        cell.count0 = (cell.count0 >> 1) + 1;
        cell.count1 = (cell.count1 >> 1) + 1;
    }
}

static inline CountPair& secondary_cell(int family, int32_t column) {
    return mixer.secondary[mixer.secondary_rows[family] * secondary_columns + column];
}

void post_bit_update_mixed(int bit) {
    update_scores(bit);

    // Secondary counting: the five cells used, the DMC mix map cell, and a second
    // count for the chosen family at the column of the second mix.
    for (int f = 1; f <= 5; ++f) ++coded_count(secondary_cell(f, mixer.mix_column), bit);
    ++coded_count(mixer.dmc_mix_map[mixer.dmc_bucket], bit);
    ++coded_count(secondary_cell(mixer.secondary_choice, mixer.mix_column2), bit);

    const float* s = mixer.stored;
    const float p_pair[8] = {s[slot_ctx0], s[slot_ctx1], s[slot_ctx2], s[slot_ctx3], s[slot_ctx4],
                             s[slot_direct17], s[slot_direct11], s[slot_direct7]};
    update_counters(bit, final_p0, p_pair);

    // Secondary halving.
    for (int f = 1; f <= 5; ++f) halve_cell(secondary_cell(f, mixer.mix_column), bit, 256000);
    halve_cell(mixer.dmc_mix_map[mixer.dmc_bucket], bit, 500);
}

void halve_scores(uint32_t symbol_count) {
    if (SpeedMode == 2 || symbol_count % 10 != 0) return;
    for (int k = 0; k < score_slots; ++k)
        if (k != slot_best_score) mixer.scores[k] = (float)((ext)mixer.scores[k] * (ext)0.5);
}
