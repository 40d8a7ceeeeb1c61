#include "codec/byte_io.h"

bool refill(ByteReader& in) {
    if (in.ended || in.failed || in.file == nullptr) return false;
    in.pos = 0;
    in.fill = fread(in.buffer, 1, sizeof in.buffer, in.file);
    if (in.fill == 0) {
        if (ferror(in.file)) in.failed = true;
        else in.ended = true;
        return false;
    }
    return true;
}

void drain(ByteWriter& out) {
    if (out.fill > 0 && out.file != nullptr && !out.failed) {
        if (fwrite(out.buffer, 1, out.fill, out.file) != out.fill) out.failed = true;
    }
    out.fill = 0;
}

bool close_writer(ByteWriter& out) {
    if (out.file == nullptr) return !out.failed;
    drain(out);
    if (fflush(out.file) != 0 || ferror(out.file)) out.failed = true;
    if (fclose(out.file) != 0) out.failed = true;
    out.file = nullptr;
    return !out.failed;
}

bool close_reader(ByteReader& in) {
    if (in.file == nullptr) return !in.failed;
    if (ferror(in.file)) in.failed = true;
    fclose(in.file);
    in.file = nullptr;
    return !in.failed;
}
