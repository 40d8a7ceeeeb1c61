// The block container's framing: its headers and its records, byte by byte.
#include "container/block_format.h"

#include <xxhash.h>

#include "cm/cm.h"

// Shifting bytes out, low byte first, makes the layout independent of the host's byte order:
// 0x01020304 is stored as 04 03 02 01.
static void put_u32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}
static void put_u64(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = (unsigned char)(v >> (8 * i));
}
static uint32_t get_u32(const unsigned char* p) {
    uint32_t v = 0;
    // Starts at the highest index because the last byte is the most significant; each turn moves
    // what was read up by 8 bits.
    for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
static uint64_t get_u64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

// The block size and the reach keep BlockFormat's defaults.
BlockFormat strongest_format(int memory_level) {
    BlockFormat f;
    f.settings = settings_for(0, memory_level);  // both detections, no HITCACHE
    f.layout = strongest_layout;
    f.strongest = cm_version;
    return f;
}

void make_block_header(const BlockFormat& f, unsigned char h[block_header_bytes]) {
    const RunSettings& s = f.settings;
    h[0] = 0x01;
    h[1] = block_container_id;
    // In layout 2 this byte holds the model version, so SpeedMode is not written;
    // parse_block_header puts 0 back for it.
    h[2] = (unsigned char)(f.layout == strongest_layout ? f.strongest : s.SpeedMode);
    h[3] = (unsigned char)s.MemoryLevel;
    // Each setting must be 0 or 1 to stay in its own bit: both detections without the hit cache
    // give 1 | 2 | 0 = 3.
    h[4] = (unsigned char)(s.image_detection | s.audio_detection << 1 | s.UseHitCache << 2);
    h[5] = (unsigned char)f.block_log2;
    h[6] = (unsigned char)f.layout;
    // A layout 0 format may still hold the default reach, and parse_block_header refuses a layout
    // 0 header whose byte 7 is not 0.
    h[7] = (unsigned char)(f.layout == 0 ? 0 : f.reach_log2);
}

bool parse_block_header(const unsigned char* h, size_t n, BlockFormat& f) {
    // The length is tested first, so a short buffer is never indexed. `f` is written only after
    // the last test: a refused header leaves it as it was.
    if (n < block_header_bytes || h[0] != 0x01 || h[1] != block_container_id || h[3] > 9 || h[4] > 7)
        return false;
    if (h[5] < TARVIK_MIN_BLOCK_LOG2 || h[5] > TARVIK_MAX_BLOCK_LOG2 || h[6] > strongest_layout) return false;
    // Layout 2: byte 2 is the mixing model's version, and the HITCACHE is never on.
    const bool strongest = h[6] == strongest_layout;
    if (strongest ? h[2] < 1 || h[2] > cm_version || (h[4] & 4) != 0 : h[2] > 2) return false;
    // In layouts 1 and 2 a reach of 0 is also accepted and means that no references may occur.
    if (h[6] == 0 ? h[7] != 0 : h[7] != 0 && (h[7] < dedup_min_reach_log2 || h[7] > dedup_max_reach_log2))
        return false;
    RunSettings& s = f.settings;
    s = RunSettings();
    s.SpeedMode = strongest ? 0 : h[2];
    s.MemoryLevel = h[3];
    s.image_detection = h[4] & 1;
    s.audio_detection = h[4] >> 1 & 1;
    s.UseHitCache = h[4] >> 2 & 1;
    f.block_log2 = h[5];
    f.layout = h[6];
    f.reach_log2 = h[7];
    // make_block_header turns the parsed format back into the same 8 bytes, so first_check gives
    // reader and writer the same start of the chain.
    f.strongest = strongest ? h[2] : 0;
    return true;
}

RecordKind read_record(ByteReader& in, const BlockFormat& format, BlockRecord& record, uint64_t& consumed) {
    const uint32_t block_size = 1u << format.block_log2;
    const size_t fixed = format.layout == 0 ? 16 : 20;
    unsigned char bytes[20];
    record = BlockRecord();
    // Only the length is read at first, because layout 0's end record has no more fixed part than
    // these 4 bytes; what follows belongs to read_end_record.
    const size_t got = read_bytes(in, bytes, 4);
    consumed += got;
    if (got < 4) return RecordKind::damaged;
    record.original = get_u32(bytes);
    if (record.original == 0 && format.layout == 0) return RecordKind::end;
    const size_t rest = read_bytes(in, bytes + 4, fixed - 4);
    consumed += rest;
    const uint32_t stored_word = get_u32(bytes + 4);
    record.stored_length = stored_word & ~stored_flag;
    record.stored = (stored_word & stored_flag) != 0;
    record.checksum = get_u64(bytes + 8);
    record.extra_length = format.layout == 0 ? 0 : get_u32(bytes + 16);
    // The lengths are bounded here because decompress_blocks reserves buffers by them. A block
    // stored as it is must have equal lengths, as its stored bytes become the literals.
    bool sound = rest == fixed - 4 && record.original <= block_size && record.stored_length <= block_size &&
                 (!record.stored || record.stored_length == record.original) &&
                 record.extra_length <= max_extra_bytes;
    // Clamped after the test, so the record still counts as damaged but the damaged range reported
    // for it spans at most one block.
    if (record.original > block_size) record.original = block_size;
    // In layouts 1 and 2 zero literals mean the end only when the whole stored word, flag
    // included, is 0 as well.
    if (record.original == 0) return sound && stored_word == 0 ? RecordKind::end : RecordKind::damaged;
    return sound ? RecordKind::block : RecordKind::damaged;
}

// A LEB128 number at `p` (up to `end`); false when it runs past the end or past 64 bits.
static bool get_number(const unsigned char*& p, const unsigned char* end, uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
        if (p == end) return false;
        const unsigned char b = *p++;
        // The tenth byte has room for bit 63 alone, so a value above 1, or a further continuation
        // bit, would overflow.
        if (shift == 63 && b > 1) return false;
        v |= (uint64_t)(b & 0x7F) << shift;
        if ((b & 0x80) == 0) return true;
    }
    return false;
}

