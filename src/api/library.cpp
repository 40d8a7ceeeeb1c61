// The library's entry points (tarvik.h): one stream object per call, the caller's
// source and sink behind the byte reader and writer.
#include <cstdlib>
#include <cstring>
#include <new>

#include "container/container.h"
#include "io/memory_io.h"
#include "platform/machine.h"
#include "stream/stream.h"
#include "tarvik.h"

namespace {

// The reader and writer of one call (their buffers are too large for the stack).
struct StreamIo {
    ByteReader reader;
    ByteWriter writer;
};

StreamIo* open_io(tarvik_source source, tarvik_sink sink) {
    StreamIo* io = new (std::nothrow) StreamIo;
    if (io == nullptr) return nullptr;
    io->reader.source = source;
    io->writer.sink = sink;
    return io;
}

tarvik_totals fresh_totals() { return {0, 0, 1, TARVIK_NO_BLOCK, 0, 0}; }

void set_totals(tarvik_totals* totals, const Stream& s) {
    if (totals == nullptr) return;
    *totals = fresh_totals();
    totals->plain_bytes = s.stats.plain_bytes;
    totals->packed_bytes = s.stats.packed_bytes;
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
        sink.data = static_cast<unsigned char*>(std::malloc(1));  // an empty result is still a block
        if (sink.data == nullptr) status = TARVIK_NO_MEMORY;
    }
    *out = sink.data;
    *out_size = sink.size;
    return status;
}

// Restores a container and each container that directly follows it, to the
// concatenation of their contents; anything else after an end record is damage.
tarvik_status decompress_containers(BlockFormat format, int workers, ByteReader& in, ByteWriter& out,
                                    const tarvik_progress* progress, tarvik_totals* totals) {
    tarvik_totals all = fresh_totals();
    tarvik_status status = TARVIK_OK;
    uint64_t blocks = 0;
    for (;;) {
        tarvik_totals t = fresh_totals();
        status = decompress_blocks(format, usable_workers(workers, format), in, out, progress, t, blocks);
        if (t.damaged_block != TARVIK_NO_BLOCK) {
            all.damaged_block = t.damaged_block;
            all.damaged_from = all.plain_bytes + t.damaged_from;
            all.damaged_to = all.plain_bytes + t.damaged_to;
        }
        all.plain_bytes += t.plain_bytes;
        all.packed_bytes += t.packed_bytes;
        all.workers = t.workers;
        if (status != TARVIK_OK || at_end(in)) break;
        unsigned char header[block_header_bytes];
        const size_t got = read_bytes(in, header, sizeof header);
        if (in.failed) {
            status = TARVIK_READ_ERROR;
            break;
        }
        if (!parse_block_header(header, got, format)) {
            all.packed_bytes += got;
            status = TARVIK_DAMAGED;
            all.damaged_block = blocks;
            all.damaged_from = all.damaged_to = all.plain_bytes;
            break;
        }
    }
    if (totals != nullptr) *totals = all;
    return status;
}

}  // namespace

extern "C" {

tarvik_status tarvik_compress(int speed, int memory, tarvik_source source, tarvik_sink sink,
                              const tarvik_progress* progress, tarvik_totals* totals) {
    if (speed < 0 || speed > 3 || memory < 0 || memory > 9 || source.read == nullptr || sink.write == nullptr)
        return TARVIK_BAD_ARGUMENT;
    Stream* s = create_stream(settings_for(speed, memory));
    StreamIo* io = s == nullptr ? nullptr : open_io(source, sink);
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
    return tarvik_decompress_workers(1, source, sink, progress, totals);
}

tarvik_status tarvik_decompress_workers(int workers, tarvik_source source, tarvik_sink sink,
                                        const tarvik_progress* progress, tarvik_totals* totals) {
    if (workers < 0 || source.read == nullptr || sink.write == nullptr) return TARVIK_BAD_ARGUMENT;
    if (totals != nullptr) *totals = fresh_totals();
    StreamIo* io = open_io(source, sink);
    if (io == nullptr) return TARVIK_NO_MEMORY;
    unsigned char header[8];
    const size_t got = read_bytes(io->reader, header, sizeof header);
    RunSettings settings;
    BlockFormat format;
    tarvik_status status = TARVIK_NO_MEMORY;
    Stream* s = nullptr;
    if (io->reader.failed) {
        status = TARVIK_READ_ERROR;
    } else if (parse_block_header(header, got, format)) {
        status = decompress_containers(format, workers, io->reader, io->writer, progress, totals);
    } else if (!parse_header(header, got, settings)) {
        status = TARVIK_UNKNOWN_FORMAT;
    } else if ((s = create_stream(settings)) != nullptr) {
        status = decode_stream(*s, io->reader, io->writer, progress);
        set_totals(totals, *s);
    }
    destroy_stream(s);
    delete io;
    return status;
}

tarvik_status tarvik_compress_blocks(int speed, int memory, int block_log2, int workers, tarvik_source source,
                                     tarvik_sink sink, const tarvik_progress* progress, tarvik_totals* totals) {
    if (block_log2 == 0) block_log2 = TARVIK_DEFAULT_BLOCK_LOG2;
    if (speed < 0 || speed > 3 || memory < 0 || memory > 9 || block_log2 < TARVIK_MIN_BLOCK_LOG2 ||
        block_log2 > TARVIK_MAX_BLOCK_LOG2 || workers < 0 || source.read == nullptr || sink.write == nullptr)
        return TARVIK_BAD_ARGUMENT;
    BlockFormat format;
    format.settings = settings_for(speed, memory);
    format.block_log2 = block_log2;
    StreamIo* io = open_io(source, sink);
    if (io == nullptr) return TARVIK_NO_MEMORY;
    tarvik_totals t = fresh_totals();
    const tarvik_status status =
        compress_blocks(format, usable_workers(workers, format), io->reader, io->writer, progress, t);
    if (totals != nullptr) *totals = t;
    delete io;
    return status;
}

tarvik_status tarvik_compress_buffer(int speed, int memory, const void* data, size_t size, unsigned char** out,
                                     size_t* out_size) {
    if (out == nullptr || out_size == nullptr || (data == nullptr && size > 0)) return TARVIK_BAD_ARGUMENT;
    MemorySource source = memory_source(data, size);
    MemorySink sink;
    const tarvik_status status = tarvik_compress(speed, memory, source_of(source), sink_of(sink), nullptr, nullptr);
    return finish_buffer(status, sink, out, out_size);
}

tarvik_status tarvik_decompress_buffer(const void* data, size_t size, unsigned char** out, size_t* out_size) {
    if (out == nullptr || out_size == nullptr || (data == nullptr && size > 0)) return TARVIK_BAD_ARGUMENT;
    MemorySource source = memory_source(data, size);
    MemorySink sink;
    const tarvik_status status = tarvik_decompress(source_of(source), sink_of(sink), nullptr, nullptr);
    return finish_buffer(status, sink, out, out_size);
}

void tarvik_free(void* block) { std::free(block); }

int tarvik_processors(void) { return processors(); }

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
