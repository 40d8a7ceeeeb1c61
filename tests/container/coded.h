// The container through the library, for its tests: a file packed or restored in
// memory, with the status and totals of the call, and the little-endian fields of
// a packed file.
#pragma once

#include "fresh_stream.h"
#include "tarvik.h"

struct Coded {
    tarvik_status status;
    Bytes out;
    tarvik_totals totals;
};

// pack: `data` in the container of speed setting `speed` at memory level 0, blocks of
// 2^block_log2 bytes, with `workers` workers; unpack: restored with `workers`.
inline Coded pack(const Bytes& data, int speed, int workers, int block_log2) {
    MemorySource source = memory_source(data.data(), data.size());
    Coded r{};
    r.status = tarvik_compress_blocks(speed, 0, block_log2, workers, source_of(source), append_to(r.out), nullptr,
                                      &r.totals);
    return r;
}

inline Coded unpack(const Bytes& packed, int workers) {
    MemorySource source = memory_source(packed.data(), packed.size());
    Coded r{};
    r.status = tarvik_decompress_workers(workers, source_of(source), append_to(r.out), nullptr, &r.totals);
    return r;
}

inline uint32_t u32_at(const Bytes& b, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | b[at + (size_t)i];
    return v;
}
