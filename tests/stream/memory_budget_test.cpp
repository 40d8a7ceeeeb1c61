/*
 * Pins how size_stores splits the memory of each level among the history and the graph stores. A
 * table gives the exact sizes, and a second test rebuilds the speed mode 2 total from its parts.
 * The sizes must stay the same for encoder and decoder, because the header carries only the level
 * and not the sizes.
 */
#include <gtest/gtest.h>

#include "stream/memory_budget.h"

namespace {

struct BudgetCase {
    int level;
    int megabytes;
    int history_size;
    int main_ppm;   // main_graph store in speed modes 0 and 1
    int slow_ppm;   // slow_graph store in speed modes 0 and 1
    int main_dmc;   // main_graph store in speed mode 2
};

// Level 0 stands for 64 MB and level n above it for n * 100 MB. In speed modes 0 and 1 slow_graph
// gets about an eighth of main_graph.
const BudgetCase budget_cases[] = {
    {0, 64, 799998, 16000000, 1999996, 24924329},
    {1, 100, 1950998, 37277037, 4659621, 58069065},
    {2, 200, 5148220, 96379918, 12047468, 150137777},
    {3, 300, 8345442, 155482800, 19435315, 242206489},
    {4, 400, 11542664, 214585681, 26823161, 334275201},
    {5, 500, 14739886, 273688562, 34211008, 426343913},
    {6, 600, 17937108, 332791443, 41598855, 518412625},
    {7, 700, 21134330, 391894325, 48986702, 610481337},
    {8, 800, 24331551, 450997206, 56374549, 702550053},
    {9, 900, 27528773, 510100087, 63762396, 794618765},
};

TEST(MemoryBudget, EveryLevelInEverySpeedMode) {
    for (const BudgetCase& c : budget_cases) {
        SCOPED_TRACE(c.level);
        for (int mode = 0; mode <= 2; ++mode) {
            const StoreSizes store_sizes = size_stores(settings_for(mode, c.level));
            EXPECT_EQ(store_sizes.MemoryMegabytes, c.megabytes);
            EXPECT_EQ(store_sizes.history_size, c.history_size) << "the history does not depend on the speed mode";
            if (mode == 2) {
                EXPECT_EQ(store_sizes.main_graph, c.main_dmc);
                EXPECT_EQ(store_sizes.fast_graph, 0);
                EXPECT_EQ(store_sizes.slow_graph, 0);
                EXPECT_EQ(store_sizes.hit_graph, 0);
                EXPECT_EQ(store_sizes.guess_graph, 0);
            } else {
                EXPECT_EQ(store_sizes.main_graph, c.main_ppm);
                EXPECT_EQ(store_sizes.slow_graph, c.slow_ppm);
                // These three stores have the same size at every level, so extra memory goes to
                // the history, main_graph and slow_graph.
                EXPECT_EQ(store_sizes.fast_graph, 2000000);
                EXPECT_EQ(store_sizes.hit_graph, 1000000);
                EXPECT_EQ(store_sizes.guess_graph, 3000000);
            }
        }
    }
}

TEST(MemoryBudget, SpeedMode2SpendsAllButTheHistory) {
    for (int level = 0; level <= 9; ++level) {
        const StoreSizes store_sizes = size_stores(settings_for(2, level));
        // At level 0 this is 67108864 - 38722403 = 28386461, which equals 24924329 + 4 * (799998 +
        // 65535). The shift fits an int, as the largest level has 900 MB.
        const int budget = (store_sizes.MemoryMegabytes << 20) - 38722403;
        EXPECT_EQ(store_sizes.main_graph + 4 * (store_sizes.history_size + 65535), budget);
    }
}

}  // namespace
