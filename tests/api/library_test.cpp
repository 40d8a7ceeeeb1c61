// The library's calls: what they return and write for each outcome, the progress
// reports, and streams in two threads at once.
#include "tarvik.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include "test_util.h"

namespace {

// A whole-buffer call's result, copied out of the library's block.
struct Buffer {
    tarvik_status status;
    Bytes bytes;
    bool null_block;
};

// Copies the block before freeing it. A null block and a block of length 0 both give empty bytes,
// so null_block is what tells them apart.
Buffer take(tarvik_status status, unsigned char* block, size_t size) {
    Buffer b{status, block != nullptr ? Bytes(block, block + size) : Bytes(), block == nullptr};
    tarvik_free(block);
    return b;
}

Buffer compress(int speed, int memory, const Bytes& data) {
    // Starting from null and 0, a call that refuses and leaves these alone is still reported as
    // having no block.
    unsigned char* out = nullptr;
    size_t size = 0;
    const tarvik_status status = tarvik_compress_buffer(speed, memory, data.data(), data.size(), &out, &size);
    return take(status, out, size);
}

Buffer decompress(const Bytes& packed) {
    unsigned char* out = nullptr;
    size_t size = 0;
    const tarvik_status status = tarvik_decompress_buffer(packed.data(), packed.size(), &out, &size);
    return take(status, out, size);
}

// The library writes exactly the bytes of the program, and restores them.
TEST(Library, BuffersGiveTheProgramsBytes) {
    TempDir dir;
    const Bytes text = read_file(fixture("text.txt"));
    for (int speed = 0; speed <= 3; ++speed) {
        SCOPED_TRACE(speed);
        // The program and the library must run at the same speed and memory level (-m1 here, 1 in
        // the call below), because the two outputs are compared byte for byte.
        const RunResult r = run_tarvik({"-s" + std::to_string(speed), "-m1", fixture("text.txt"), dir / "packed"});
        ASSERT_EQ(r.exit_code, 0) << r.out;
        const Buffer packed = compress(speed, 1, text);
        ASSERT_EQ(packed.status, TARVIK_OK);
        EXPECT_TRUE(packed.bytes == read_file(dir / "packed"));
        const Buffer restored = decompress(packed.bytes);
        EXPECT_EQ(restored.status, TARVIK_OK);
        EXPECT_TRUE(restored.bytes == text);
    }
    // Length 0 is valid input, even though the data pointer of an empty buffer may be null; a null
    // pointer with length 5 is refused in the next test.
    const Buffer empty = compress(3, 0, {});
    ASSERT_EQ(empty.status, TARVIK_OK);
    const Buffer none = decompress(empty.bytes);
    EXPECT_EQ(none.status, TARVIK_OK);
    EXPECT_FALSE(none.null_block) << "an empty result is still a block to free";
    EXPECT_TRUE(none.bytes.empty());
}

// Separates two kinds of failure: a refusal hands out no block, while damage found during decoding
// comes with the bytes restored up to that point.
TEST(Library, RefusalsAndDamage) {
    const Bytes text = text_like(20000, 5);
    const Bytes packed = compress(1, 0, text).bytes;

    Bytes bad_header = packed;
    // This byte lies in the header, so the call gives up before it restores anything.
    bad_header[1] = 0x42;
    const Buffer refused = decompress(bad_header);
    EXPECT_EQ(refused.status, TARVIK_UNKNOWN_FORMAT);
    EXPECT_TRUE(refused.null_block);

    const Buffer cut = decompress(Bytes(packed.begin(), packed.begin() + (long)packed.size() / 2));
    EXPECT_EQ(cut.status, TARVIK_DAMAGED);
    EXPECT_FALSE(cut.bytes.empty()) << "what was restored is kept";
    EXPECT_TRUE(std::equal(cut.bytes.begin(), cut.bytes.begin() + 1000, text.begin()));

    Bytes appended = packed;
    appended.push_back(0);
    const Buffer trailing = decompress(appended);
    EXPECT_EQ(trailing.status, TARVIK_DAMAGED);
    EXPECT_TRUE(trailing.bytes == text) << "bytes after the stream: the stream itself is whole";

    EXPECT_EQ(compress(TARVIK_STRONGEST, 0, text).status, TARVIK_BAD_ARGUMENT) << "the container's only";
    EXPECT_EQ(compress(TARVIK_STRONGEST + 1, 0, text).status, TARVIK_BAD_ARGUMENT);
    EXPECT_EQ(compress(-1, 0, text).status, TARVIK_BAD_ARGUMENT);
    EXPECT_EQ(compress(0, 10, text).status, TARVIK_BAD_ARGUMENT);
    size_t size = 0;
    EXPECT_EQ(tarvik_compress_buffer(3, 0, nullptr, 5, nullptr, &size), TARVIK_BAD_ARGUMENT);
    EXPECT_STREQ(tarvik_status_message(TARVIK_UNKNOWN_FORMAT), "Unknown Input File Format.");
    EXPECT_STREQ(tarvik_status_message(TARVIK_DAMAGED), "Decoded file seems to be damaged!");
}

// A source that fails after `good` bytes, a sink that fails after `good` bytes.
struct Failing {
    // Stays null in a sink, which never looks at contents.
    const Bytes* data;
    // For a source pos is the read position, for a sink the number of bytes handed to it so far.
    size_t pos, good;
};

ptrdiff_t failing_read(void* context, unsigned char* buffer, size_t size) {
    Failing& f = *static_cast<Failing*>(context);
    // Tested before the end of the data, so a source that should end normally needs good above the
    // data size; SIZE_MAX then lets the read at the end return 0.
    if (f.pos >= f.good) return -1;
    const size_t n = std::min({size, f.good - f.pos, f.data->size() - f.pos});
    std::memcpy(buffer, f.data->data() + f.pos, n);
    f.pos += n;
    return (ptrdiff_t)n;
}

int failing_write(void* context, const unsigned char*, size_t size) {
    Failing& f = *static_cast<Failing*>(context);
    // Counts before it tests: with good 1000, a write that brings pos to exactly 1000 succeeds and
    // one more byte fails. The bytes of the failing write are counted too.
    f.pos += size;
    return f.pos > f.good ? 1 : 0;
}

// An error of a callback must come back as its own status in both directions, and must not be
// mistaken for damage. The null progress and totals pointers show that both are optional.
TEST(Library, SourceAndSinkErrorsAreReturned) {
    const Bytes text = text_like(300000, 8);
    const Bytes packed = compress(3, 0, text).bytes;
    Failing source{&text, 0, 100000}, sink{nullptr, 0, SIZE_MAX};
    EXPECT_EQ(tarvik_compress(3, 0, {&source, failing_read}, {&sink, failing_write}, nullptr, nullptr),
              TARVIK_READ_ERROR);
    source = {&text, 0, SIZE_MAX};
    sink = {nullptr, 0, 1000};
    EXPECT_EQ(tarvik_compress(3, 0, {&source, failing_read}, {&sink, failing_write}, nullptr, nullptr),
              TARVIK_WRITE_ERROR);
    // Four bytes stop the read inside the 8-byte header, half the file stops it in the coded data.
    // A stream that merely ended there would be damaged; a failing read has to be told apart from
    // that.
    for (size_t good : {size_t(4), packed.size() / 2}) {
        source = {&packed, 0, good};
        sink = {nullptr, 0, SIZE_MAX};
        EXPECT_EQ(tarvik_decompress({&source, failing_read}, {&sink, failing_write}, nullptr, nullptr),
                  TARVIK_READ_ERROR)
            << good;
    }
    source = {&packed, 0, SIZE_MAX};
    sink = {nullptr, 0, 1000};
    EXPECT_EQ(tarvik_decompress({&source, failing_read}, {&sink, failing_write}, nullptr, nullptr),
              TARVIK_WRITE_ERROR);
}

struct Reports {
    std::vector<int> events;
    std::vector<uint64_t> plain, packed;
};

// Appends to all three vectors, so index i is the same report in each. It returns nothing, so
// unlike log_progress it cannot ask the run to stop.
void record(void* context, int event, uint64_t plain, uint64_t packed) {
    Reports& r = *static_cast<Reports*>(context);
    r.events.push_back(event);
    r.plain.push_back(plain);
    r.packed.push_back(packed);
}

// STARTED once, then RUNNING every 65,536 symbols; the totals of the finished run.
TEST(Library, ProgressAndTotals) {
    const Bytes text = text_like(200000, 3);
    Failing source{&text, 0, SIZE_MAX}, sink{nullptr, 0, SIZE_MAX};
    Reports reports;
    const tarvik_progress progress = {&reports, record};
    tarvik_totals totals = {};
    ASSERT_EQ(tarvik_compress(2, 0, {&source, failing_read}, {&sink, failing_write}, &progress, &totals), TARVIK_OK);
    // 200000 / 65536 is 3, so there are 4 reports: the first, then those at 65536, 131072 and
    // 196608 bytes. The remaining 3392 bytes bring no further report.
    ASSERT_EQ(reports.events.size(), 1u + 200000 / 65536);
    EXPECT_EQ(reports.events[0], TARVIK_STARTED);
    EXPECT_EQ(reports.plain[0], 0u);
    // The header already counts as packed before any input is coded.
    EXPECT_EQ(reports.packed[0], 8u);
    for (size_t i = 1; i < reports.events.size(); ++i) {
        EXPECT_EQ(reports.events[i], TARVIK_RUNNING);
        EXPECT_EQ(reports.plain[i], 65536u * i) << "no HITCACHE: one symbol per byte";
        EXPECT_GT(reports.packed[i], reports.packed[i - 1]);
    }
    EXPECT_EQ(totals.plain_bytes, 200000u);
    // The sink never fails here, so its pos is the full number of bytes written.
    EXPECT_EQ(totals.packed_bytes, (uint64_t)sink.pos);
}

// Two streams at once in two threads, with different inputs and settings, write
// exactly what each writes alone.
TEST(Library, TwoStreamsInTwoThreads) {
    const Bytes text = text_like(150000, 12);
    const Bytes image = read_file(fixture("image.pgm"));
    // The reference outputs are made before either thread starts, so nothing else runs beside
    // them.
    const Bytes text_alone = compress(0, 0, text).bytes;
    const Bytes image_alone = compress(2, 0, image).bytes;
    // Each thread writes only its own two buffers, so they need no lock; the main thread reads
    // them only after both joins.
    Buffer text_packed{}, image_packed{}, text_restored{}, image_restored{};
    std::thread first([&] {
        text_packed = compress(0, 0, text);
        text_restored = decompress(text_packed.bytes);
    });
    std::thread second([&] {
        image_packed = compress(2, 0, image);
        image_restored = decompress(image_packed.bytes);
    });
    first.join();
    second.join();
    // State shared between the streams could show up as bytes that differ from the reference, even
    // where a stream still restores correctly.
    EXPECT_TRUE(text_packed.bytes == text_alone);
    EXPECT_TRUE(image_packed.bytes == image_alone);
    EXPECT_EQ(text_restored.status, TARVIK_OK);
    EXPECT_TRUE(text_restored.bytes == text);
    EXPECT_TRUE(image_restored.bytes == image);
}

}  // namespace
