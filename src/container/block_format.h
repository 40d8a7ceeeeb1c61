// block_format.h: the block container's layouts, and its records read and written
// one at a time.
//
// The input is cut into blocks of 2^block_log2 bytes (the last one shorter), and each
// block is coded with fresh models: as a single stream of its own, or in layout 2 by
// the strongest setting's coders. All numbers are little-endian. Three layouts, told
// apart by header byte 6; all are read, speed settings 0..3 write layout 1 and the
// strongest setting (-x) writes layout 2.
//
// Layout 0:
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
// Layout 1 cuts the input's literals into blocks, once long-range duplicates are
// taken out as references (dedup.h), binds every record to its place among the
// records before it, and lets a block start inside detected media:
//   header   01 42 SpeedMode MemoryLevel flags block_log2 01 reach_log2
//            reach_log2: references reach 2^reach_log2 bytes back (20 .. 32), 0: none
//   block    u32 L, literal bytes of the block: 1 .. 2^block_log2, and every block
//                but the last exactly 2^block_log2
//            u32 S, stored length and flag, as in layout 0
//            u64 check: XXH3-64 of the extra bytes, seeded with XXH3-64 of the L
//                literals, seeded with the check of the record before (the first
//                block: with XXH3-64 of the 8 header bytes), so that the checks form
//                a chain and a record checks only after the records it was written after
//            u32 E, extra bytes (at most max_extra_bytes)
//            E extra bytes: u8 prime (0, 1); with 1, 16 bytes of detection state
//                (u8 AudioSampleBits, u8 AudioChannels, u8 PixelBits, u8 0,
//                u32 image_width, u32 remaining, u8 x 4 audio history); then the
//                block's references, three LEB128 numbers each: the literals
//                before it since the previous reference of the block (or the block's
//                start), distance, length - dedup_min_match
//            S stored bytes
//   end      u32 0, u32 0, u64 check (as a block's, of no literals),
//            u32 E, E extra bytes (u8 0, then the references after the last literal),
//            u64 total original length, u64 XXH3-64 of the whole original
//
// Layout 2, the strongest setting: layout 1's records exactly (references, primes,
// chained checks, end record), and the blocks' stored bytes coded by its coders:
//   header   01 42 V MemoryLevel flags block_log2 02 reach_log2
//            V: the version of the mixing model (cm_version, cm/cm.h), 1 .. the
//                newest a reader knows; flags as above, UseHitCache 0 (the writer
//                sets both detections)
//   stored   a block stored as it is: its literals, as in layout 1. A coded block:
//                u8 coder, then its code:
//                1: the mixing model of version V at MemoryLevel (cm_encode's code)
//                2: the single stream of speed setting 0 at MemoryLevel with the
//                   header's detections and no HITCACHE, without its 8-byte header,
//                   primed with the block's prime, as layout 1 stores it
//            An unknown coder byte makes the block damaged. The writer codes every
//            block with coder 1, and a block that is primed or in which the
//            detection finds a WAV, BMP or PGM/PPM header also with coder 2, and
//            keeps the shorter (coder 1 when they tie).
//
// A reader of the single stream refuses every header (byte 1 is not 0x41). An
// intact container ends exactly after its end record, or is directly followed by
// another container (the two restore to the concatenation of their contents).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "container/dedup.h"
#include "io/byte_io.h"
#include "stream/stream.h"
#include "stream/stream_header.h"
#include "tarvik.h"

using Bytes = std::vector<unsigned char>;

constexpr unsigned char block_container_id = 0x42;
constexpr size_t block_header_bytes = 8;
constexpr uint32_t stored_flag = 0x80000000u;
constexpr uint32_t max_extra_bytes = 1u << 28;
// newest_layout: what speed settings 0..3 write; strongest_layout: what the
// strongest setting writes, the highest layout a reader knows.
constexpr int32_t newest_layout = 1;
constexpr int32_t strongest_layout = 2;

// The coder byte in front of a coded block of layout 2.
constexpr unsigned char coder_mixing = 1;
constexpr unsigned char coder_stream = 2;

