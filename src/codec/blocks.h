// blocks.h: the block container, coded by several workers at once.
//
// The input is cut into blocks of 2^block_log2 bytes (the last one shorter), and each
// block is coded as a stream of its own with fresh models, so blocks can be coded and
// restored in any order and on any number of threads; the file is the same whatever
// their number. All numbers are little-endian.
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

#include <cstdint>

#include "codec/container.h"
#include "tarvik.h"

constexpr unsigned char block_container_id = 0x42;

struct BlockFormat {
    RunSettings settings;
    int32_t block_log2 = TARVIK_DEFAULT_BLOCK_LOG2;
};

// The 8-byte header of `format`, and the format of a header (false: refused).
void make_block_header(const BlockFormat& format, unsigned char header[8]);
bool parse_block_header(const unsigned char* bytes, size_t n, BlockFormat& format);

// processors: the processors this process may use (at least 1).
int processors();

// usable_workers: `requested` workers (0: every processor this process may use),
// fewer where their memory would exceed what the machine has available; at least 1.
int usable_workers(int requested, const BlockFormat& format);

// compress_blocks: the whole container, header first, from `in` to `out`.
tarvik_status compress_blocks(const BlockFormat& format, int workers, ByteReader& in, ByteWriter& out,
                              const tarvik_progress* progress, tarvik_totals& totals);

// decompress_blocks: restores the blocks that follow the header (already read) from
// `in` to `out`, checking every length and checksum.
tarvik_status decompress_blocks(const BlockFormat& format, int workers, ByteReader& in, ByteWriter& out,
                                const tarvik_progress* progress, tarvik_totals& totals);
