// Memory budget: the memory level's megabytes, less the fixed tables, shared among
// the history buffer, the MATCH tree and the DMC clone stores.
#include "cli/run_settings.h"

int32_t SpeedMode = 2;
int32_t UseHitCache = 1;
int32_t image_detection = 0;
int32_t audio_detection = 0;
int32_t MemoryLevel = 0;
int32_t counter_update_mode = 3;

int32_t MemoryMegabytes = 64;
int32_t history_size = 0;
StoreSizes store_sizes = {0, 0, 0, 0, 0};

void set_default_settings() {
    SpeedMode = 2;
    UseHitCache = 1;
    image_detection = 0;
    audio_detection = 0;
    MemoryLevel = 0;
    counter_update_mode = 3;
}

void apply_speed_setting(int digit) {
    SpeedMode = digit == 3 ? 2 : digit;
    UseHitCache = digit == 3 ? 1 : 0;
    image_detection = digit == 3 ? 0 : 1;
    audio_detection = digit == 3 ? 0 : 1;
}

void size_stores() {
    static const int32_t megabytes[10] = {64, 100, 200, 300, 400, 500, 600, 700, 800, 900};
    // Shares of the budget; their float values (not the decimals) decide the sizes.
    const float history_share = 0.365893f;
    const float main_share = 0.563649f;
    const float slow_share = 0.070456f;
    const float entry_bytes = 12.0f;
    const float guard_entries = 65535.0f;

    MemoryMegabytes = megabytes[MemoryLevel];
    const int32_t budget = (MemoryMegabytes << 20) - 38722403;
    history_size = (int32_t)((ext)budget * (ext)history_share / (ext)entry_bytes - (ext)guard_entries);
    if (SpeedMode == 2) {
        store_sizes.main_graph = budget - 4 * history_size - 262140;
        store_sizes.fast_graph = store_sizes.slow_graph = store_sizes.hit_graph = store_sizes.guess_graph = 0;
    } else {
        store_sizes.main_graph = (int32_t)((ext)budget * (ext)main_share);
        store_sizes.fast_graph = 2000000;
        store_sizes.slow_graph = (int32_t)((ext)budget * (ext)slow_share);
        store_sizes.hit_graph = 1000000;
        store_sizes.guess_graph = 3000000;
    }
}
