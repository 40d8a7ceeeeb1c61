// container.h: the block container, coded by several workers at once.
//
// Each block is coded with fresh models (a stream of its own, or in layout 2 the
// strongest setting's coders), so blocks can be coded and restored in any order and
// on any number of threads; the file is the same whatever their number. The layouts
// and their records: block_format.h.
//
// No call here throws: a store, a buffer or a thread that cannot be had is
// TARVIK_NO_MEMORY.
#pragma once

#include <atomic>
#include <cstdint>

#include "container/block_format.h"
#include "io/byte_io.h"
#include "tarvik.h"

// worker_memory: the most memory one worker of `format` obtains: its stream (in
// layout 2 the larger of the mixing model and the stream of coder 2, which it runs
// one at a time), two blocks in flight each with its input, its output and the
// memory sink the output grows in (six blocks), their reader and writer, and its
// thread's stack and heap arena (address space, which counts under RLIMIT_AS).
// container_memory: that for `workers` workers, and the calling thread's: the
// references' window and index with the input it holds back, a block of literals,
// the input chunk and the detection it follows.
uint64_t worker_memory(const BlockFormat& format);
uint64_t container_memory(const BlockFormat& format, int workers);

// usable_workers: `requested` workers (0: every processor this process may use),
// fewer where their worker_memory would exceed what the process can obtain; at
// least 1.
int usable_workers(int requested, const BlockFormat& format);

// RunControl: what a run of the library's newer calls adds. `stop` (may be null):
// once set, every worker's stream (or mixing model) stops at its next report, no
// block is begun, and the run returns TARVIK_CANCELLED with the output as written so
// far. With worker_reports, the workers' coders report too: every 65,536 symbols the run's
// aggregate (the original bytes of the blocks finished plus those coded so far in
// the blocks under way, never less than the last report) goes to `progress` from
// the worker's thread. The reports of the calling thread and of the workers are
// serialised: `progress` is never called twice at once.
struct RunControl {
    const std::atomic<bool>* stop = nullptr;
    bool worker_reports = false;
};

// compress_blocks: the whole container, header first, from `in` to `out`. `progress`
// is called at the start and after each block (and with `control`, as it says).
tarvik_status compress_blocks(const BlockFormat& format, int workers, ByteReader& in, ByteWriter& out,
                              const tarvik_progress* progress, tarvik_totals& totals,
                              const RunControl* control = nullptr);

// decompress_blocks: restores the blocks that follow the header's first
// block_header_bytes (already read) from `in` to `out`, checking every length and
// checksum; a damaged block's bytes are never written. Ends after the end record:
// what follows it (another container, or damage) is the caller's.
// `blocks` counts the blocks restored before (a damaged block's number counts from
// it) and gains this container's.
tarvik_status decompress_blocks(const BlockFormat& format, int workers, ByteReader& in, ByteWriter& out,
                                const tarvik_progress* progress, tarvik_totals& totals, uint64_t& blocks,
                                const RunControl* control = nullptr);

// ContainerListing: what list_containers read of a container and those directly
// following it.
struct ContainerListing {
    BlockFormat format;          // the first container's
    int containers = 0;          // containers whose header was read
    uint64_t blocks = 0;         // block records read whole
    uint64_t stored_blocks = 0;  // of them, kept as they were
    uint64_t plain = 0;          // the totals of the end records read
    bool ended = false;          // the last container's end record was read
    uint64_t packed = 0;         // bytes read, headers included
};

// list_containers: walks the records of the container whose header (its
// block_header_bytes, already read) says `format`, with read_record and
// read_end_record as the decoder reads them, skipping the extra and stored bytes
// (read and dropped, never kept), then those of each container that directly
// follows it. TARVIK_OK when the input ends right after an end record;
// TARVIK_DAMAGED when a record is cut short or out of bounds, a block shorter than
// the block size is not the last, or anything but a container follows an end
// record; TARVIK_READ_ERROR. The checks are not verified: that takes restoring.
tarvik_status list_containers(const BlockFormat& format, ByteReader& in, ContainerListing& listing);