static void put_number(Bytes& out, uint64_t v) {
    while (v >= 0x80) {
        // The cast keeps the low 7 bits with the continuation bit set: 300 becomes AC 02, which
        // get_number reads as 44 + (2 << 7). Zero takes one byte.
        out.push_back((unsigned char)(v | 0x80));
        v >>= 7;
    }
    out.push_back((unsigned char)v);
}

bool parse_extra(const Bytes& extra, uint32_t original, const BlockFormat& format, BlockExtra& parsed) {
    parsed = BlockExtra();
    const unsigned char* p = extra.data();
    const unsigned char* end = p + extra.size();
    // Even a record without prime or references has its one prime byte. The end record (`original`
    // 0) starts no stream and so cannot be primed.
    if (p == end || *p > 1 || (*p == 1 && original == 0)) return false;
    parsed.primed = *p++ == 1;
    if (parsed.primed) {
        if (end - p < 16) return false;
        StreamPrime& prime = parsed.prime;
        prime.AudioSampleBits = p[0];
        prime.AudioChannels = p[1];
        prime.PixelBits = p[2];
        prime.image_width = (int32_t)get_u32(p + 4);
        prime.remaining = get_u32(p + 8);
        for (int i = 0; i < 4; ++i) prime.audio_history[i] = p[12 + i];
        const bool audio = (prime.AudioSampleBits == 8 || prime.AudioSampleBits == 16) &&
                           (prime.AudioChannels == 1 || prime.AudioChannels == 2);
        // The width is tested as unsigned, so a value that would turn negative in image_width is
        // refused too.
        const bool image = (prime.PixelBits == 8 || prime.PixelBits == 24) && get_u32(p + 4) <= 19999;
        if (p[3] != 0 || (prime.AudioSampleBits != 0 && !audio) || (prime.PixelBits != 0 && !image) ||
            (prime.AudioSampleBits == 0 && prime.AudioChannels != 0) || (!audio && !image))
            return false;
        // A prime may only name a kind of media whose detection the header turns on.
        if ((prime.AudioSampleBits != 0 && !format.settings.audio_detection) ||
            (prime.PixelBits != 0 && !format.settings.image_detection))
            return false;
        p += 16;
    }
    uint64_t offset = 0;
    while (p != end) {
        uint64_t before = 0, distance = 0, length = 0;
        if (!get_number(p, end, before) || !get_number(p, end, distance) || !get_number(p, end, length)) return false;
        // `offset` never exceeds `original`, so the subtraction cannot wrap, and the length test
        // keeps the addition below from overflowing. Whether a distance reaches before the start
        // of the output depends on the block's position, which refs_reach checks later.
        if (format.reach_log2 == 0 || before > original - offset || distance == 0 ||
            distance > (uint64_t)1 << format.reach_log2 || length > UINT64_MAX - dedup_min_match)
            return false;
        offset += before;
        // With 100 literals, gaps of 40 and 60 would put the second reference at 100, past the
        // last literal. The end record has no literals, so its references all sit at 0.
        if (offset == original && original != 0) return false;  // such a reference belongs to the next record
        parsed.refs.push_back({(uint32_t)offset, distance, length + dedup_min_match});
    }
    return true;
}

