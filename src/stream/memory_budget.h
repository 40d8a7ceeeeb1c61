// memory_budget.h: the memory level's megabytes divided among a stream's stores.
#pragma once

#include <cstdint>

#include "stream/stream_header.h"

// StoreSizes: the memory level's budget divided among the history buffer and the
// DMC clone stores, for the speed mode (size_stores).
struct StoreSizes {
    int32_t MemoryMegabytes = 64;
    int32_t history_size = 0;  // the history holds history_size + 65535 entries
    int32_t main_graph = 0, fast_graph = 0, slow_graph = 0, hit_graph = 0, guess_graph = 0;  // clone store bytes
};
StoreSizes size_stores(const RunSettings& settings);
