// tarvik_list: the header of a single stream; the records of containers of both
// layouts, one after another, intact, cut and damaged.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "api/api_io.h"
#include "cm/cm.h"
#include "tarvik.h"
#include "test_util.h"

namespace {

// The status stands beside the listing because the fields are checked after a failure too: a
// damaged file still lists the blocks found before the damage.
struct Listed {
    tarvik_status status;
    tarvik_listing listing;
};

Listed list(const Bytes& data, size_t good = SIZE_MAX) {
    Listed l;
    // Has to come before the call, since tarvik_list goes by the size field of the record to
    // decide which fields it may fill.
    tarvik_listing_init(&l.listing);
    BytesSource source{&data, 0, good};
    l.status = tarvik_list(source_over(source), &l.listing);
    return l;
}

// container 0 gives a single stream, and the tests then pass 0 for block_log2. The check is an
// EXPECT because a fatal assertion cannot be used in a function that returns a value; after a
// failure the caller goes on with whatever was written.
Bytes packed_with(int speed, int memory, int container, int block_log2, const Bytes& input) {
    tarvik_options o;
    tarvik_options_init(&o);
    o.speed = speed;
    o.memory = memory;
    o.container = container;
    o.block_log2 = block_log2;
    o.workers = 2;
    const WithRun run = compress_with(o, input);
    EXPECT_EQ(run.status, TARVIK_OK);
    return run.out;
}

// Takes pointers because the elements of an initializer list are copies, and whole buffers would
// be copied once more.
Bytes joined(std::initializer_list<const Bytes*> parts) {
    Bytes all;
    for (const Bytes* p : parts) all.insert(all.end(), p->begin(), p->end());
    return all;
}

// Reads a little-endian number: 00 00 01 00 gives 65536. Each byte is widened to unsigned before
// the shift, so a top byte of 0x80 or more does not run into the sign bit of int. The caller makes
// sure that at + 3 is inside the buffer.
uint32_t u32_at(const Bytes& b, size_t at) {
    return (uint32_t)b[at] | (uint32_t)b[at + 1] << 8 | (uint32_t)b[at + 2] << 16 | (uint32_t)b[at + 3] << 24;
}

TEST(Listing, SingleStreamsGiveTheirSettingsOnly) {
    const Bytes text = text_like(40000, 31);
    const int settings[][2] = {{0, 0}, {1, 2}, {2, 9}, {3, 0}, {3, 5}};
    for (const auto& s : settings) {
        // Both settings in one number: speed 2 with memory 9 shows as 29.
        SCOPED_TRACE(s[0] * 10 + s[1]);
        const Bytes packed = packed_with(s[0], s[1], 0, 0, text);
        const Listed l = list(packed);
        ASSERT_EQ(l.status, TARVIK_OK);
        EXPECT_EQ(l.listing.container, 0);
        EXPECT_EQ(l.listing.speed, s[0]);
        EXPECT_EQ(l.listing.memory, s[1]);
        // A single stream does not tell its original length, so plain_bytes stays 0 and
        // plain_known says that this 0 is no length.
        EXPECT_EQ(l.listing.plain_known, 0);
        EXPECT_EQ(l.listing.plain_bytes, 0u);
        EXPECT_EQ(l.listing.blocks, 0u);
        // The count covers the whole file and not just the header, so listing a single stream
        // reads to its end; a source failing halfway is therefore an error in the last test.
        EXPECT_EQ(l.listing.packed_bytes, packed.size());
    }
}

// The committed layout-0 container: text.txt, binary.bin, random.bin, image.pgm and
// image24.bmp one after another, at speed setting 2 in blocks of 2^16 bytes.
TEST(Listing, LayoutZeroFixture) {
    const Bytes file = read_file(fixture("container_layout0.trv"));
    uint64_t total = 0;
    for (const char* name : {"text.txt", "binary.bin", "random.bin", "image.pgm", "image24.bmp"})
        total += read_file(fixture(name)).size();
    const Listed l = list(file);
    ASSERT_EQ(l.status, TARVIK_OK);
    EXPECT_EQ(l.listing.container, 1);
    EXPECT_EQ(l.listing.layout, 0);
    EXPECT_EQ(l.listing.speed, 2);
    EXPECT_EQ(l.listing.memory, 0);
    EXPECT_EQ(l.listing.block_log2, 16);
    EXPECT_EQ(l.listing.reach_log2, 0);
    EXPECT_EQ(l.listing.containers, 1);
    // Rounds up, as a partly filled last block counts too: 65536 bytes make 1 block, 65537 make 2.
    EXPECT_EQ(l.listing.blocks, (total + 65535) / 65536);
    EXPECT_EQ(l.listing.stored_blocks, 0u);
    EXPECT_EQ(l.listing.plain_known, 1);
    EXPECT_EQ(l.listing.plain_bytes, total);
    EXPECT_EQ(l.listing.packed_bytes, file.size());
}

// Layout 1: two blocks of text, a block of random bytes (kept as it is), a short
// block of text; then the same after the layout-0 fixture, and damage of each kind.
TEST(Listing, LayoutOneIntactJoinedAndDamaged) {
    // The lengths put each part on block borders: text fills blocks 1 and 2, the random bytes
    // exactly block 3, and the 3000 bytes of tail form block 4. Random bytes spread over two
    // blocks would upset the count of stored blocks.
    const Bytes text = text_like(2 * 65536, 32), random = random_bytes(65536, 33), tail = text_like(3000, 34);
    const Bytes input = joined({&text, &random, &tail});
    const Bytes packed = packed_with(1, 0, 1, 16, input);
    const Listed l = list(packed);
    ASSERT_EQ(l.status, TARVIK_OK);
    EXPECT_EQ(l.listing.layout, 1);
    EXPECT_EQ(l.listing.speed, 1);
    EXPECT_EQ(l.listing.block_log2, 16);
    EXPECT_EQ(l.listing.reach_log2, 27);
    EXPECT_EQ(l.listing.blocks, 4u);
    EXPECT_EQ(l.listing.stored_blocks, 1u);
    EXPECT_EQ(l.listing.plain_bytes, input.size());
    EXPECT_EQ(l.listing.plain_known, 1);
    EXPECT_EQ(l.listing.packed_bytes, packed.size());

    const Bytes layout0 = read_file(fixture("container_layout0.trv"));
    // Counts and lengths are summed over the three containers, 4 + 2 + 4 blocks of which 1 + 0 + 1
    // are stored, while the layout is taken from the first.
    const Listed two = list(joined({&packed, &layout0, &packed}));
    ASSERT_EQ(two.status, TARVIK_OK);
    EXPECT_EQ(two.listing.containers, 3);
    EXPECT_EQ(two.listing.layout, 1) << "the first container's";
    EXPECT_EQ(two.listing.blocks, 4u + 2 + 4);
    EXPECT_EQ(two.listing.stored_blocks, 2u);
    EXPECT_EQ(two.listing.plain_bytes, 2 * input.size() + list(layout0).listing.plain_bytes);
    EXPECT_EQ(two.listing.packed_bytes, 2 * packed.size() + layout0.size());

    // The first record: 20 fixed bytes, E extra bytes, S stored bytes.
    const size_t first_end = 8 + 20 + u32_at(packed, 8 + 16) + (u32_at(packed, 8 + 4) & 0x7FFFFFFF);
    // Valid on its own, yet damage behind a container, where only another container may follow.
    const Bytes single = packed_with(3, 0, 0, 0, tail);
    struct Case {
        const char* what;
        Bytes data;
        tarvik_status status;
        // Blocks counted before the damage. A block counts once all its stored bytes are there:
        // ending one byte before first_end gives 0, ending at first_end gives 1.
        uint64_t blocks;
        // A container counts as soon as its header is read, even if no block of it is intact.
        int containers;
    };
    Bytes long_stored = packed;
    // The stored length takes bytes 4 to 7 of the record, lowest first, so a 2 in byte 6 stands
    // for 131072, twice the block size of 65536.
    long_stored[8 + 6] = 0x02;  // stored length above the block size
    Bytes zero_original = packed;
    // The original length is the first field of a record, and 0 there marks the end record, so the
    // first block now poses as the end.
    std::memset(&zero_original[8], 0, 4);  // an end record whose stored length is not 0
    // The first cut keeps 18 bytes, the 8 of the header and 10 of the 20 fixed bytes of the
    // record. Taking 5 bytes off the end leaves only the end record short, after all 4 blocks were
    // counted.
    const Case cases[] = {
        {"cut in the first record", Bytes(packed.begin(), packed.begin() + 18), TARVIK_DAMAGED, 0, 1},
        {"cut in the stored bytes", Bytes(packed.begin(), packed.begin() + (long)first_end - 1), TARVIK_DAMAGED, 0, 1},
        {"cut after a block", Bytes(packed.begin(), packed.begin() + (long)first_end), TARVIK_DAMAGED, 1, 1},
        {"cut in the end record", Bytes(packed.begin(), packed.end() - 5), TARVIK_DAMAGED, 4, 1},
        {"a byte after the end", joined({&packed, &tail}), TARVIK_DAMAGED, 4, 1},
        {"a single stream after the end", joined({&packed, &single}), TARVIK_DAMAGED, 4, 1},
        {"a cut container after the end", joined({&packed, &long_stored}), TARVIK_DAMAGED, 4, 2},
        {"a length out of bounds", long_stored, TARVIK_DAMAGED, 0, 1},
        {"a false end record", zero_original, TARVIK_DAMAGED, 0, 1},
        {"header only", Bytes(packed.begin(), packed.begin() + 8), TARVIK_DAMAGED, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Listed d = list(c.data);
        EXPECT_EQ(d.status, c.status);
        EXPECT_EQ(d.listing.container, 1);
        EXPECT_EQ(d.listing.blocks, c.blocks);
        EXPECT_EQ(d.listing.containers, c.containers);
        // The total is not vouched for after damage, even where all 4 blocks were listed.
        EXPECT_EQ(d.listing.plain_known, 0);
        EXPECT_LE(d.listing.packed_bytes, c.data.size());
    }
}

// The strongest setting's container: layout 2, speed TARVIK_STRONGEST and its model's
// version; other files list version 0, and a record of an older header's size
// gets no version.
TEST(Listing, StrongestSetting) {
    // The 500 bytes past two full blocks make the third one.
    const Bytes text = text_like(2 * 65536 + 500, 38);
    const Bytes packed = packed_with(TARVIK_STRONGEST, 2, 1, 16, text);
    const Listed l = list(packed);
    ASSERT_EQ(l.status, TARVIK_OK);
    EXPECT_EQ(l.listing.container, 1);
    EXPECT_EQ(l.listing.layout, 2);
    EXPECT_EQ(l.listing.speed, TARVIK_STRONGEST);
    // Compared with the model's own constant, so the test follows when that changes.
    EXPECT_EQ(l.listing.version, cm_version);
    EXPECT_EQ(l.listing.memory, 2);
    EXPECT_EQ(l.listing.block_log2, 16);
    EXPECT_EQ(l.listing.reach_log2, 27);
    EXPECT_EQ(l.listing.blocks, 3u);
    EXPECT_EQ(l.listing.plain_known, 1);
    EXPECT_EQ(l.listing.plain_bytes, text.size());
    EXPECT_EQ(l.listing.packed_bytes, packed.size());
    const Bytes layout1 = packed_with(0, 0, 1, 16, text);
    EXPECT_EQ(list(layout1).listing.version, 0);
    EXPECT_EQ(list(packed_with(3, 0, 0, 0, text)).listing.version, 0);
    const Listed both = list(joined({&packed, &layout1}));
    EXPECT_EQ(both.status, TARVIK_OK);
    EXPECT_EQ(both.listing.containers, 2);
    EXPECT_EQ(both.listing.speed, TARVIK_STRONGEST) << "the first container's";

    tarvik_listing older;
    // The pattern shows which fields the call leaves alone. The size is set afterwards because
    // memset overwrites it too; it ends the record just before version, which must still hold the
    // pattern after the call.
    std::memset(&older, 0x66, sizeof older);
    older.size = offsetof(tarvik_listing, version);
    BytesSource source{&packed};
    ASSERT_EQ(tarvik_list(source_over(source), &older), TARVIK_OK);
    EXPECT_EQ(older.speed, TARVIK_STRONGEST);
    EXPECT_EQ(older.version, 0x66666666);
}

// Tells three outcomes apart: a start that is not recognised, a source that fails, and a record
// the call cannot use.
TEST(Listing, RefusalsAndErrors) {
    const Bytes packed = packed_with(3, 0, 1, 16, text_like(200000, 35));
    EXPECT_EQ(list(Bytes()).status, TARVIK_UNKNOWN_FORMAT);
    EXPECT_EQ(list(text_like(100, 36)).status, TARVIK_UNKNOWN_FORMAT);
    // Five bytes are too few for the 8-byte header, so the format is unknown; the complete header
    // alone was listed as damaged above.
    EXPECT_EQ(list(Bytes(packed.begin(), packed.begin() + 5)).status, TARVIK_UNKNOWN_FORMAT);
    // A failing read outranks the unknown format that a file ending this early would give.
    EXPECT_EQ(list(packed, 4).status, TARVIK_READ_ERROR);
    EXPECT_EQ(list(packed, packed.size() / 2).status, TARVIK_READ_ERROR);
    const Bytes single = packed_with(3, 0, 0, 0, text_like(200000, 37));
    EXPECT_EQ(list(single, single.size() / 2).status, TARVIK_READ_ERROR);

    // The size rule: a shorter record gets only its fields; too short is refused.
    tarvik_listing l;
    std::memset(&l, 0x66, sizeof l);
    // This size still takes in memory but stops before block_log2, so that field and the later
    // packed_bytes keep the pattern.
    l.size = offsetof(tarvik_listing, block_log2);
    BytesSource source{&packed};
    ASSERT_EQ(tarvik_list(source_over(source), &l), TARVIK_OK);
    EXPECT_EQ(l.container, 1);
    EXPECT_EQ(l.memory, 0);
    EXPECT_EQ(l.block_log2, 0x66666666);
    EXPECT_EQ(l.packed_bytes, 0x6666666666666666u);
    // The second size stops just before memory, so a record has to reach at least past that field
    // to be accepted.
    for (const size_t size : {size_t(0), offsetof(tarvik_listing, memory)}) {
        l.size = size;
        // The last listing moved the read position; assigning afresh puts pos back to 0 and good
        // to SIZE_MAX.
        source = {&packed};
        EXPECT_EQ(tarvik_list(source_over(source), &l), TARVIK_BAD_ARGUMENT);
        EXPECT_EQ(l.block_log2, 0x66666666);
    }
    EXPECT_EQ(tarvik_list(source_over(source), nullptr), TARVIK_BAD_ARGUMENT);
}

}  // namespace
