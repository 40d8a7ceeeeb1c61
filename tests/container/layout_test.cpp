// The container's layout 1 as a reader meets it: every record bound to its file and
// place, only the last block short, containers one after another, blocks that start
// inside detected media, and files of layout 0 as an earlier build wrote them.
#include <gtest/gtest.h>
#include <xxhash.h>

#include <cmath>

#include "analysis/media_files.h"
#include "container/block_format.h"
#include "container/container.h"
#include "container/coded.h"

namespace {

constexpr int small_log2 = 16;
constexpr size_t small_block = (size_t)1 << small_log2;

Coded pack(const Bytes& data, int speed, int block_log2 = small_log2) { return ::pack(data, speed, 2, block_log2); }

Coded unpack(const Bytes& packed) { return ::unpack(packed, 2); }

// A file's records: the header, each block's record with its extra and stored
// bytes, and the end record.
struct Records {
    Bytes header;
    std::vector<Bytes> blocks;
    Bytes end;
};

Records records_of(const Bytes& packed) {
    Records r;
    r.header.assign(packed.begin(), packed.begin() + 8);
    size_t at = 8;
    while (u32_at(packed, at) != 0) {
        const size_t size = 20 + u32_at(packed, at + 16) + (u32_at(packed, at + 4) & 0x7FFFFFFF);
        r.blocks.emplace_back(packed.begin() + (long)at, packed.begin() + (long)(at + size));
        at += size;
    }
    r.end.assign(packed.begin() + (long)at, packed.end());
    return r;
}

Bytes join(const Records& r) {
    Bytes out = r.header;
    for (const Bytes& b : r.blocks) out.insert(out.end(), b.begin(), b.end());
    out.insert(out.end(), r.end.begin(), r.end.end());
    return out;
}

Bytes mixed_input(size_t size, uint32_t seed) {
    Bytes data = text_like(size, seed);
    const Bytes noise = random_bytes(small_block / 2, seed + 1);
    for (size_t i = 0; i < noise.size() && small_block + i < size; ++i) data[small_block + i] = noise[i];
    return data;
}

// Blocks moved, repeated, dropped or taken from another file each pass their own
// stored form but not their place: the reader stops at the first wrong block, with
// every block before it written and nothing of it.
TEST(Layout, BlocksAreBoundToTheirPlaceAndFile) {
    const Bytes data = mixed_input(4 * small_block, 3);
    const Records packed = records_of(pack(data, 3).out);
    const Records other = records_of(pack(mixed_input(4 * small_block, 8), 3).out);
    ASSERT_EQ(packed.blocks.size(), 4u);
    EXPECT_TRUE(join(records_of(pack(data, 3).out)) == join(packed)) << "the same input, the same bytes";
    struct Case {
        const char* name;
        std::vector<Bytes> blocks;
        uint64_t damaged_block;
    };
    const auto& b = packed.blocks;
    const Case cases[] = {
        {"swapped", {b[0], b[2], b[1], b[3]}, 1},
        {"repeated", {b[0], b[1], b[1], b[3]}, 2},
        {"dropped", {b[0], b[2], b[3]}, 1},
        {"foreign", {b[0], other.blocks[1], b[2], b[3]}, 1},
        {"last dropped", {b[0], b[1], b[2]}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Records changed = packed;
        changed.blocks = c.blocks;
        const Coded r = unpack(join(changed));
        EXPECT_EQ(r.status, TARVIK_DAMAGED);
        EXPECT_EQ(r.totals.damaged_block, c.damaged_block);
        EXPECT_EQ(r.out.size(), c.damaged_block * small_block);
        EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), data.begin()));
    }
    Records foreign_end = packed;
    foreign_end.end = other.end;
    EXPECT_EQ(unpack(join(foreign_end)).status, TARVIK_DAMAGED) << "another file's end record";
}

