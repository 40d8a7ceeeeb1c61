// The container's layout 2, the strongest setting: its header, the coder byte in
// front of each coded block, media coded by the stream of speed setting 0 as layout 1
// codes it, and the files it makes restoring as every container does.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "analysis/media_files.h"
#include "cm/cm.h"
#include "container/block_format.h"
#include "container/container.h"
#include "container/coded.h"

namespace {

constexpr int small_log2 = 16;

// `data` in a container of `format` (blocks of 2^16 bytes) by `workers` workers.
Coded pack_format(const Bytes& data, BlockFormat format, int workers = 2) {
    format.block_log2 = small_log2;
    Coded r{};
    const auto in = reader_of(data);
    const auto out = writer_into(r.out);
    r.status = compress_blocks(format, workers, in->reader, out->writer, nullptr, r.totals);
    return r;
}

Coded pack_strongest(const Bytes& data, int workers = 2) { return pack_format(data, strongest_format(0), workers); }

// A block record of layouts 1 and 2 as it stands in a file: where it starts, its
// extra bytes and its stored bytes.
struct Record {
    size_t at = 0;
    bool stored = false;
    Bytes extra, stored_bytes;
};

std::vector<Record> records_of(const Bytes& packed) {
    std::vector<Record> records;
    size_t at = block_header_bytes;
    while (u32_at(packed, at) != 0) {
        Record r;
        r.at = at;
        r.stored = (u32_at(packed, at + 4) & stored_flag) != 0;
        const size_t extra = u32_at(packed, at + 16), stored = u32_at(packed, at + 4) & ~stored_flag;
        r.extra.assign(packed.begin() + (long)(at + 20), packed.begin() + (long)(at + 20 + extra));
        r.stored_bytes.assign(packed.begin() + (long)(at + 20 + extra), packed.begin() + (long)(at + 20 + extra + stored));
        records.push_back(r);
        at += 20 + extra + stored;
    }
    return records;
}

// Byte 2 of the header is the mixing model's version, byte 4 the detections, and the
// HITCACHE is never on; layout 2 is the last a reader knows.
TEST(Strongest, HeaderWrittenAndRead) {
    unsigned char header[block_header_bytes];
    BlockFormat written = strongest_format(5);
    written.block_log2 = 20;
    make_block_header(written, header);
    const unsigned char expected[] = {0x01, 0x42, (unsigned char)cm_version, 5, 0x03, 20, 2, 27};
    EXPECT_EQ(std::memcmp(header, expected, sizeof expected), 0);
    BlockFormat read;
    ASSERT_TRUE(parse_block_header(header, sizeof header, read));
    EXPECT_EQ(read.layout, 2);
    EXPECT_EQ(read.strongest, cm_version);
    EXPECT_EQ(read.settings.SpeedMode, 0);
    EXPECT_EQ(read.settings.MemoryLevel, 5);
    EXPECT_EQ(read.settings.UseHitCache, 0);
    EXPECT_EQ(read.block_log2, 20);
    EXPECT_EQ(read.reach_log2, 27);
    EXPECT_EQ(first_check(read), first_check(written));

    struct Case {
        const char* name;
        int at;
        unsigned char value;
        bool accepted;
    };
    const Case cases[] = {
        {"version 0", 2, 0, false},
        {"a version not known yet", 2, (unsigned char)(cm_version + 1), false},
        {"the HITCACHE", 4, 0x07, false},
        {"the HITCACHE alone", 4, 0x04, false},
        {"no detection", 4, 0x00, true},
        {"image detection alone", 4, 0x01, true},
        {"layout 3", 6, 3, false},
        {"no references", 7, 0, true},
        {"a reach too long", 7, 33, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char changed[block_header_bytes];
        std::memcpy(changed, header, sizeof changed);
        changed[c.at] = c.value;
        BlockFormat f;
        EXPECT_EQ(parse_block_header(changed, sizeof changed, f), c.accepted);
    }
    // Layout 1 keeps its speed modes in byte 2.
    unsigned char layout1[block_header_bytes];
    std::memcpy(layout1, header, sizeof layout1);
    layout1[6] = 1;
    layout1[2] = 3;
    BlockFormat f;
    EXPECT_FALSE(parse_block_header(layout1, sizeof layout1, f)) << "speed mode 3";
    layout1[2] = 2;
    ASSERT_TRUE(parse_block_header(layout1, sizeof layout1, f));
    EXPECT_EQ(f.strongest, 0);
}

// Text, random bytes, media, repeats and the empty input restore; every stored
// length stays within the block, so the file stays within the library's bound.
TEST(Strongest, RoundTrips) {
    Bytes repeats = text_like(90000, 41);
    repeats.insert(repeats.end(), repeats.begin(), repeats.begin() + 80000);
    Bytes mixed = text_like(50000, 42);
    const Bytes wav = read_file(fixture("audio16s.wav")), bmp = read_file(fixture("image24.bmp"));
    mixed.insert(mixed.end(), wav.begin(), wav.end());
    mixed.insert(mixed.end(), bmp.begin(), bmp.end());
    const Bytes random = random_bytes(150000, 43);
    mixed.insert(mixed.end(), random.begin(), random.end());
    struct Case {
        const char* name;
        Bytes data;
    };
    std::vector<Case> cases = {
        {"empty", {}},
        {"one byte", {'x'}},
        {"text", text_like(200000, 44)},
        {"random", random_bytes(70000, 45)},
        {"repeats", repeats},
        {"text, media and random bytes", mixed},
    };
    for (const char* name : {"text.txt", "binary.bin", "random.bin", "image.pgm", "image24.bmp", "audio8m.wav",
                             "audio16s.wav", "early_end_mono.wav", "early_end_stereo.wav"})
        cases.push_back({name, read_file(fixture(name))});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Coded packed = pack_strongest(c.data);
        ASSERT_EQ(packed.status, TARVIK_OK);
        EXPECT_EQ(packed.out[6], 2) << "layout 2";
        EXPECT_EQ(packed.totals.plain_bytes, c.data.size());
        EXPECT_EQ(packed.totals.packed_bytes, packed.out.size());
        EXPECT_LE(packed.out.size(), tarvik_compress_bound(c.data.size()));
        for (const Record& r : records_of(packed.out)) EXPECT_LE(r.stored_bytes.size(), (size_t)1 << small_log2);
        const Coded back = unpack(packed.out, 2);
        EXPECT_EQ(back.status, TARVIK_OK);
        EXPECT_TRUE(back.out == c.data);
    }
}

// The file is the same whatever the number of workers.
TEST(Strongest, WorkersDoNotChangeTheFile) {
    Bytes data = text_like(150000, 46);
    const Bytes wav = make_wav(16, 2, 40000);
    data.insert(data.end(), wav.begin(), wav.end());
    const Coded one = pack_strongest(data, 1);
    ASSERT_EQ(one.status, TARVIK_OK);
    for (const int workers : {2, 3, 8}) {
        SCOPED_TRACE(workers);
        const Coded many = pack_strongest(data, workers);
        EXPECT_EQ(many.status, TARVIK_OK);
        EXPECT_TRUE(many.out == one.out);
    }
}

// A WAV's blocks, the first with its header and the others primed, are coded by the
// stream of speed setting 0: behind coder byte 2 stands layout 1's code of the same
// block, with the same prime. Every block of coder 2 is such a block.
TEST(Strongest, MediaTakesTheStreamOfSpeedSetting0) {
    const Bytes wav = make_wav(16, 2, 50000);
    const Coded strongest = pack_strongest(wav);
    BlockFormat speed0;
    speed0.settings = settings_for(0, 0);
    const Coded layout1 = pack_format(wav, speed0);
    ASSERT_EQ(strongest.status, TARVIK_OK);
    ASSERT_EQ(layout1.status, TARVIK_OK);
    const std::vector<Record> x = records_of(strongest.out), s0 = records_of(layout1.out);
    ASSERT_EQ(x.size(), s0.size());
    ASSERT_GE(x.size(), 3u);
    for (size_t n = 0; n < x.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_TRUE(x[n].extra == s0[n].extra) << "the same references and prime";
        EXPECT_EQ(x[n].extra[0], n == 0 ? 0 : 1) << "primed after the first";
        ASSERT_FALSE(x[n].stored);
        ASSERT_FALSE(x[n].stored_bytes.empty());
        EXPECT_EQ(x[n].stored_bytes[0], coder_stream);
        if (x[n].stored_bytes[0] != coder_stream) continue;
        EXPECT_TRUE(Bytes(x[n].stored_bytes.begin() + 1, x[n].stored_bytes.end()) == s0[n].stored_bytes);
    }
    EXPECT_TRUE(unpack(strongest.out, 2).out == wav);
}

// Past its first 128 KiB a media block's stream gives up once it is well behind the
// mixing model; a stream that leads is never stopped.
TEST(Strongest, TheStreamGivesUpOnlyWhenBehind) {
    BlockFormat format = strongest_format(0);
    format.block_log2 = 20;
    const auto coders_of = [&](const Bytes& data) {
        Coded packed{};
        const auto in = reader_of(data);
        const auto out = writer_into(packed.out);
        EXPECT_EQ(compress_blocks(format, 1, in->reader, out->writer, nullptr, packed.totals), TARVIK_OK);
        EXPECT_TRUE(unpack(packed.out, 1).out == data);
        std::vector<int> coders;
        for (const Record& r : records_of(packed.out)) coders.push_back(r.stored ? 0 : r.stored_bytes[0]);
        return coders;
    };
    const Bytes tone = make_wav(16, 2, 100000);  // the audio model's own ground
    EXPECT_EQ(coders_of(tone), std::vector<int>{coder_stream});
    Bytes talk = make_wav(16, 2, 100000);  // a WAV header over text: the mixing model's
    const Bytes text = text_like(talk.size() - 44, 5);
    std::copy(text.begin(), text.end(), talk.begin() + 44);
    EXPECT_EQ(coders_of(talk), std::vector<int>{coder_mixing});
}

// A coded block whose coder byte is not one a reader knows, or names the other
// coder, is damaged: nothing of it is written, the blocks before it are.
TEST(Strongest, UnknownCoderByteIsDamage) {
    Bytes data = text_like(65536, 47);
    const Bytes bmp = make_bmp(24, 200, 200);
    data.insert(data.end(), bmp.begin(), bmp.end());
    const Coded packed = pack_strongest(data);
    ASSERT_EQ(packed.status, TARVIK_OK);
    const std::vector<Record> records = records_of(packed.out);
    size_t block = 0;
    while (block < records.size() && records[block].stored) ++block;
    ASSERT_LT(block, records.size()) << "a coded block";
    const Record& r = records[block];
    const size_t coder_at = r.at + 20 + r.extra.size();
    const unsigned char other = r.stored_bytes[0] == coder_mixing ? coder_stream : coder_mixing;
    for (const unsigned char coder : {(unsigned char)0, (unsigned char)3, (unsigned char)255, other}) {
        SCOPED_TRACE((int)coder);
        Bytes changed = packed.out;
        changed[coder_at] = coder;
        const Coded back = unpack(changed, 2);
        EXPECT_EQ(back.status, TARVIK_DAMAGED);
        EXPECT_EQ(back.totals.damaged_block, block);
        EXPECT_EQ(back.out.size(), block << small_log2);
    }
    // A coded block of no stored bytes at all.
    Bytes empty_code = packed.out;
    const size_t stored_length_at = r.at + 4;
    std::memset(&empty_code[stored_length_at], 0, 4);
    empty_code.erase(empty_code.begin() + (long)coder_at, empty_code.begin() + (long)(coder_at + r.stored_bytes.size()));
    EXPECT_EQ(unpack(empty_code, 2).status, TARVIK_DAMAGED);
}

// A container of the strongest setting and one of speed setting 3 one after the
// other restore to the two inputs one after the other.
TEST(Strongest, ConcatenatedWithLayout1) {
    const Bytes a = text_like(100000, 48), b = text_like(80000, 49);
    const Coded pa = pack_strongest(a), pb = pack(b, 3, 2, small_log2);
    ASSERT_EQ(pa.status, TARVIK_OK);
    ASSERT_EQ(pb.status, TARVIK_OK);
    Bytes both = pa.out;
    both.insert(both.end(), pb.out.begin(), pb.out.end());
    Bytes expected = a;
    expected.insert(expected.end(), b.begin(), b.end());
    const Coded back = unpack(both, 2);
    EXPECT_EQ(back.status, TARVIK_OK);
    EXPECT_TRUE(back.out == expected);
    both.insert(both.end(), pa.out.begin(), pa.out.end());
    expected.insert(expected.end(), a.begin(), a.end());
    EXPECT_TRUE(unpack(both, 2).out == expected) << "and the strongest again after it";
}

// A worker runs one coder at a time: its memory is the larger of the two, not both.
TEST(Strongest, WorkerMemoryIsTheLargerCoder) {
    for (int memory = 0; memory <= 9; ++memory) {
        SCOPED_TRACE(memory);
        const BlockFormat strongest = strongest_format(memory);
        BlockFormat speed0;
        speed0.settings = settings_for(0, memory);
        const uint64_t stream = stream_memory(speed0.settings), mixing = cm_memory(memory);
        EXPECT_EQ(worker_memory(strongest) - worker_memory(speed0), mixing > stream ? mixing - stream : 0);
    }
}

}  // namespace
