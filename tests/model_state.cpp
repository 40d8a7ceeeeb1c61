/*
 * Runs the settings, store sizing, graph creation and init routines in turn, then assigns the
 * remaining globals directly, so that values left by one test do not reach the next.
 */
#include "model_state.h"

#include <initializer_list>

#include "analysis/stream_analysis.h"
#include "cli/run_settings.h"
#include "dmc/dmc_graph.h"
#include "mixer/mixer.h"
#include "ppm/counter_table.h"

void start_models(int speed_digit) {
    set_default_settings();
    apply_speed_setting(speed_digit);
    size_stores();
    // Cleared before create_dmc_graphs, so that a flag set by an earlier call does not outlast a
    // start that creates fewer graphs.
    for (DmcGraph* g : {&main_graph, &fast_graph, &slow_graph, &hit_graph, &guess_graph}) g->exists = false;
    create_dmc_graphs();
    init_history();
    init_counters();
    init_mixer();
    init_byte_statistics();
    TextRank = text_confidence = checkpoint_rank = 0;
    steady_amount = 16;
    rank_count = rank_sum = 0;
    word_pos = word_initial = 0;
    word_len = 0;
    prev_byte_hit = 0;
    predicted_byte = 0;
    match_length = 0;
    PixelBits = image_width = image_height = 0;
    pgm_pending = ppm_pending = 0;
    pnm_line_count = 0;
    pnm_line_digit = 0;
    AudioSampleBits = 0;
    detect_end = 0;
    neighbour_bits = 0;
    bit_history = 0;
    for (uint32_t& slot : ctx_slot) slot = 0;
    direct7_index = direct11_index = direct17_index = 0;
    probe_limit = 3;
    // Indexed by counter pair: the five hashed contexts, then direct17, direct11 and direct7.
    const int32_t text_limits[8] = {50, 50, 162, 162, 162, 30, 10, 10};
    for (int i = 0; i < 8; ++i) halving_limit[i] = text_limits[i];
    stability_run = last_rank_distance = 0;
    byte_hit = all_likely = 1;
    final_p0 = 0.0f;
}
