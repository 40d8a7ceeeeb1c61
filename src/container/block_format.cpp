// The block container's framing: its header and its records, byte by byte.
#include "container/block_format.h"

static void put_u32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}
static void put_u64(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = (unsigned char)(v >> (8 * i));
}
static uint32_t get_u32(const unsigned char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
static uint64_t get_u64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

void make_block_header(const BlockFormat& f, unsigned char h[block_header_bytes]) {
    const RunSettings& s = f.settings;
    h[0] = 0x01;
    h[1] = block_container_id;
    h[2] = (unsigned char)s.SpeedMode;
    h[3] = (unsigned char)s.MemoryLevel;
    h[4] = (unsigned char)(s.image_detection | s.audio_detection << 1 | s.UseHitCache << 2);
    h[5] = (unsigned char)f.block_log2;
    h[6] = h[7] = 0;
}

bool parse_block_header(const unsigned char* h, size_t n, BlockFormat& f) {
    if (n < block_header_bytes || h[0] != 0x01 || h[1] != block_container_id || h[2] > 2 || h[3] > 9 || h[4] > 7)
        return false;
    if (h[5] < TARVIK_MIN_BLOCK_LOG2 || h[5] > TARVIK_MAX_BLOCK_LOG2 || h[6] != 0 || h[7] != 0) return false;
    RunSettings& s = f.settings;
    s = RunSettings();
    s.SpeedMode = h[2];
    s.MemoryLevel = h[3];
    s.image_detection = h[4] & 1;
    s.audio_detection = h[4] >> 1 & 1;
    s.UseHitCache = h[4] >> 2 & 1;
    f.block_log2 = h[5];
    return true;
}

RecordKind read_record(ByteReader& in, const BlockFormat& format, BlockRecord& record, uint64_t& consumed) {
    const uint32_t block_size = 1u << format.block_log2;
    unsigned char bytes[block_record_bytes];
    record = BlockRecord();
    const size_t got = read_bytes(in, bytes, 4);
    consumed += got;
    if (got < 4) return RecordKind::damaged;
    record.original = get_u32(bytes);
    if (record.original == 0) return RecordKind::end;
    const size_t rest = read_bytes(in, bytes + 4, block_record_bytes - 4);
    consumed += rest;
    const uint32_t stored_word = get_u32(bytes + 4);
    record.stored_length = stored_word & ~stored_flag;
    record.stored = (stored_word & stored_flag) != 0;
    record.checksum = get_u64(bytes + 8);
    const bool sound = rest == block_record_bytes - 4 && record.original <= block_size &&
                       record.stored_length <= block_size &&
                       (!record.stored || record.stored_length == record.original);
    if (record.original > block_size) record.original = block_size;
    return sound ? RecordKind::block : RecordKind::damaged;
}

bool read_end_record(ByteReader& in, EndRecord& end, uint64_t& consumed) {
    unsigned char bytes[end_record_bytes - 4];
    const size_t got = read_bytes(in, bytes, sizeof bytes);
    consumed += got;
    end.total = get_u64(bytes);
    end.checksum = get_u64(bytes + 8);
    return got == sizeof bytes;
}

void write_block_record(ByteWriter& out, const BlockRecord& record) {
    unsigned char bytes[block_record_bytes];
    put_u32(bytes, record.original);
    put_u32(bytes + 4, record.stored_length | (record.stored ? stored_flag : 0));
    put_u64(bytes + 8, record.checksum);
    write_bytes(out, bytes, sizeof bytes);
}

void write_end_record(ByteWriter& out, const EndRecord& end) {
    unsigned char bytes[end_record_bytes];
    put_u32(bytes, 0);
    put_u64(bytes + 4, end.total);
    put_u64(bytes + 12, end.checksum);
    write_bytes(out, bytes, sizeof bytes);
}

size_t read_up_to(ByteReader& in, Bytes& bytes, size_t n) {
    const size_t step = (size_t)1 << 20;
    bytes.clear();
    bytes.reserve(n);
    while (bytes.size() < n) {
        const size_t old = bytes.size(), want = n - old < step ? n - old : step;
        bytes.resize(old + want);
        const size_t got = read_bytes(in, bytes.data() + old, want);
        bytes.resize(old + got);
        if (got < want) break;
    }
    return bytes.size();
}
