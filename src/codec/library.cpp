// The library's entry points (tarvik.h): one stream object per call, the caller's
// source and sink behind the byte reader and writer.
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/coding_loops.h"
#include "tarvik.h"

namespace {

// The reader and writer of one call (their buffers are too large for the stack).
struct StreamIo {
    ByteReader reader;
    ByteWriter writer;
};

// The caller deletes the result; null means there was no memory for it.
StreamIo* open_io(tarvik_source source, tarvik_sink sink) {
    StreamIo* io = new (std::nothrow) StreamIo;
    if (io == nullptr) return nullptr;
    io->reader.source = source;
    io->writer.sink = sink;
    return io;
}

// Runs after the coding loop whatever its status. When a header is refused or an allocation fails
// first, the caller's totals stay untouched.
void set_totals(tarvik_totals* totals, const Stream& s) {
    if (totals != nullptr) *totals = {s.stats.plain_bytes, s.stats.packed_bytes};
}

// A growing block of memory as a sink, and a buffer as a source.
struct MemorySink {
    unsigned char* data = nullptr;
    size_t size = 0, capacity = 0;
};

// Appends to the block; a nonzero return makes drain mark the writer as failed. Size never exceeds
// capacity, so the subtraction below cannot wrap.
int write_memory(void* context, const unsigned char* data, size_t size) {
    MemorySink& m = *static_cast<MemorySink*>(context);
    if (size > m.capacity - m.size) {
        size_t capacity = m.capacity < 4096 ? 4096 : m.capacity;
        // A first write of 65536 bytes doubles 4096 four times, to 65536. The limit test comes
        // before the doubling because a wrapped capacity would break the loop's arithmetic.
        while (size > capacity - m.size) {
            if (capacity > SIZE_MAX / 2) return 1;
            capacity *= 2;
        }
        // Kept in a separate pointer: when realloc fails the old block is still valid, and
        // finish_buffer has to free it through m.data.
        unsigned char* grown = static_cast<unsigned char*>(std::realloc(m.data, capacity));
        if (grown == nullptr) return 1;
        m.data = grown;
        m.capacity = capacity;
    }
    std::memcpy(m.data + m.size, data, size);
    m.size += size;
    return 0;
}

struct MemorySource {
    const unsigned char* data;
    size_t size, pos;
};

// Copies what remains, up to the reader's buffer size. At the end it returns 0, which refill
// records as the end of input; it never returns a negative value, so a memory source causes no
// read error.
ptrdiff_t read_memory(void* context, unsigned char* buffer, size_t size) {
    MemorySource& m = *static_cast<MemorySource*>(context);
    const size_t n = size < m.size - m.pos ? size : m.size - m.pos;
    if (n > 0) std::memcpy(buffer, m.data + m.pos, n);  // an empty buffer may be NULL
    m.pos += n;
    return (ptrdiff_t)n;
}

// Hands a memory sink's block to the caller after `status`: kept after success or
// damage, freed otherwise. A write error of the memory sink is a lack of memory.
tarvik_status finish_buffer(tarvik_status status, MemorySink& sink, unsigned char** out, size_t* out_size) {
    if (status == TARVIK_WRITE_ERROR) status = TARVIK_NO_MEMORY;
    if (status != TARVIK_OK && status != TARVIK_DAMAGED) {
        std::free(sink.data);
        sink.data = nullptr;
        sink.size = 0;
    } else if (sink.data == nullptr) {
        // Nothing was written, so no block exists yet. Without this, an empty success would return
        // null just like a failure; the size stays 0.
        sink.data = static_cast<unsigned char*>(std::malloc(1));  // an empty result is still a block
        if (sink.data == nullptr) status = TARVIK_NO_MEMORY;
    }
    *out = sink.data;
    *out_size = sink.size;
    return status;
}

}  // namespace

