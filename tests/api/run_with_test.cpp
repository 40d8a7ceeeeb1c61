// tarvik_compress_with and tarvik_decompress_with: the records read and written by
// their size, the progress of the workers inside a block, and a stop asked by the
// progress callback in both formats.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "api/api_io.h"
#include "tarvik.h"
#include "test_util.h"

namespace {

tarvik_options options_for(int speed, int container, int block_log2, int workers) {
    tarvik_options o;
    tarvik_options_init(&o);
    o.speed = speed;
    o.container = container;
    o.block_log2 = block_log2;
    o.workers = workers;
    return o;
}

// The bytes of the older calls, to compare the newer ones with.
Bytes old_compress(int speed, int memory, int container, int block_log2, const Bytes& input) {
    BytesSource source{&input};
    BytesSink sink;
    const tarvik_status status =
        container ? tarvik_compress_blocks(speed, memory, block_log2, 2, source_over(source), sink_into(sink), nullptr,
                                           nullptr)
                  : tarvik_compress(speed, memory, source_over(source), sink_into(sink), nullptr, nullptr);
    EXPECT_EQ(status, TARVIK_OK);
    return sink.bytes;
}

TEST(RunWith, InitialisedRecords) {
    tarvik_options o;
    std::memset(&o, 0x5A, sizeof o);
    tarvik_options_init(&o);
    EXPECT_EQ(o.size, sizeof(tarvik_options));
    EXPECT_EQ(o.speed, 3);
    EXPECT_EQ(o.memory, 0);
    EXPECT_EQ(o.container, 0);
    EXPECT_EQ(o.block_log2, 0);
    EXPECT_EQ(o.workers, 0);
    EXPECT_EQ(o.progress, nullptr);
    EXPECT_EQ(o.progress_context, nullptr);
    tarvik_result r;
    std::memset(&r, 0x5A, sizeof r);
    tarvik_result_init(&r);
    EXPECT_EQ(r.size, sizeof(tarvik_result));
    EXPECT_EQ(r.plain_bytes, 0u);
    EXPECT_EQ(r.damaged_block, TARVIK_NO_BLOCK);
    EXPECT_STREQ(tarvik_status_message(TARVIK_CANCELLED), "cancelled.");
    EXPECT_EQ(std::string(tarvik_version()),
              std::to_string(TARVIK_VERSION_MAJOR) + "." + std::to_string(TARVIK_VERSION_MINOR));
}

// An options record of an older, shorter size: the fields beyond it are never read,
// however wrong they are, and take the defaults.
TEST(RunWith, OptionsAreReadOnlyAsFarAsTheirSize) {
    const Bytes text = text_like(30000, 21);
    ProgressLog log;
    struct Case {
        size_t size;
        tarvik_status status;
        int format;  // the bytes expected: 0 the single stream, 1 the container of 2^16 blocks
    };
    const Case cases[] = {
        {offsetof(tarvik_options, container), TARVIK_OK, 0},     // speed and memory only
        {offsetof(tarvik_options, block_log2), TARVIK_OK, 1},    // the container, at its default block size
        {offsetof(tarvik_options, progress), TARVIK_OK, 2},      // the container at 2^16, no progress
        {sizeof(tarvik_options), TARVIK_BAD_ARGUMENT, -1},       // workers -5 is read
        {offsetof(tarvik_options, memory), TARVIK_BAD_ARGUMENT, -1},
        {sizeof(size_t), TARVIK_BAD_ARGUMENT, -1},
        {0, TARVIK_BAD_ARGUMENT, -1},
    };
    const Bytes single = old_compress(2, 1, 0, 0, text);
    const Bytes default_blocks = old_compress(2, 1, 1, 0, text);
    const Bytes small_blocks = old_compress(2, 1, 1, 16, text);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        tarvik_options o = options_for(2, 1, 16, 2);
        o.memory = 1;
        if (c.size == sizeof(tarvik_options)) o.workers = -5;
        o.progress = log_progress;
        o.progress_context = &log;
        o.size = c.size;
        log.events.clear();
        if (c.size == offsetof(tarvik_options, block_log2)) o.block_log2 = 99;  // beyond the size
        if (c.size == offsetof(tarvik_options, container)) o.container = 7;
        const WithRun run = compress_with(o, text);
        ASSERT_EQ(run.status, c.status);
        if (c.status != TARVIK_OK) {
            EXPECT_TRUE(run.out.empty());
            continue;
        }
        const Bytes& expected = c.format == 0 ? single : c.format == 1 ? default_blocks : small_blocks;
        EXPECT_TRUE(run.out == expected);
        EXPECT_TRUE(log.events.empty()) << "the callback lies beyond the size";
    }
    EXPECT_EQ(tarvik_compress_with(nullptr, {nullptr, nullptr}, {nullptr, nullptr}, nullptr), TARVIK_BAD_ARGUMENT);
}

