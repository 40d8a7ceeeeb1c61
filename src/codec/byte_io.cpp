#include "codec/byte_io.h"

#include <unistd.h>

#include <cerrno>

bool refill(ByteReader& in) {
    if (in.ended || in.failed || in.fd < 0) return false;
    in.pos = 0;
    in.fill = 0;
    for (;;) {
        const ssize_t n = read(in.fd, in.buffer, sizeof in.buffer);
        if (n > 0) {
            in.fill = (size_t)n;
            return true;
        }
        if (n == 0) {
            in.ended = true;
            return false;
        }
        if (errno != EINTR) {
            in.failed = true;
            return false;
        }
    }
}

void drain(ByteWriter& out) {
    size_t done = 0;
    while (done < out.fill && !out.failed && out.fd >= 0) {
        const ssize_t n = write(out.fd, out.buffer + done, out.fill - done);
        if (n > 0) done += (size_t)n;
        else if (n < 0 && errno == EINTR) continue;
        else out.failed = true;
    }
    out.fill = 0;
}
