// container.h: the block container, coded by several workers at once.
//
// Each block is coded as a stream of its own with fresh models, so blocks can be
// coded and restored in any order and on any number of threads; the file is the
// same whatever their number. The layout and its records: block_format.h.
//
// No call here throws: a store, a buffer or a thread that cannot be had is
// TARVIK_NO_MEMORY.
#pragma once

#include <cstdint>

#include "container/block_format.h"
#include "io/byte_io.h"
#include "tarvik.h"

// usable_workers: `requested` workers (0: every processor this process may use),
// fewer where their memory would exceed what the machine has available; at least 1.
int usable_workers(int requested, const BlockFormat& format);

// compress_blocks: the whole container, header first, from `in` to `out`.
tarvik_status compress_blocks(const BlockFormat& format, int workers, ByteReader& in, ByteWriter& out,
                              const tarvik_progress* progress, tarvik_totals& totals);

// decompress_blocks: restores the blocks that follow the header's first
// block_header_bytes (already read) from `in` to `out`, checking every length and
// checksum; a damaged block's bytes are never written. Ends after the end record:
// what follows it (another container, or damage) is the caller's.
// `blocks` counts the blocks restored before (a damaged block's number counts from
// it) and gains this container's.
tarvik_status decompress_blocks(const BlockFormat& format, int workers, ByteReader& in, ByteWriter& out,
                                const tarvik_progress* progress, tarvik_totals& totals, uint64_t& blocks);