// A result record of an older size gets only the fields it has; one that does not
// hold the sizes is refused before anything is read or written.
TEST(RunWith, ResultsAreWrittenOnlyAsFarAsTheirSize) {
    const Bytes text = text_like(20000, 22);
    const tarvik_options o = options_for(3, 1, 16, 2);
    const size_t sizes[] = {sizeof(tarvik_result), offsetof(tarvik_result, workers),
                            offsetof(tarvik_result, damaged_block), offsetof(tarvik_result, packed_bytes),
                            sizeof(size_t)};
    for (const size_t size : sizes) {
        SCOPED_TRACE(size);
        tarvik_result r;
        std::memset(&r, 0x77, sizeof r);
        r.size = size;
        BytesSource source{&text};
        BytesSink sink;
        const tarvik_status status = tarvik_compress_with(&o, source_over(source), sink_into(sink), &r);
        tarvik_result untouched;
        std::memset(&untouched, 0x77, sizeof untouched);
        if (size < offsetof(tarvik_result, packed_bytes) + sizeof(uint64_t)) {
            EXPECT_EQ(status, TARVIK_BAD_ARGUMENT);
            EXPECT_TRUE(sink.bytes.empty());
            EXPECT_EQ(r.plain_bytes, untouched.plain_bytes);
            continue;
        }
        ASSERT_EQ(status, TARVIK_OK);
        EXPECT_EQ(r.plain_bytes, text.size());
        EXPECT_EQ(r.packed_bytes, sink.bytes.size());
        if (size > offsetof(tarvik_result, workers)) {
            EXPECT_EQ(r.workers, 2);
        } else {
            EXPECT_EQ(r.workers, untouched.workers);
        }
        if (size == sizeof(tarvik_result)) {
            EXPECT_EQ(r.damaged_block, TARVIK_NO_BLOCK);
        } else {
            EXPECT_EQ(r.damaged_block, untouched.damaged_block);
            EXPECT_EQ(r.damaged_to, untouched.damaged_to);
        }
    }
}

// A record from a newer header, longer than this library knows: its known fields
// are used, the rest left alone.
TEST(RunWith, LongerRecordsOfANewerHeader) {
    const Bytes text = text_like(10000, 23);
    struct Longer {
        tarvik_options options;
        unsigned char newer[32];
    } longer;
    tarvik_options_init(&longer.options);
    longer.options.size = sizeof longer;
    std::memset(longer.newer, 0xEE, sizeof longer.newer);
    const WithRun packed = compress_with(longer.options, text);
    ASSERT_EQ(packed.status, TARVIK_OK);
    EXPECT_TRUE(packed.out == old_compress(3, 0, 0, 0, text));
    const WithRun restored = decompress_with(longer.options, packed.out);
    ASSERT_EQ(restored.status, TARVIK_OK);
    EXPECT_TRUE(restored.out == text);
    EXPECT_EQ(restored.result.plain_bytes, text.size());
}

// Each way and format: the call's bytes are the older calls' bytes, and restore.
TEST(RunWith, BothFormatsRoundTrip) {
    const Bytes text = text_like(150000, 24);
    for (int container = 0; container <= 1; ++container) {
        SCOPED_TRACE(container);
        const tarvik_options o = options_for(3, container, 16, 3);
        const WithRun packed = compress_with(o, text);
        ASSERT_EQ(packed.status, TARVIK_OK);
        EXPECT_TRUE(packed.out == old_compress(3, 0, container, 16, text));
        EXPECT_EQ(packed.result.packed_bytes, packed.out.size());
        const WithRun restored = decompress_with(o, packed.out);
        ASSERT_EQ(restored.status, TARVIK_OK);
        EXPECT_TRUE(restored.out == text);
    }
}

// A stop asked by the callback, at the start or at the first RUNNING report, in
// both formats and both ways: TARVIK_CANCELLED, no further report, and the run
// ended well before its whole output.
TEST(RunWith, TheCallbackStopsTheRun) {
    const Bytes text = text_like(1 << 20, 25);
    struct Case {
        int container;
        bool compress;
        size_t stop_at;  // 0: the STARTED report; 1: the first RUNNING one
    };
    const Case cases[] = {{0, true, 0}, {0, true, 1}, {0, false, 0}, {0, false, 1},
                          {1, true, 0}, {1, true, 1}, {1, false, 0}, {1, false, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.container) + (c.compress ? " compress " : " decompress ") +
                     std::to_string(c.stop_at));
        tarvik_options o = options_for(2, c.container, 16, 4);
        const Bytes packed = old_compress(2, 0, c.container, 16, text);
        ProgressLog log;
        log.stop_at = c.stop_at;
        o.progress = log_progress;
        o.progress_context = &log;
        const WithRun run = c.compress ? compress_with(o, text) : decompress_with(o, packed);
        const Bytes& whole = c.compress ? packed : text;
        EXPECT_EQ(run.status, TARVIK_CANCELLED);
        ASSERT_EQ(log.events.size(), c.stop_at + 1) << "no report after the stop";
        EXPECT_EQ(log.events[0], TARVIK_STARTED);
        if (c.stop_at == 1) {
            EXPECT_EQ(log.events[1], TARVIK_RUNNING);
        }
        EXPECT_LT(run.out.size(), whole.size() / 2);
        // (The container's compression reads its input ahead of the workers.)
        if (!(c.container && c.compress)) {
            EXPECT_LT(run.result.plain_bytes, text.size() / 2);
        }
        EXPECT_TRUE(std::equal(run.out.begin(), run.out.end(), whole.begin())) << "what was written is right";
    }
}