// Writes a container of layout 1 by hand whose blocks are stored literals of the given
// lengths, each with a sound check, so that only the lengths can be wrong.
Bytes stored_container(const std::vector<size_t>& lengths, const Bytes& data) {
    BlockFormat format;
    format.settings = settings_for(3, 0);
    format.block_log2 = small_log2;
    Bytes out;
    ByteWriter* writer = new ByteWriter;
    writer->sink = append_to(out);
    unsigned char header[block_header_bytes];
    make_block_header(format, header);
    write_bytes(*writer, header, sizeof header);
    size_t at = 0;
    const Bytes extra = {0};
    uint64_t chain = first_check(format);
    for (size_t n = 0; n < lengths.size(); ++n) {
        const Bytes literals(data.begin() + (long)at, data.begin() + (long)(at + lengths[n]));
        const uint64_t check = chain = record_check(chain, literals.data(), literals.size(), extra);
        write_block_record(*writer, format, {(uint32_t)lengths[n], (uint32_t)lengths[n], true, check, 1});
        write_bytes(*writer, extra.data(), extra.size());
        write_bytes(*writer, literals.data(), literals.size());
        at += lengths[n];
    }
    const uint64_t end_check = record_check(chain, nullptr, 0, extra);
    write_end_record(*writer, format, end_check, extra, {at, XXH3_64bits(data.data(), at)});
    drain(*writer);
    delete writer;
    return out;
}

// Every block but the last holds exactly the block size: a short block with another
// after it is damage at the block after it.
TEST(Layout, OnlyTheLastBlockIsShort) {
    const Bytes data = random_bytes(3 * small_block, 4);
    struct Case {
        std::vector<size_t> lengths;
        tarvik_status status;
        uint64_t written;
    };
    const Case cases[] = {
        {{small_block, small_block, 100}, TARVIK_OK, 2 * small_block + 100},
        {{small_block, 100, small_block}, TARVIK_DAMAGED, small_block + 100},
        {{100, 100}, TARVIK_DAMAGED, 100},
    };
    for (const Case& c : cases) {
        const Coded r = unpack(stored_container(c.lengths, data));
        EXPECT_EQ(r.status, c.status) << c.lengths.size() << " blocks, the second of " << c.lengths[1];
        EXPECT_EQ(r.out.size(), c.written);
    }
}

// Containers one directly after another restore to the concatenation of their
// contents, layout 0 files among them; anything else after an end record is damage,
// reported after the contents before it.
TEST(Layout, ConcatenatedContainers) {
    const Bytes a = text_like(100000, 5), b = random_bytes(3000, 6), c = text_like(70000, 7);
    const Bytes pa = pack(a, 3).out, pb = pack(b, 1).out, pc = pack(c, 2, 17).out;
    const Bytes old_layout = read_file(fixture("container_layout0.trv"));
    Bytes old_original;
    for (const char* name : {"text.txt", "binary.bin", "random.bin", "image.pgm", "image24.bmp"}) {
        const Bytes part = read_file(fixture(name));
        old_original.insert(old_original.end(), part.begin(), part.end());
    }
    const auto cat = [](std::vector<const Bytes*> parts) {
        Bytes out;
        for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
        return out;
    };
    const auto cut = [](Bytes bytes, size_t n) {
        bytes.resize(bytes.size() - n);
        return bytes;
    };
    const ContainerHeader single = make_header(settings_for(3, 0));
    const Bytes single_stream(single.bytes, single.bytes + 8);
    const Bytes garbage = {0x01, 0x42, 0x02};
    struct Case {
        const char* name;
        Bytes file;
        tarvik_status status;
        Bytes restored;
    };
    const Case cases[] = {
        {"two", cat({&pa, &pb}), TARVIK_OK, cat({&a, &b})},
        {"three", cat({&pa, &pb, &pc}), TARVIK_OK, cat({&a, &b, &c})},
        {"old and new", cat({&old_layout, &pa}), TARVIK_OK, cat({&old_original, &a})},
        {"garbage after", cat({&pa, &garbage}), TARVIK_DAMAGED, a},
        {"a single stream after", cat({&pa, &single_stream}), TARVIK_DAMAGED, a},
        {"the second's end cut short", cut(cat({&pa, &pb}), 5), TARVIK_DAMAGED, cat({&a, &b})},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Coded r = unpack(k.file);
        EXPECT_EQ(r.status, k.status);
        EXPECT_TRUE(r.out == k.restored) << r.out.size() << " bytes restored";
        if (k.status == TARVIK_OK) {
            EXPECT_EQ(r.totals.plain_bytes, k.restored.size());
        }
    }
}

