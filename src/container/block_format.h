// block_format.h: the block container's layout, and its records read and written
// one at a time.
//
// The input is cut into blocks of 2^block_log2 bytes (the last one shorter), and each
// block is coded as a single stream of its own with fresh models. All numbers are
// little-endian.
//
//   header   01 42 SpeedMode MemoryLevel flags block_log2 00 00
//            flags: bit 0 image_detection, bit 1 audio_detection, bit 2 UseHitCache
//   block    u32 original length (1 .. 2^block_log2)
//            u32 stored length; bit 31 set: the block is stored as it is (its coded
//                form would not be shorter), and the length is the original length
//            u64 XXH3-64 of the block's original bytes
//            the stored bytes: the block's code stream (a single stream of the same
//                settings without its 8-byte header), or the original bytes
//   end      u32 0, u64 total original length, u64 XXH3-64 of the whole original
//
// A reader of the single stream refuses the header (byte 1 is not 0x41). An intact
// file ends exactly after the end record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/byte_io.h"
#include "stream/stream_header.h"
#include "tarvik.h"

using Bytes = std::vector<unsigned char>;

constexpr unsigned char block_container_id = 0x42;
constexpr size_t block_header_bytes = 8;
constexpr size_t block_record_bytes = 16;  // u32 original, u32 stored, u64 checksum
constexpr size_t end_record_bytes = 20;    // u32 0, u64 total, u64 checksum
constexpr uint32_t stored_flag = 0x80000000u;

struct BlockFormat {
    RunSettings settings;
    int32_t block_log2 = TARVIK_DEFAULT_BLOCK_LOG2;
};

// The 8-byte header of `format`, and the format of a header (false: refused).
void make_block_header(const BlockFormat& format, unsigned char header[block_header_bytes]);
bool parse_block_header(const unsigned char* bytes, size_t n, BlockFormat& format);

// What a block's record says.
struct BlockRecord {
    uint32_t original = 0;       // original length
    uint32_t stored_length = 0;  // bytes that follow the record
    bool stored = false;         // the stored bytes are the original ones
    uint64_t checksum = 0;       // XXH3-64 of the original bytes
};

// What the end record says.
struct EndRecord {
    uint64_t total = 0;     // original bytes of the whole file
    uint64_t checksum = 0;  // XXH3-64 of them
};

enum class RecordKind {
    block,    // a block record within the format's bounds; its stored bytes follow
    end,      // the end record's zero; the rest of the end record follows
    damaged,  // cut short, or a length out of bounds
};

// read_record: the next record of a container of `format` from `in`, adding the bytes
// it read to `consumed`. A damaged record leaves in `record.original` its original
// length as far as it was read (0 when cut inside that field), at most the block size.
RecordKind read_record(ByteReader& in, const BlockFormat& format, BlockRecord& record, uint64_t& consumed);

// read_end_record: the end record's total and checksum, after its zero; false when it
// is cut short. What follows is not looked at.
bool read_end_record(ByteReader& in, EndRecord& end, uint64_t& consumed);

// The records as written.
void write_block_record(ByteWriter& out, const BlockRecord& record);
void write_end_record(ByteWriter& out, const EndRecord& end);

// read_up_to: up to `n` bytes of `in` into `bytes` (emptied first); returns how many
// came. The buffer is reserved for `n` but filled a MiB at a time, so a short last
// block or a cut file touches no more memory than the bytes that came. Throws
// std::bad_alloc when the buffer cannot be had.
size_t read_up_to(ByteReader& in, Bytes& bytes, size_t n);
