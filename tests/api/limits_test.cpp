// tarvik_memory_needed and tarvik_compress_bound: their sanity across the settings,
// the peak resident memory of real runs against the first, and the output of
// incompressible and tiny inputs against the second.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "api/api_io.h"
#include "tarvik.h"
#include "test_util.h"

namespace {

constexpr uint64_t mib = 1 << 20;

TEST(Limits, MemoryGrowsWithTheLevelAndTheWorkers) {
    for (int speed = 0; speed <= 3; ++speed) {
        SCOPED_TRACE(speed);
        for (int memory = 0; memory <= 9; ++memory) {
            const uint64_t single = tarvik_memory_needed(speed, memory, -1);
            const uint64_t megabytes = memory == 0 ? 64 : 100 * (uint64_t)memory;
            EXPECT_GE(single, megabytes * mib) << memory;
            EXPECT_LE(single, (megabytes + 40) * mib) << memory;
            if (memory > 0) {
                EXPECT_GT(single, tarvik_memory_needed(speed, memory - 1, -1));
            }
            uint64_t before = 0;
            int workers_before = 0;
            for (const int workers : {1, 2, 4, 16}) {
                const uint64_t blocks = tarvik_memory_needed(speed, memory, workers);
                EXPECT_GE(blocks, before + (uint64_t)(workers - workers_before) * single) << workers;
                EXPECT_GE(blocks, (uint64_t)workers * single + 128 * mib) << "the references' window";
                before = blocks;
                workers_before = workers;
            }
            EXPECT_EQ(tarvik_memory_needed(speed, memory, 0),
                      tarvik_memory_needed(speed, memory, tarvik_processors()));
        }
        // The counters of speed settings 0 and 1.
        if (speed < 2) {
            EXPECT_GE(tarvik_memory_needed(speed, 0, -1), tarvik_memory_needed(3, 0, -1) + 24 * mib);
        }
    }
    const int out_of_range[][2] = {{-1, 0}, {TARVIK_STRONGEST + 1, 0}, {0, -1}, {0, 10}};
    for (const auto& bad : out_of_range) EXPECT_EQ(tarvik_memory_needed(bad[0], bad[1], 1), 0u);
}

// The strongest setting has no single stream; a worker of it takes at least what a
// worker of speed setting 0 takes (it may run that stream), and more workers more.
TEST(Limits, MemoryOfTheStrongestSetting) {
    for (int memory = 0; memory <= 9; ++memory) {
        SCOPED_TRACE(memory);
        EXPECT_EQ(tarvik_memory_needed(TARVIK_STRONGEST, memory, -1), 0u);
        uint64_t before = 0;
        for (const int workers : {1, 2, 4}) {
            const uint64_t blocks = tarvik_memory_needed(TARVIK_STRONGEST, memory, workers);
            EXPECT_GE(blocks, tarvik_memory_needed(0, memory, workers));
            EXPECT_GT(blocks, before);
            before = blocks;
        }
        EXPECT_EQ(tarvik_memory_needed(TARVIK_STRONGEST, memory, 0),
                  tarvik_memory_needed(TARVIK_STRONGEST, memory, tarvik_processors()));
    }
}

// The peak resident memory a child process reaches while it runs `options` over
// `input`, less what it had before the run: the figures from /proc/self/status.
uint64_t status_kib(const char* field) {
    FILE* f = std::fopen("/proc/self/status", "r");
    if (f == nullptr) return 0;
    char line[256];
    uint64_t kib = 0;
    const size_t n = std::strlen(field);
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::strncmp(line, field, n) == 0) kib = std::strtoull(line + n, nullptr, 10);
    std::fclose(f);
    return kib;
}

int64_t peak_of_run(const tarvik_options& options, const Bytes& input) {
    int fds[2];
    if (pipe(fds) != 0) return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const uint64_t before = status_kib("VmRSS:");
        const WithRun run = compress_with(options, input);
        const WithRun back = decompress_with(options, run.out);
        int64_t grown = (int64_t)(status_kib("VmHWM:") - before) << 10;
        if (run.status != TARVIK_OK || back.status != TARVIK_OK || back.out != input) grown = -2;
        if (write(fds[1], &grown, sizeof grown) != (ssize_t)sizeof grown) _exit(1);
        _exit(0);
    }
    close(fds[1]);
    int64_t grown = -1;
    if (read(fds[0], &grown, sizeof grown) != (ssize_t)sizeof grown) grown = -1;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    return grown;
}

TEST(Limits, MemoryNeededHoldsThePeakOfRealRuns) {
    const Bytes text = text_like(2 * mib, 41);
    struct Case {
        int speed, memory, container, workers;
    };
    const Case cases[] = {{3, 0, 0, -1}, {2, 1, 0, -1}, {1, 0, 0, -1}, {3, 0, 1, 1},
                          {3, 0, 1, 3}, {2, 0, 1, 2}, {TARVIK_STRONGEST, 0, 1, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.speed) + " " + std::to_string(c.memory) + " " + std::to_string(c.workers));
        tarvik_options o;
        tarvik_options_init(&o);
        o.speed = c.speed;
        o.memory = c.memory;
        o.container = c.container;
        o.workers = c.workers < 0 ? 0 : c.workers;
        o.block_log2 = 20;  // smaller blocks than the estimate's: every worker busy
        const int64_t peak = peak_of_run(o, text);
        ASSERT_GT(peak, 0) << "the child's run failed";
        EXPECT_LE((uint64_t)peak, tarvik_memory_needed(c.speed, c.memory, c.workers));
    }
}

// The bound against real output: random bytes of many lengths, tiny inputs, in
// every speed setting and both formats.
TEST(Limits, CompressBoundHoldsForRandomAndTinyInputs) {
    const size_t sizes[] = {0, 1, 2, 3, 7, 16, 100, 255, 256, 1000, 4096, 65535, 65536, 65537, 300000};
    for (const size_t size : sizes) {
        const Bytes random = random_bytes(size, 42 + (uint32_t)size);
        EXPECT_GE(tarvik_compress_bound(size), size);
        for (int speed = 0; speed <= 3; ++speed) {
            for (int container = 0; container <= 1; ++container) {
                if (speed < 2 && size > 70000) continue;  // the slow settings: the shorter inputs
                SCOPED_TRACE(std::to_string(size) + " s" + std::to_string(speed) + " c" + std::to_string(container));
                tarvik_options o;
                tarvik_options_init(&o);
                o.speed = speed;
                o.container = container;
                o.block_log2 = 16;
                o.workers = 2;
                const WithRun run = compress_with(o, random);
                ASSERT_EQ(run.status, TARVIK_OK);
                EXPECT_LE(run.out.size(), tarvik_compress_bound(size));
            }
        }
    }
    // Large sizes: neither overflows nor falls below the input.
    for (const uint64_t size : {uint64_t(1) << 40, UINT64_MAX / 2})
        EXPECT_GT(tarvik_compress_bound(size), size);
}

}  // namespace
