// Memory budget: the memory level's megabytes, less the fixed tables, shared among
// the history buffer, the MATCH tree and the DMC clone stores.
#include "stream/memory_budget.h"

#include "platform/platform.h"

StoreSizes size_stores(const RunSettings& settings) {
    static const int32_t megabytes[10] = {64, 100, 200, 300, 400, 500, 600, 700, 800, 900};
    // Shares of the budget; their float values (not the decimals) decide the sizes.
    const float history_share = 0.365893f;
    const float main_share = 0.563649f;
    const float slow_share = 0.070456f;
    const float entry_bytes = 12.0f;
    const float guard_entries = 65535.0f;

    StoreSizes sizes;
    sizes.MemoryMegabytes = megabytes[settings.MemoryLevel];
    const int32_t budget = (sizes.MemoryMegabytes << 20) - 38722403;
    sizes.history_size = (int32_t)((ext)budget * (ext)history_share / (ext)entry_bytes - (ext)guard_entries);
    if (settings.SpeedMode == 2) {
        sizes.main_graph = budget - 4 * sizes.history_size - 262140;
    } else {
        sizes.main_graph = (int32_t)((ext)budget * (ext)main_share);
        sizes.fast_graph = 2000000;
        sizes.slow_graph = (int32_t)((ext)budget * (ext)slow_share);
        sizes.hit_graph = 1000000;
        sizes.guess_graph = 3000000;
    }
    return sizes;
}
