// memory_io.h: memory as a source and as a sink of the library's stream calls.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "tarvik.h"

// A growing block from malloc(), up to `limit` bytes (a write beyond it fails).
struct MemorySink {
    unsigned char* data = nullptr;
    size_t size = 0, capacity = 0;
    size_t limit = SIZE_MAX;
};

inline int write_memory(void* context, const unsigned char* data, size_t size) {
    MemorySink& m = *static_cast<MemorySink*>(context);
    if (size > m.limit - m.size) return 1;
    if (size > m.capacity - m.size) {
        size_t capacity = m.capacity < 4096 ? 4096 : m.capacity;
        while (size > capacity - m.size) {
            if (capacity > SIZE_MAX / 2) return 1;
            capacity *= 2;
        }
        unsigned char* grown = static_cast<unsigned char*>(std::realloc(m.data, capacity));
        if (grown == nullptr) return 1;
        m.data = grown;
        m.capacity = capacity;
    }
    std::memcpy(m.data + m.size, data, size);
    m.size += size;
    return 0;
}

// `size` bytes at `data`, read from `pos` on.
struct MemorySource {
    const unsigned char* data;
    size_t size, pos;
};

inline MemorySource memory_source(const void* data, size_t size) {
    return {static_cast<const unsigned char*>(data), size, 0};
}

inline ptrdiff_t read_memory(void* context, unsigned char* buffer, size_t size) {
    MemorySource& m = *static_cast<MemorySource*>(context);
    const size_t n = size < m.size - m.pos ? size : m.size - m.pos;
    if (n > 0) std::memcpy(buffer, m.data + m.pos, n);  // an empty buffer may be NULL
    m.pos += n;
    return (ptrdiff_t)n;
}

// The library's source and sink over them (which must outlive the call).
inline tarvik_source source_of(MemorySource& m) { return {&m, read_memory}; }
inline tarvik_sink sink_of(MemorySink& m) { return {&m, write_memory}; }
