// The block container: its bytes, its independence of the number of workers, and
// what the reader makes of damage anywhere in it. Blocks of 2^16 bytes keep the
// inputs small.
#include "container/container.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "container/coded.h"

namespace {

constexpr int small_log2 = 16;
constexpr size_t small_block = (size_t)1 << small_log2;

Coded pack(const Bytes& data, int speed, int workers, int block_log2 = small_log2) {
    return ::pack(data, speed, workers, block_log2);
}

// Where each block's record starts, and where the end record starts.
std::vector<size_t> record_offsets(const Bytes& packed) {
    std::vector<size_t> offsets;
    size_t at = 8;
    while (u32_at(packed, at) != 0) {
        offsets.push_back(at);
        at += 20 + u32_at(packed, at + 16) + (u32_at(packed, at + 4) & 0x7FFFFFFF);
    }
    offsets.push_back(at);
    return offsets;
}

// Text with two blocks' worth of noise from the middle of the first block on, so
// that the second block is noise alone (and is stored as it is).
Bytes mixed_input(size_t size) {
    Bytes data = text_like(size, 4);
    const Bytes noise = random_bytes(2 * small_block, 5);
    for (size_t i = 0; i < noise.size() && small_block / 2 + i < size; ++i) data[small_block / 2 + i] = noise[i];
    return data;
}

TEST(Container, HeaderBytesAndTheSingleStreamReader) {
    const Coded empty = pack({}, 0, 1);
    ASSERT_EQ(empty.status, TARVIK_OK);
    // Header (layout 1, references reaching 2^27 bytes), then the end record alone:
    // no blocks, no references, length 0 and the checksum of nothing.
    ASSERT_EQ(empty.out.size(), 8u + 37u);
    EXPECT_EQ(Bytes(empty.out.begin(), empty.out.begin() + 8), (Bytes{0x01, 0x42, 0x00, 0x00, 0x03, 0x10, 0x01, 27}));
    const Bytes fastest = pack({}, 3, 1).out;
    EXPECT_EQ(Bytes(fastest.begin(), fastest.begin() + 8), (Bytes{0x01, 0x42, 0x02, 0x00, 0x04, 0x10, 0x01, 27}));
    EXPECT_EQ(u32_at(empty.out, 8), 0u);
    RunSettings settings;
    EXPECT_FALSE(parse_header(empty.out.data(), empty.out.size(), settings))
        << "the single-stream reader refuses the container";
    const Coded restored = unpack(empty.out, 1);
    EXPECT_EQ(restored.status, TARVIK_OK);
    EXPECT_TRUE(restored.out.empty());
}

// Empty, one block exactly, one byte more, many blocks: each comes back, and the
// bytes are the same for 1, 2 and 7 workers both ways.
TEST(Container, SizesAndWorkers) {
    for (size_t size : {small_block, small_block + 1, 9 * small_block + 77}) {
        SCOPED_TRACE(size);
        const Bytes data = mixed_input(size);
        for (int speed : {1, 3}) {
            SCOPED_TRACE(speed);
            const Coded one = pack(data, speed, 1);
            ASSERT_EQ(one.status, TARVIK_OK);
            EXPECT_EQ(record_offsets(one.out).size(), (size + small_block - 1) / small_block + 1);
            for (int workers : {2, 7}) {
                const Coded more = pack(data, speed, workers);
                EXPECT_EQ(more.totals.workers, workers);
                EXPECT_TRUE(more.out == one.out) << workers << " workers";
                const Coded back = unpack(one.out, workers);
                EXPECT_EQ(back.status, TARVIK_OK);
                EXPECT_TRUE(back.out == data);
            }
        }
    }
}

// A coded block's bytes, with a single-stream header of the same settings in front,
// are a single stream of that block; noise is stored as it is.
TEST(Container, ACodedBlockIsASingleStream) {
    const Bytes data = mixed_input(3 * small_block);
    const Coded packed = pack(data, 2, 2);
    ASSERT_EQ(packed.status, TARVIK_OK);
    const std::vector<size_t> at = record_offsets(packed.out);
    ASSERT_EQ(at.size(), 4u);
    int stored = 0;
    for (size_t b = 0; b + 1 < at.size(); ++b) {
        const uint32_t length = u32_at(packed.out, at[b] + 4);
        const Bytes original(data.begin() + (long)(b * small_block), data.begin() + (long)((b + 1) * small_block));
        const size_t extra = u32_at(packed.out, at[b] + 16);
        const Bytes payload(packed.out.begin() + (long)(at[b] + 20 + extra), packed.out.begin() + (long)at[b + 1]);
        if (length & 0x80000000u) {
            ++stored;
            EXPECT_TRUE(payload == original);
            continue;
        }
        const ContainerHeader h = make_header(settings_for(2, 0));
        Bytes single(h.bytes, h.bytes + 8);
        single.insert(single.end(), payload.begin(), payload.end());
        const MemoryRun restored = decode_in_memory(single);
        EXPECT_EQ(restored.status, TARVIK_OK);
        EXPECT_TRUE(restored.out == original) << "block " << b;
    }
    EXPECT_EQ(stored, 1) << "the block of noise";
}

// A flipped bit anywhere (framing, checksums, code streams, the end record) is
// reported as damage, never taken for success; the blocks before the damaged one
// are kept whole, and the report names the block and its range.
TEST(Container, EveryFlippedBitIsSeen) {
    const Bytes data = mixed_input(4 * small_block);
    const Bytes packed = pack(data, 3, 3).out;
    const std::vector<size_t> at = record_offsets(packed);
    std::vector<size_t> places;
    for (size_t i = 8; i < packed.size(); i += 1 + packed.size() / 200) places.push_back(i);
    for (size_t b = 0; b < at.size(); ++b)
        for (size_t k = 0; k < 21 && at[b] + k < packed.size(); ++k) places.push_back(at[b] + k);
    places.push_back(packed.size() - 1);
    for (size_t place : places) {
        SCOPED_TRACE(place);
        Bytes damaged = packed;
        damaged[place] ^= (unsigned char)(1 << (place % 8));
        const Coded r = unpack(damaged, 2);
        ASSERT_EQ(r.status, TARVIK_DAMAGED);
        const size_t block = (size_t)(std::upper_bound(at.begin(), at.end(), place) - at.begin()) - 1;
        const tarvik_totals& t = r.totals;
        EXPECT_LE(t.damaged_block, block);
        EXPECT_EQ(t.damaged_from, t.damaged_block * small_block);
        EXPECT_TRUE(r.out.size() == t.damaged_from &&
                    std::equal(r.out.begin(), r.out.end(), data.begin()))
            << "only whole blocks before the damage";
    }
}

TEST(Container, TruncationBetweenAndInsideBlocks) {
    const Bytes data = mixed_input(3 * small_block);
    const Bytes packed = pack(data, 3, 1).out;
    const std::vector<size_t> at = record_offsets(packed);
    struct Case {
        size_t length;
        uint64_t block;
    };
    const Case cases[] = {
        {at[1], 1},             // between blocks 0 and 1
        {at[1] + 7, 1},         // inside block 1's record
        {at[2] - 100, 1},       // inside block 1's code stream
        {at[3], 3},             // before the end record
        {packed.size() - 1, 3}, // inside the end record
        {9, 0},                 // inside the first record's length
        {at[0] + 18, 0},        // inside its extra length
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        const Coded r = unpack(Bytes(packed.begin(), packed.begin() + (long)c.length), 2);
        EXPECT_EQ(r.status, TARVIK_DAMAGED);
        EXPECT_EQ(r.totals.damaged_block, c.block);
        EXPECT_EQ(r.out.size(), std::min<size_t>(c.block * small_block, data.size()));
    }
    Bytes appended = packed;
    appended.push_back(0);
    const Coded r = unpack(appended, 1);
    EXPECT_EQ(r.status, TARVIK_DAMAGED) << "bytes after the end record";
    EXPECT_TRUE(r.out == data);
}

// Lengths beyond the block size (or the extra bytes' bound) are refused before
// anything is allocated for them.
TEST(Container, LengthFieldsBeyondTheBlockSize) {
    const Bytes packed = pack(mixed_input(small_block), 3, 1).out;
    for (uint32_t bad : {(uint32_t)small_block + 1, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
        for (size_t field : {8u, 12u, 24u}) {
            if (field == 24 && bad <= max_extra_bytes) continue;
            Bytes damaged = packed;
            for (int i = 0; i < 4; ++i) damaged[field + (size_t)i] = (unsigned char)(bad >> (8 * i));
            const Coded r = unpack(damaged, 1);
            EXPECT_EQ(r.status, TARVIK_DAMAGED) << bad << " at " << field;
            EXPECT_EQ(r.totals.damaged_block, 0u);
        }
    }
}

// The workers' memory is held to the room under the address-space limit: in a child
// whose limit leaves 2.5 GiB, speed setting 0 at memory level 9 (about a GiB per
// worker with its 16 MiB blocks) gets two workers of the eight asked for, and one
// when the limit leaves no room at all. The sanitizers reserve address space of their
// own, so their builds leave this out.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(Container, WorkersFitTheAddressSpaceLimit) {
    BlockFormat format;
    format.settings = settings_for(0, 9);
    format.block_log2 = 24;
    for (const uint64_t room : {(uint64_t)5 << 29, (uint64_t)0}) {
        SCOPED_TRACE(room);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const uint64_t used = (uint64_t)sysconf(_SC_PAGESIZE) * [] {
                unsigned long long pages = 0;
                FILE* f = std::fopen("/proc/self/statm", "r");
                if (f != nullptr && std::fscanf(f, "%llu", &pages) != 1) pages = 0;
                if (f != nullptr) std::fclose(f);
                return pages;
            }();
            const struct rlimit limit = {(rlim_t)(used + room), RLIM_INFINITY};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(100);
            _exit(usable_workers(8, format));
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), room > 0 ? 2 : 1);
    }
}
#endif

}  // namespace