// The workers report inside a block: one block of 2^20 bytes is reported on
// several times before it is finished, the sizes never go back, and no two calls
// overlap; with many blocks and workers neither.
TEST(RunWith, WorkersReportInsideTheirBlocks) {
    const Bytes text = text_like(1 << 20, 26);
    struct Case {
        int speed, block_log2, workers;
        size_t least_inside;  // RUNNING reports before the first block is finished
    };
    const Case cases[] = {{1, 20, 1, 8}, {3, 16, 4, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.block_log2);
        for (const bool compress : {true, false}) {
            SCOPED_TRACE(compress);
            tarvik_options o = options_for(c.speed, 1, c.block_log2, c.workers);
            const Bytes packed = compress ? Bytes() : old_compress(c.speed, 0, 1, c.block_log2, text);
            ProgressLog log;
            o.progress = log_progress;
            o.progress_context = &log;
            const WithRun run = compress ? compress_with(o, text) : decompress_with(o, packed);
            ASSERT_EQ(run.status, TARVIK_OK);
            EXPECT_FALSE(log.overlapped);
            ASSERT_GE(log.events.size(), 2u);
            EXPECT_EQ(log.events[0], TARVIK_STARTED);
            size_t inside = 0;
            for (size_t i = 1; i < log.events.size(); ++i) {
                EXPECT_EQ(log.events[i], TARVIK_RUNNING);
                EXPECT_GE(log.plain[i], log.plain[i - 1]);
                EXPECT_GE(log.packed[i], log.packed[i - 1]);
                if (log.plain[i] < text.size()) ++inside;
            }
            EXPECT_GE(inside, c.least_inside);
            EXPECT_EQ(log.plain.back(), text.size());
        }
    }
}

// The strongest setting is the container's only: the single stream refuses it. Its
// workers report inside their blocks and stop when asked, as a stream does.
TEST(RunWith, TheStrongestSettingIsTheContainers) {
    const Bytes text = text_like(300000, 28);
    const WithRun single = compress_with(options_for(TARVIK_STRONGEST, 0, 0, 1), text);
    EXPECT_EQ(single.status, TARVIK_BAD_ARGUMENT);
    EXPECT_TRUE(single.out.empty());
    EXPECT_EQ(compress_with(options_for(TARVIK_STRONGEST + 1, 1, 18, 1), text).status, TARVIK_BAD_ARGUMENT);

    tarvik_options o = options_for(TARVIK_STRONGEST, 1, 18, 1);
    ProgressLog log;
    o.progress = log_progress;
    o.progress_context = &log;
    const WithRun packed = compress_with(o, text);
    ASSERT_EQ(packed.status, TARVIK_OK);
    ASSERT_GE(packed.out.size(), 8u);
    EXPECT_EQ(packed.out[6], 2) << "layout 2";
    EXPECT_TRUE(packed.out == old_compress(TARVIK_STRONGEST, 0, 1, 18, text));
    EXPECT_EQ(packed.result.packed_bytes, packed.out.size());
    size_t inside = 0;
    for (size_t i = 1; i < log.events.size(); ++i) {
        EXPECT_GE(log.plain[i], log.plain[i - 1]);
        if (log.plain[i] < (size_t)1 << 18) ++inside;
    }
    EXPECT_GE(inside, 2u) << "reports before the first block is finished";
    const WithRun restored = decompress_with(options_for(3, 0, 0, 2), packed.out);
    ASSERT_EQ(restored.status, TARVIK_OK);
    EXPECT_TRUE(restored.out == text);

    for (const bool compress : {true, false}) {
        SCOPED_TRACE(compress);
        ProgressLog stopping;
        stopping.stop_at = 1;
        o.progress_context = &stopping;
        const WithRun run = compress ? compress_with(o, text) : decompress_with(o, packed.out);
        EXPECT_EQ(run.status, TARVIK_CANCELLED);
        EXPECT_EQ(stopping.events.size(), 2u) << "no report after the stop";
        EXPECT_LT(run.out.size(), compress ? packed.out.size() / 2 : text.size() / 2);
    }
}

// The older calls keep their reports: the container's at the start and after each
// block, none from the workers.
TEST(RunWith, OlderCallsReportAsBefore) {
    const Bytes text = text_like(5 * 65536 + 100, 27);
    struct Log {
        std::vector<int> events;
    } log;
    const tarvik_progress progress = {&log, [](void* context, int event, uint64_t, uint64_t) {
                                          static_cast<Log*>(context)->events.push_back(event);
                                      }};
    BytesSource source{&text};
    BytesSink sink;
    ASSERT_EQ(tarvik_compress_blocks(1, 0, 16, 2, source_over(source), sink_into(sink), &progress, nullptr), TARVIK_OK);
    EXPECT_EQ(log.events.size(), 1u + 6);
}

}  // namespace
