// run_settings.h: the settings of one run and the store sizes derived from them.
//
// The command line sets these (switches.cpp); the decoder overwrites them from the
// container header it reads. Every subsystem reads them; only the command line, the
// header reader and size_stores write them.
#pragma once

#include <cfloat>
#include <cstdint>

// The model computes with x87 extended precision; a build without a 64-bit
// significand would write different files.
static_assert(LDBL_MANT_DIG == 64, "extended precision (64-bit significand) is required");
using ext = long double;

// Speed mode: 0 = DMC+PPM+MATCH, 1 = DMC+PPM, 2 = DMC alone (speed setting 3 is
// mode 2 with the HITCACHE transform on and both detections off).
extern int32_t SpeedMode;
extern int32_t UseHitCache;
extern int32_t image_detection;
extern int32_t audio_detection;
extern int32_t MemoryLevel;
extern int32_t counter_update_mode;

// Outputs of size_stores.
extern int32_t MemoryMegabytes;
extern int32_t history_size;  // the history holds history_size + 65535 entries
struct StoreSizes {
    int32_t main_graph, fast_graph, slow_graph, hit_graph, guess_graph;  // clone store bytes
};
extern StoreSizes store_sizes;

// Sets the start values of every run setting (speed setting 3, memory level 0).
void set_default_settings();

// Applies a speed switch digit 0..3 to the four settings it governs.
void apply_speed_setting(int digit);

// size_stores: divides the budget of MemoryLevel among the history buffer and the
// DMC clone stores, for SpeedMode. Sets MemoryMegabytes, history_size, store_sizes.
void size_stores();
