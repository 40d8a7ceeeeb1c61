// Sources and sinks over memory for the tests of the library's calls, and a run of
// the newer calls with a progress callback that records what it is told.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarvik.h"
#include "test_util.h"

// `data` read from the start; after `good` bytes every read fails.
struct BytesSource {
    const Bytes* data = nullptr;
    size_t pos = 0;
    size_t good = SIZE_MAX;
};
tarvik_source source_over(BytesSource& source);

// Every byte written is kept.
struct BytesSink {
    Bytes bytes;
};
tarvik_sink sink_into(BytesSink& sink);

// What a progress callback saw; it asks to stop at report number `stop_at`
// (counted from 0, the STARTED one; SIZE_MAX: never). It notes whether two calls
// ever overlapped.
struct ProgressLog {
    size_t stop_at = SIZE_MAX;
    std::vector<int> events;
    std::vector<uint64_t> plain, packed;
    std::atomic<bool> inside{false};
    std::atomic<bool> overlapped{false};
};
int log_progress(void* context, const tarvik_progress_info* info);

// A run of tarvik_compress_with or tarvik_decompress_with over `input`.
struct WithRun {
    tarvik_status status = TARVIK_OK;
    Bytes out;
    tarvik_result result;
};
WithRun compress_with(const tarvik_options& options, const Bytes& input);
WithRun decompress_with(const tarvik_options& options, const Bytes& input);
