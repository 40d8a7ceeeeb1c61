// cm.h: the strongest setting's block coder (switch -x), a context-mixing model
// beyond the single-stream format. It codes one block of the container; the block
// records, checks and references around it are the container's (block_format.h).
//
// Every bit is predicted by mixing, in the logistic domain, the opinions of many
// models (order-0 to order-8 contexts with bit histories, words, sparse and record
// contexts, a long-range match), by a gated two-layer mixer and three secondary
// estimators after it, and coded by a 32-bit binary arithmetic coder. Everything is
// integer arithmetic on values every build computes alike, so every build (x87,
// software extended type, portable, aarch64) writes the same bytes.
//
// The code of a block: byte 0, the transforms applied before modelling (bit 0: x86
// relative calls and jumps made absolute; the other bits 0), then the arithmetic
// code of the block's bytes (their number is the container's). A block of 0 bytes
// is not coded. The model depends only on the block's bytes and the memory level.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

// The model's version, written in the container's header: a reader refuses a
// version it does not know.
constexpr int cm_version = 1;

// CmControl: what a coding run is told besides its bytes (every field may be null).
// Every 65,536 bytes, `report(context, bytes)` gets the bytes coded so far and
// `stop` is read; once it is set the run ends, returning cm_cancelled.
struct CmControl {
    const std::atomic<bool>* stop = nullptr;
    void (*report)(void* context, uint64_t bytes) = nullptr;
    void* context = nullptr;
};

enum CmResult { cm_ok = 0, cm_no_memory, cm_cancelled, cm_damaged };

// cm_memory: the most memory one block coder of `memory_level` (0..9) obtains: its
// context table, match index and the small tables (the block and its code are the
// caller's).
uint64_t cm_memory(int memory_level);

// cm_encode: appends the code of the `size` bytes at `block` (size >= 1) to `code`.
CmResult cm_encode(const unsigned char* block, size_t size, int memory_level, std::vector<unsigned char>& code,
                   const CmControl& control = CmControl());

// cm_decode: restores `size` bytes from the `code_size` bytes at `code` into
// `block` (emptied first). Code that runs out is read as zeros; cm_damaged when the
// transform byte is unknown. Whether the bytes are the original is the container's
// check to tell.
CmResult cm_decode(const unsigned char* code, size_t code_size, size_t size, int memory_level,
                   std::vector<unsigned char>& block, const CmControl& control = CmControl());
