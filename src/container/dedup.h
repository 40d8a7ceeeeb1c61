// dedup.h: long-range duplicates, replaced by references to their first occurrence
// before the input is cut into blocks.
//
// The encoder keeps the last 2^reach_log2 bytes of the input (the window) and an
// index of content-defined chunks in it. A run of input that repeats bytes still in
// the window, for at least dedup_min_match bytes, becomes a reference: copy `length`
// bytes from `distance` bytes back in the original. Everything else passes through
// as literals, which the blocks code. The references are kept beside the literals:
// each names the number of literals that come before it since the previous one
// (`literals_before`), so that restoring interleaves the two in order.
//
// Restoring keeps the same window of the restored output and copies from it; a
// reference that reaches beyond the window or before the start of the output is
// damage. The encoder's memory: its window of 2^reach_log2 bytes and 80 KiB more
// (for the input it holds back), mapped whole, its pages touched only as the input
// reaches them, so that it never moves; and its index (dedup_index_bytes), mapped
// the same way. The decoder's: the restored bytes within reach, kept as the pieces
// they were restored in (a block's literals are kept as they are, without a copy;
// copied bytes go into pieces of dedup_piece_bytes), at most 2^reach_log2 bytes and
// one piece or block more, and a 64 KiB copy buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <xxhash.h>

#include "io/byte_io.h"

constexpr uint32_t dedup_min_reach_log2 = 20;
constexpr uint32_t dedup_max_reach_log2 = 32;
constexpr uint32_t dedup_default_reach_log2 = 27;  // 128 MiB
constexpr uint32_t dedup_min_match = 512;          // shorter repeats are left to the models
constexpr uint64_t dedup_piece_bytes = (uint64_t)1 << 22;  // the decoder keeps copied bytes in pieces of 4 MiB

struct DedupRef {
    uint64_t literals_before;  // literals between the previous reference (or the start) and this one
    uint64_t distance;         // 1 .. 2^reach_log2: bytes back from the current end of the original
    uint64_t length;           // bytes to copy (>= dedup_min_match); may exceed distance (an overlapping copy)
};

struct DedupEncoder;
struct DedupDecoder;

// dedup_index_bytes: the encoder's index memory for a window of 2^reach_log2 bytes:
// exactly 2^(reach_log2 - 3) bytes (one 16-byte entry per 128 bytes of window), all
// allocated by create_dedup_encoder.
uint64_t dedup_index_bytes(uint32_t reach_log2);

// create_dedup_encoder: an encoder with an empty window; nullptr when its memory
// cannot be had, or reach_log2 is outside dedup_min_reach_log2 .. dedup_max_reach_log2.
// destroy_dedup_encoder releases it (nullptr allowed).
DedupEncoder* create_dedup_encoder(uint32_t reach_log2);
void destroy_dedup_encoder(DedupEncoder* encoder);

// dedup_feed: takes the next `size` bytes of the input; appends to `literals` the
// literals now decided and to `refs` the references now decided, in order. Bytes
// still undecided are held until the next call or dedup_finish: under 16 KiB of
// possible literals, and a match in progress, of any length (only counted: its bytes
// are in the window already). The literals and references, concatenated over the
// calls, are the same however the input is cut into calls. Throws std::bad_alloc
// when the vectors cannot grow; the encoder is then fit only for
// destroy_dedup_encoder.
void dedup_feed(DedupEncoder& encoder, const unsigned char* data, size_t size, std::vector<unsigned char>& literals,
                std::vector<DedupRef>& refs);

// dedup_finish: decides every byte held; the input has ended (nothing more is fed).
void dedup_finish(DedupEncoder& encoder, std::vector<unsigned char>& literals, std::vector<DedupRef>& refs);

// create_dedup_decoder / destroy_dedup_decoder: as for the encoder.
DedupDecoder* create_dedup_decoder(uint32_t reach_log2);
void destroy_dedup_decoder(DedupDecoder* decoder);

// dedup_literals: the next `size` literals, in order, as restored output: copied
// into the window, then written to `out` and added to `whole` (XXH3 of the restored
// output, may be null). Throws std::bad_alloc, having written nothing, when the
// window cannot hold them; so does dedup_keep, and dedup_copy, having written a part
// of the copy.
void dedup_literals(DedupDecoder& decoder, const unsigned char* data, size_t size, ByteWriter& out,
                    XXH3_state_t* whole);

// dedup_keep: as dedup_literals for all of `literals`, which the window takes over
// instead of copying (`literals` is left empty).
void dedup_keep(DedupDecoder& decoder, std::vector<unsigned char>& literals, ByteWriter& out, XXH3_state_t* whole);

// dedup_copy: a reference restored the same way, as if byte by byte (a length beyond
// the distance repeats the last `distance` bytes). Returns false, having written
// nothing, when it reaches beyond the window or before the start of the output
// (distance 0, beyond the bytes restored so far, or beyond 2^reach_log2), is shorter
// than dedup_min_match, or would take the restored count past 2^64 - 1. The length
// is not bounded otherwise: the caller bounds what it expects.
bool dedup_copy(DedupDecoder& decoder, uint64_t distance, uint64_t length, ByteWriter& out, XXH3_state_t* whole);
