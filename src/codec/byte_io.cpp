/*
 * Moves blocks between the callbacks and the fixed buffers; the ended and failed flags latch, so a
 * source that has stopped is not called again.
 */
#include "codec/byte_io.h"

bool refill(ByteReader& in) {
    if (in.ended || in.failed || in.source.read == nullptr) return false;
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
    // Emptied even after a failure, so write_byte has room for its next byte.
    out.fill = 0;
}