// Media as recordings and photographs are: a tone (with a little noise) in every
// channel of 16-bit samples, and a smooth image (rows and columns change slowly),
// written over the data of a file whose header has `header` bytes.
Bytes smooth_media(Bytes file, size_t header, size_t row_bytes, bool audio) {
    const Bytes noise = random_bytes(4096, 12);
    for (size_t i = header; i < file.size(); ++i) {
        const size_t k = i - header;
        if (audio) {
            const size_t sample = k / 4;  // 16-bit stereo frames
            const int value = (int)(9000.0 * std::sin((double)sample * 0.031 + (k / 2 % 2) * 0.7)) + noise[k % 4096] % 16;
            file[i] = (unsigned char)((unsigned)value >> (k % 2 == 0 ? 0 : 8));
        } else {
            const size_t x = k % row_bytes, y = k / row_bytes;
            file[i] = (unsigned char)(64 + 40 * std::sin((double)x * 0.01) + 40 * std::cos((double)y * 0.013) +
                                      noise[k % 4096] % 4);
        }
    }
    return file;
}

// A block that starts inside a WAV, BMP or PGM whose header lay in an earlier block
// is primed with the detection state the single stream would have there: its extra
// bytes say the format and the samples or pixels still to come; and it codes as the
// same block does as a stream of its own with the file's header in front.
TEST(Layout, BlocksInsideMediaArePrimed) {
    struct Case {
        const char* name;
        Bytes file;
        size_t header;
        int sample_bits, channels, pixel_bits, width;
    };
    const Case cases[] = {
        {"wav 16-bit stereo", smooth_media(make_wav(16, 2, 70000), 44, 0, true), 44, 16, 2, 0, 0},
        {"bmp 24-bit", smooth_media(make_bmp(24, 300, 300), 54, 900, false), 54, 0, 0, 24, 300},
        {"pgm", smooth_media(make_pnm('5', 500, 400), pnm_header_length(500, 400), 500, false),
         pnm_header_length(500, 400), 0, 0, 8, 500},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Coded packed = pack(c.file, 2);
        ASSERT_EQ(packed.status, TARVIK_OK);
        EXPECT_TRUE(unpack(packed.out).out == c.file);
        const Records records = records_of(packed.out);
        ASSERT_GE(records.blocks.size(), 3u);
        for (size_t n = 1; n < records.blocks.size(); ++n) {
            SCOPED_TRACE(n);
            // The single stream of everything before the block, for where its detected
            // data ends.
            const MemoryRun before = encode_in_memory(2, Bytes(c.file.begin(), c.file.begin() + (long)(n * small_block)));
            const Bytes& r = records.blocks[n];
            ASSERT_GE(r.size(), 37u);
            EXPECT_EQ(r[20], 1) << "primed";
            EXPECT_EQ(r[21], c.sample_bits);
            EXPECT_EQ(r[22], c.channels);
            EXPECT_EQ(r[23], c.pixel_bits);
            EXPECT_EQ(u32_at(r, 25), (uint32_t)c.width);
            EXPECT_EQ(u32_at(r, 29), before.stream->analysis.detect_end - (uint32_t)(n * small_block)) << "still to come";
        }
        // Block 1 against the same bytes coded as a stream of their own with the
        // file's header in front (which the block's models never see).
        const Bytes& block = records.blocks[1];
        const size_t coded = block.size() - 20 - u32_at(block, 16);
        Bytes with_header(c.file.begin(), c.file.begin() + (long)c.header);
        with_header.insert(with_header.end(), c.file.begin() + (long)small_block, c.file.begin() + (long)(2 * small_block));
        unsigned char* alone = nullptr;
        size_t alone_size = 0;
        ASSERT_EQ(tarvik_compress_buffer(2, 0, with_header.data(), with_header.size(), &alone, &alone_size), TARVIK_OK);
        tarvik_free(alone);
        EXPECT_LE(coded, (alone_size - 8) * 101 / 100) << coded << " against " << alone_size - 8;
    }
}

// A file of layout 0, as builds before layout 1 wrote it, still restores.
TEST(Layout, FilesOfLayout0StillRestore) {
    Bytes original;
    for (const char* name : {"text.txt", "binary.bin", "random.bin", "image.pgm", "image24.bmp"}) {
        const Bytes part = read_file(fixture(name));
        original.insert(original.end(), part.begin(), part.end());
    }
    const Bytes packed = read_file(fixture("container_layout0.trv"));
    ASSERT_EQ(packed[6], 0) << "layout 0";
    const Coded r = unpack(packed);
    EXPECT_EQ(r.status, TARVIK_OK);
    EXPECT_TRUE(r.out == original);
}