void make_extra(const StreamPrime* prime, const std::vector<BlockRef>& refs, Bytes& extra) {
    extra.clear();
    extra.push_back(prime != nullptr ? 1 : 0);
    if (prime != nullptr) {
        // Zeroed because p[3] is not set below and parse_extra demands 0 there.
        unsigned char p[16] = {};
        p[0] = (unsigned char)prime->AudioSampleBits;
        p[1] = (unsigned char)prime->AudioChannels;
        p[2] = (unsigned char)prime->PixelBits;
        put_u32(p + 4, (uint32_t)prime->image_width);
        put_u32(p + 8, prime->remaining);
        for (int i = 0; i < 4; ++i) p[12 + i] = (unsigned char)prime->audio_history[i];
        extra.insert(extra.end(), p, p + 16);
    }
    // References must come in ascending offset and be at least dedup_min_match long, or the
    // unsigned differences wrap. Offsets 40, 40, 100 are written as gaps 40, 0, 60.
    uint32_t offset = 0;
    for (const BlockRef& r : refs) {
        put_number(extra, r.offset - offset);
        put_number(extra, r.distance);
        put_number(extra, r.length - dedup_min_match);
        offset = r.offset;
    }
}

uint64_t first_check(const BlockFormat& format) {
    unsigned char header[block_header_bytes];
    make_block_header(format, header);
    return XXH3_64bits(header, sizeof header);
}

uint64_t record_check(uint64_t previous, const unsigned char* literals, size_t size, const Bytes& extra) {
    // The literals' hash, seeded with the previous check, seeds the hash of the extra bytes, so a
    // changed reference or prime shows even when the literals are right. The end record passes
    // null and size 0.
    return XXH3_64bits_withSeed(extra.data(), extra.size(), XXH3_64bits_withSeed(literals, size, previous));
}

bool read_end_record(ByteReader& in, EndRecord& end, uint64_t& consumed) {
    unsigned char bytes[16];
    const size_t got = read_bytes(in, bytes, sizeof bytes);
    consumed += got;
    end.total = get_u64(bytes);
    end.checksum = get_u64(bytes + 8);
    return got == sizeof bytes;
}

void write_block_record(ByteWriter& out, const BlockFormat& format, const BlockRecord& record) {
    unsigned char bytes[20];
    put_u32(bytes, record.original);
    put_u32(bytes + 4, record.stored_length | (record.stored ? stored_flag : 0));
    put_u64(bytes + 8, record.checksum);
    put_u32(bytes + 16, record.extra_length);
    // The extra length is always put in the buffer, but layout 0 writes only the first 16 bytes.
    write_bytes(out, bytes, format.layout == 0 ? 16 : 20);
}

void write_end_record(ByteWriter& out, const BlockFormat& format, uint64_t check, const Bytes& extra,
                      const EndRecord& end) {
    // The zeros serve as the original length and the stored word, by which read_record knows the
    // end.
    unsigned char bytes[20] = {};
    if (format.layout == 0) {
        write_bytes(out, bytes, 4);
    } else {
        put_u64(bytes + 8, check);
        put_u32(bytes + 16, (uint32_t)extra.size());
        write_bytes(out, bytes, 20);
        write_bytes(out, extra.data(), extra.size());
    }
    // The buffer is reused, so the fixed part has to be written before this. The whole end record
    // takes 20 bytes in layout 0, otherwise 36 plus the extra bytes, as compress_blocks counts it.
    put_u64(bytes, end.total);
    put_u64(bytes + 8, end.checksum);
    write_bytes(out, bytes, 16);
}

size_t read_up_to(ByteReader& in, Bytes& bytes, size_t n) {
    const size_t step = (size_t)1 << 20;
    bytes.clear();
    bytes.reserve(n);
    while (bytes.size() < n) {
        // For `n` of 2.5 MiB the reads ask for 1, 1 and 0.5 MiB; the reserve above keeps the
        // resizes from moving the buffer.
        const size_t old = bytes.size(), want = n - old < step ? n - old : step;
        bytes.resize(old + want);
        const size_t got = read_bytes(in, bytes.data() + old, want);
        // Trimmed to what came, so the size is the count returned; a short read ends the loop.
        bytes.resize(old + got);
        if (got < want) break;
    }
    return bytes.size();
}