// BlockFormat: a container's header. In layout 2 `settings` are those of its coder 2
// (speed setting 0's, with the header's detections) and `strongest` is the mixing
// model's version; otherwise `strongest` is 0.
struct BlockFormat {
    RunSettings settings;
    int32_t block_log2 = TARVIK_DEFAULT_BLOCK_LOG2;
    int32_t layout = newest_layout;
    int32_t reach_log2 = dedup_default_reach_log2;  // layouts 1 and 2; 0: no references
    int32_t strongest = 0;                          // layout 2: the mixing model's version
};

// strongest_format: the format the strongest setting writes at `memory_level`.
BlockFormat strongest_format(int memory_level);

// The 8-byte header of `format`, and the format of a header (false: refused).
void make_block_header(const BlockFormat& format, unsigned char header[block_header_bytes]);
bool parse_block_header(const unsigned char* bytes, size_t n, BlockFormat& format);

// A reference of a block: applies before the block's literal at `offset`.
struct BlockRef {
    uint32_t offset = 0;
    uint64_t distance = 0, length = 0;
};

// What a record says: a block's, or in layouts 1 and 2 the end's fixed part.
struct BlockRecord {
    uint32_t original = 0;       // literal bytes (the original bytes in layout 0)
    uint32_t stored_length = 0;  // bytes that follow the record (and its extra bytes)
    bool stored = false;         // the stored bytes are the literals themselves
    uint64_t checksum = 0;
    uint32_t extra_length = 0;   // layouts 1 and 2
};

// A record's extra bytes, read (layouts 1 and 2).
struct BlockExtra {
    bool primed = false;
    StreamPrime prime;
    std::vector<BlockRef> refs;
};

// What the end record says.
struct EndRecord {
    uint64_t total = 0;     // original bytes of the whole file
    uint64_t checksum = 0;  // XXH3-64 of them
};

enum class RecordKind {
    block,    // a block record within the format's bounds; its extra and stored bytes follow
    end,      // the end record: in layout 0 its zero, in layouts 1 and 2 its fixed part; the rest follows
    damaged,  // cut short, or a length out of bounds
};

// read_record: the next record of a container of `format` from `in`, adding the bytes
// it read to `consumed`. A damaged record leaves in `record.original` its original
// length as far as it was read (0 when cut inside that field), at most the block size.
RecordKind read_record(ByteReader& in, const BlockFormat& format, BlockRecord& record, uint64_t& consumed);

// parse_extra: the extra bytes of a record of `original` literals (0: the end
// record); false when they are not sound (a prime or reference out of bounds).
bool parse_extra(const Bytes& extra, uint32_t original, const BlockFormat& format, BlockExtra& parsed);

// make_extra: the extra bytes of a block: its prime (or none) and its references.
void make_extra(const StreamPrime* prime, const std::vector<BlockRef>& refs, Bytes& extra);

// record_check: a record's check (layouts 1 and 2), of its `size` literals at
// `literals` and its extra bytes, chained on `previous`, the check of the record before it (the
// first record's: first_check(format), the hash of the header).
uint64_t first_check(const BlockFormat& format);
uint64_t record_check(uint64_t previous, const unsigned char* literals, size_t size, const Bytes& extra);

// read_end_record: the end record's total and checksum, after its zero (layout 0) or
// its extra bytes (layouts 1 and 2); false when it is cut short. What follows is not looked at.
bool read_end_record(ByteReader& in, EndRecord& end, uint64_t& consumed);

// The records as written: write_block_record writes the extra length in layouts 1
// and 2; write_end_record writes their fixed part and extra bytes first.
void write_block_record(ByteWriter& out, const BlockFormat& format, const BlockRecord& record);
void write_end_record(ByteWriter& out, const BlockFormat& format, uint64_t check, const Bytes& extra,
                      const EndRecord& end);

// read_up_to: up to `n` bytes of `in` into `bytes` (emptied first); returns how many
// came. The buffer is reserved for `n` but filled a MiB at a time, so a short last
// block or a cut file touches no more memory than the bytes that came. Throws
// std::bad_alloc when the buffer cannot be had.
size_t read_up_to(ByteReader& in, Bytes& bytes, size_t n);