// The container through its own calls, with the references' reach chosen.
Coded pack_with_reach(const Bytes& data, int speed, int reach_log2) {
    BlockFormat format;
    format.settings = settings_for(speed, 0);
    format.block_log2 = small_log2;
    format.reach_log2 = reach_log2;
    Coded r{};
    const auto in = reader_of(data);
    const auto out = writer_into(r.out);
    r.status = compress_blocks(format, 2, in->reader, out->writer, nullptr, r.totals);
    return r;
}

// The end record's extra bytes: its references after the last literal.
size_t end_extra_bytes(const Bytes& packed) { return u32_at(records_of(packed).end, 16); }

// Repeats of 1 KiB and more within the reach cost a reference instead of their
// bytes, wherever they lie against the blocks: a tree archived twice (the second
// time in another order), a repeat across block boundaries, a long run of one
// pattern (a copy that overlaps itself), a repeat that ends the input (the end
// record's references); beyond the reach they are coded again. Each comes back.
TEST(Layout, DuplicatesBecomeReferences) {
    const Bytes tree = text_like(300000, 21);
    Bytes tree_twice = tree;
    for (size_t file = tree.size(); file > 0;) {  // the second copy: files of 6000 bytes in reverse order
        const size_t start = file >= 6000 ? file - 6000 : 0;
        tree_twice.insert(tree_twice.end(), tree.begin() + (long)start, tree.begin() + (long)file);
        file = start;
    }
    const Bytes part = text_like(90000, 22);
    Bytes across = part;  // 90000 bytes again right after: the copy spans blocks 1 and 2
    across.insert(across.end(), part.begin(), part.end());
    across.insert(across.end(), part.begin(), part.begin() + 5000);
    Bytes pattern = text_like(2000, 23);
    for (int i = 0; i < 30000; ++i) pattern.insert(pattern.end(), {'a', 'b', 'c', 'd', 'e', 'f', 'g'});
    Bytes ending = text_like(150000, 24);
    ending.insert(ending.end(), ending.begin() + 1000, ending.begin() + 41000);
    const Bytes far_part = text_like(40000, 25);
    Bytes far = far_part;
    const Bytes filler = text_like(2 << 20, 26);
    far.insert(far.end(), filler.begin(), filler.end());
    far.insert(far.end(), far_part.begin(), far_part.end());
    struct Case {
        const char* name;
        const Bytes* data;
        size_t first;       // bytes that are new; the rest repeats
        int reach_log2;
        bool end_refs;      // references after the last literal (the input ends in a repeat)
    };
    const Case cases[] = {
        {"a tree twice", &tree_twice, tree.size(), 27, true},
        {"across blocks", &across, part.size(), 27, true},
        {"one pattern", &pattern, 2007, 27, true},
        {"a repeat at the end", &ending, 150000, 27, true},
        {"beyond the reach", &far, far.size(), 20, false},
        {"within the reach", &far, far_part.size() + filler.size(), 22, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Coded whole = pack_with_reach(*c.data, 3, c.reach_log2);
        ASSERT_EQ(whole.status, TARVIK_OK);
        const Coded back = unpack(whole.out);
        EXPECT_EQ(back.status, TARVIK_OK);
        EXPECT_TRUE(back.out == *c.data);
        EXPECT_EQ(back.totals.plain_bytes, c.data->size());
        const Coded first = pack_with_reach(Bytes(c.data->begin(), c.data->begin() + (long)c.first), 3, c.reach_log2);
        const size_t extra = whole.out.size() - first.out.size();
        if (c.first == c.data->size()) continue;
        EXPECT_LE(extra, first.out.size() / 50 + 64) << "the repeats cost " << extra << " of " << first.out.size();
        EXPECT_EQ(end_extra_bytes(whole.out) > 1, c.end_refs);
    }
    const Coded far_beyond = pack_with_reach(far, 3, 20), far_within = pack_with_reach(far, 3, 22);
    EXPECT_GT(far_beyond.out.size(), far_within.out.size() + 2000) << "beyond the reach, the repeat is coded again";
}

}  // namespace
