/*
 * Moves blocks between the caller's callbacks and the 64 KiB buffers; write_bytes can leave a
 * part-filled buffer, which reaches the sink only through a later drain.
 */
#include "io/byte_io.h"

#include <cstring>

bool refill(ByteReader& in) {
    if (in.ended || in.failed || in.source.read == nullptr) return false;
    // Unread bytes would be lost here, so call only when pos == fill; a read that brings nothing
    // leaves the buffer empty.
    in.pos = 0;
    in.fill = 0;
    const ptrdiff_t n = in.source.read(in.source.context, in.buffer, sizeof in.buffer);
    if (n > 0) {
        in.fill = (size_t)n < sizeof in.buffer ? (size_t)n : sizeof in.buffer;
        return true;
    }
    if (n == 0) in.ended = true;
    else in.failed = true;
    return false;
}

void drain(ByteWriter& out) {
    if (out.fill > 0 && !out.failed && out.sink.write != nullptr &&
        out.sink.write(out.sink.context, out.buffer, out.fill) != 0)
        out.failed = true;
    // Emptied even after a failed write, so later writes still have room, though their bytes are
    // dropped.
    out.fill = 0;
}

size_t read_bytes(ByteReader& in, unsigned char* to, size_t n) {
    size_t done = 0;
    while (done < n) {
        if (in.pos == in.fill && !refill(in)) break;
        const size_t take = in.fill - in.pos < n - done ? in.fill - in.pos : n - done;
        std::memcpy(to + done, in.buffer + in.pos, take);
        in.pos += take;
        done += take;
    }
    return done;
}

void write_bytes(ByteWriter& out, const unsigned char* from, size_t n) {
    while (n > 0) {
        // The room is never 0, as a full buffer is drained at once.
        const size_t take = sizeof out.buffer - out.fill < n ? sizeof out.buffer - out.fill : n;
        std::memcpy(out.buffer + out.fill, from, take);
        out.fill += take;
        from += take;
        n -= take;
        if (out.fill == sizeof out.buffer) drain(out);
    }
}
