// byte_io.h: buffered byte input and output for the coding loops.
//
// The format is defined byte by byte; these records only batch the calls of the
// caller's source and sink (a file, a pipe, memory). A read error or a write error
// is remembered (and never taken for the end of the stream); the coding loops
// return it to their caller.
#pragma once

#include <cstddef>
#include <cstdint>

#include "tarvik.h"

struct ByteReader {
    tarvik_source source = {nullptr, nullptr};  // no source: reads as an empty stream
    unsigned char buffer[1 << 16];
    size_t pos = 0;
    size_t fill = 0;
    bool ended = false;       // the file has no more bytes
    bool failed = false;      // a read error happened; nothing more is read
    uint64_t past_end = 0;    // reads attempted after the end of the file
};

struct ByteWriter {
    tarvik_sink sink = {nullptr, nullptr};  // no sink: the bytes stay in the buffer (tests)
    unsigned char buffer[1 << 16];
    size_t fill = 0;
    bool failed = false;      // a write error happened; nothing more is written
};

// Refills the buffer; returns false at the end of the file or on a read error.
bool refill(ByteReader& in);

// read_byte: the next byte, or -1 at the end of the file (or after a read error).
inline int read_byte(ByteReader& in) {
    if (in.pos == in.fill && !refill(in)) return -1;
    return in.buffer[in.pos++];
}

// at_end: true when every byte of the file has been read (or reading failed).
inline bool at_end(ByteReader& in) { return in.pos == in.fill && !refill(in); }

// Writes the buffer out; sets failed on a write error.
void drain(ByteWriter& out);

inline void write_byte(ByteWriter& out, int byte) {
    out.buffer[out.fill++] = (unsigned char)byte;
    if (out.fill == sizeof out.buffer) drain(out);
}

// read_bytes: up to n bytes into `to`; returns how many (fewer only at the end of the
// file or after a read error).
size_t read_bytes(ByteReader& in, unsigned char* to, size_t n);

// write_bytes: n bytes from `from`.
void write_bytes(ByteWriter& out, const unsigned char* from, size_t n);