extern "C" {

tarvik_status tarvik_compress(int speed, int memory, tarvik_source source, tarvik_sink sink,
                              const tarvik_progress* progress, tarvik_totals* totals) {
    // Checked before anything is allocated. Speed 3 is valid here although the header's SpeedMode
    // stops at 2, because settings_for maps it to mode 2 plus the hit cache.
    if (speed < 0 || speed > 3 || memory < 0 || memory > 9 || source.read == nullptr || sink.write == nullptr)
        return TARVIK_BAD_ARGUMENT;
    Stream* s = create_stream(settings_for(speed, memory));
    StreamIo* io = s == nullptr ? nullptr : open_io(source, sink);
    // Remains the result if either the stream or its buffers could not be allocated.
    tarvik_status status = TARVIK_NO_MEMORY;
    if (io != nullptr) {
        status = encode_stream(*s, io->reader, io->writer, progress);
        set_totals(totals, *s);
    }
    delete io;
    destroy_stream(s);
    return status;
}

tarvik_status tarvik_decompress(tarvik_source source, tarvik_sink sink, const tarvik_progress* progress,
                                tarvik_totals* totals) {
    if (source.read == nullptr || sink.write == nullptr) return TARVIK_BAD_ARGUMENT;
    // The buffers come before the stream here, the reverse of compression: create_stream needs
    // settings that are known only once the header has been read.
    StreamIo* io = open_io(source, sink);
    if (io == nullptr) return TARVIK_NO_MEMORY;
    RunSettings settings;
    tarvik_status status = TARVIK_NO_MEMORY;
    Stream* s = nullptr;
    if (!read_header(io->reader, settings)) {
        // read_byte gives -1 both at the end of input and on an error, so the flag tells them
        // apart; a header cut short counts as an unknown format.
        status = io->reader.failed ? TARVIK_READ_ERROR : TARVIK_UNKNOWN_FORMAT;
    } else if ((s = create_stream(settings)) != nullptr) {
        // The same reader continues from the header, since its buffer may already hold the first
        // bytes of the code stream.
        status = decode_stream(*s, io->reader, io->writer, progress);
        set_totals(totals, *s);
    }
    destroy_stream(s);
    delete io;
    return status;
}

tarvik_status tarvik_compress_buffer(int speed, int memory, const void* data, size_t size, unsigned char** out,
                                     size_t* out_size) {
    // Null data is accepted with size 0, where read_memory copies nothing. A return here leaves
    // *out and *out_size unset.
    if (out == nullptr || out_size == nullptr || (data == nullptr && size > 0)) return TARVIK_BAD_ARGUMENT;
    // Source and sink live in this frame and reach the callbacks as context pointers; only the
    // sink's block outlasts the call, handed over by finish_buffer.
    MemorySource source = {static_cast<const unsigned char*>(data), size, 0};
    MemorySink sink;
    const tarvik_status status =
        tarvik_compress(speed, memory, {&source, read_memory}, {&sink, write_memory}, nullptr, nullptr);
    // Also runs when tarvik_compress rejects the speed or memory level: *out then becomes null and
    // *out_size 0.
    return finish_buffer(status, sink, out, out_size);
}

tarvik_status tarvik_decompress_buffer(const void* data, size_t size, unsigned char** out, size_t* out_size) {
    if (out == nullptr || out_size == nullptr || (data == nullptr && size > 0)) return TARVIK_BAD_ARGUMENT;
    MemorySource source = {static_cast<const unsigned char*>(data), size, 0};
    MemorySink sink;
    const tarvik_status status = tarvik_decompress({&source, read_memory}, {&sink, write_memory}, nullptr, nullptr);
    // A damaged stream still yields its decoded bytes along with the status, so the caller has a
    // block to free in that case too.
    return finish_buffer(status, sink, out, out_size);
}

// Releases blocks from the two buffer calls, which come from realloc or malloc; null is accepted.
void tarvik_free(void* block) { std::free(block); }

// The strings are literals, so the caller must not free them. A value outside the enumerators
// falls through to the last return, and the result is never null.
const char* tarvik_status_message(tarvik_status status) {
    switch (status) {
        case TARVIK_OK: return "";
        case TARVIK_DAMAGED: return "Decoded file seems to be damaged!";
        case TARVIK_UNKNOWN_FORMAT: return "Unknown Input File Format.";
        case TARVIK_NO_MEMORY: return "Memory Allocation failed.";
        case TARVIK_READ_ERROR: return "file input error.";
        case TARVIK_WRITE_ERROR: return "file output error.";
        case TARVIK_BAD_ARGUMENT: return "bad argument.";
    }
    return "unknown status.";
}

}  // extern "C"
