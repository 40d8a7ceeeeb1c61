// byte_io.h: buffered byte input and output for the coding loops.
//
// The format is defined byte by byte; these records only batch the system calls.
// A read error or a write error is remembered and reported by the caller at the
// end of the run (a read error is never taken for the end of the file).
#pragma once

#include <cstdint>
#include <cstdio>

struct ByteReader {
    FILE* file = nullptr;
    unsigned char buffer[1 << 16];
    size_t pos = 0;
    size_t fill = 0;
    bool ended = false;       // the file has no more bytes
    bool failed = false;      // a read error happened
    uint64_t past_end = 0;    // reads attempted after the end of the file
};

struct ByteWriter {
    FILE* file = nullptr;
    unsigned char buffer[1 << 16];
    size_t fill = 0;
    bool failed = false;      // a write error happened
};

// Refills the buffer; returns false at the end of the file or on a read error.
bool refill(ByteReader& in);

// read_byte: the next byte, or -1 at the end of the file (or after a read error).
inline int read_byte(ByteReader& in) {
    if (in.pos == in.fill && !refill(in)) return -1;
    return in.buffer[in.pos++];
}

// at_end: true when every byte of the file has been read.
inline bool at_end(ByteReader& in) { return in.pos == in.fill && !refill(in); }

// Writes the buffer out; sets failed on a short write.
void drain(ByteWriter& out);

inline void write_byte(ByteWriter& out, int byte) {
    out.buffer[out.fill++] = (unsigned char)byte;
    if (out.fill == sizeof out.buffer) drain(out);
}

// Writes what is buffered and closes the file; returns false if any write or the
// close failed. The record is left without a file.
bool close_writer(ByteWriter& out);
// Closes the file; returns false if a read error happened.
bool close_reader(ByteReader& in);
