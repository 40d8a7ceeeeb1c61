// The library's entry points (tarvik.h): one stream object per call, the caller's
// source and sink behind the byte reader and writer.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>

#include "container/container.h"
#include "container/dedup.h"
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

// ProgressAdapter: the progress callback of tarvik_options behind the stream's and
// the container's tarvik_progress: it forms the tarvik_progress_info (STARTED once,
// the sizes counted from the start of the whole input), and a nonzero return sets
// `stop` (after which the callback is not called again).
struct ProgressAdapter {
    int (*callback)(void* context, const tarvik_progress_info* info) = nullptr;
    void* context = nullptr;
    std::atomic<bool> stop{false};
    bool started = false;
    uint64_t plain_base = 0, packed_base = 0;  // the containers before the one being restored
};

void adapt_report(void* context, int event, uint64_t plain, uint64_t packed) {
    ProgressAdapter& a = *static_cast<ProgressAdapter*>(context);
    if (a.stop.load(std::memory_order_relaxed)) return;
    if (event == TARVIK_STARTED) {
        if (a.started) event = TARVIK_RUNNING;
        a.started = true;
    }
    tarvik_progress_info info;
    info.size = sizeof info;
    info.event = event;
    info.plain_bytes = a.plain_base + plain;
    info.packed_bytes = a.packed_base + packed;
    if (a.callback(a.context, &info) != 0) a.stop.store(true, std::memory_order_relaxed);
}

// Restores a container and each container that directly follows it, to the
// concatenation of their contents; anything else after an end record is damage.
// `control` and `adapter` (both may be null) are the newer calls' stop request and
// progress.
tarvik_status decompress_containers(BlockFormat format, int workers, ByteReader& in, ByteWriter& out,
                                    const tarvik_progress* progress, tarvik_totals* totals,
                                    const RunControl* control, ProgressAdapter* adapter) {
    tarvik_totals all = fresh_totals();
    tarvik_status status = TARVIK_OK;
    uint64_t blocks = 0;
    for (;;) {
        tarvik_totals t = fresh_totals();
        if (adapter != nullptr) {
            adapter->plain_base = all.plain_bytes;
            adapter->packed_base = all.packed_bytes;
        }
        status = decompress_blocks(format, usable_workers(workers, format), in, out, progress, t, blocks, control);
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

// The single stream's compression (tarvik_compress), with a stop request (may be null).
tarvik_status compress_single(int speed, int memory, tarvik_source source, tarvik_sink sink,
                              const tarvik_progress* progress, const std::atomic<bool>* stop,
                              tarvik_totals* totals) {
    if (speed < 0 || speed > 3 || memory < 0 || memory > 9 || source.read == nullptr || sink.write == nullptr)
        return TARVIK_BAD_ARGUMENT;
    Stream* s = create_stream(settings_for(speed, memory));
    StreamIo* io = s == nullptr ? nullptr : open_io(source, sink);
    tarvik_status status = TARVIK_NO_MEMORY;
    if (io != nullptr) {
        s->stop = stop;
        status = encode_stream(*s, io->reader, io->writer, progress);
        set_totals(totals, *s);
    }
    delete io;
    destroy_stream(s);
    return status;
}

// The format of the block container of speed setting `speed` (0..3, or
// TARVIK_STRONGEST) and memory level `memory`.
BlockFormat container_format(int speed, int memory) {
    if (speed == TARVIK_STRONGEST) return strongest_format(memory);
    BlockFormat format;
    format.settings = settings_for(speed, memory);
    return format;
}

// The block container's compression (tarvik_compress_blocks), with `control` (may be null).
tarvik_status compress_container(int speed, int memory, int block_log2, int workers, tarvik_source source,
                                 tarvik_sink sink, const tarvik_progress* progress, const RunControl* control,
                                 tarvik_totals* totals) {
    if (block_log2 == 0) block_log2 = TARVIK_DEFAULT_BLOCK_LOG2;
    if (speed < 0 || speed > TARVIK_STRONGEST || memory < 0 || memory > 9 || block_log2 < TARVIK_MIN_BLOCK_LOG2 ||
        block_log2 > TARVIK_MAX_BLOCK_LOG2 || workers < 0 || source.read == nullptr || sink.write == nullptr)
        return TARVIK_BAD_ARGUMENT;
    BlockFormat format = container_format(speed, memory);
    format.block_log2 = block_log2;
    StreamIo* io = open_io(source, sink);
    if (io == nullptr) return TARVIK_NO_MEMORY;
    tarvik_totals t = fresh_totals();
    const tarvik_status status =
        compress_blocks(format, usable_workers(workers, format), io->reader, io->writer, progress, t, control);
    if (totals != nullptr) *totals = t;
    delete io;
    return status;
}

// Restoring either format (tarvik_decompress_workers), with `control` and `adapter`
// (both may be null).
tarvik_status decompress_any(int workers, tarvik_source source, tarvik_sink sink, const tarvik_progress* progress,
                             const RunControl* control, ProgressAdapter* adapter, tarvik_totals* totals) {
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
        status = decompress_containers(format, workers, io->reader, io->writer, progress, totals, control, adapter);
    } else if (!parse_header(header, got, settings)) {
        status = TARVIK_UNKNOWN_FORMAT;
    } else if ((s = create_stream(settings)) != nullptr) {
        if (control != nullptr) s->stop = control->stop;
        status = decode_stream(*s, io->reader, io->writer, progress);
        set_totals(totals, *s);
    }
    destroy_stream(s);
    delete io;
    return status;
}

// ---- The records that carry their size ---------------------------------------------

// Whether a record of `size` bytes holds the field at `offset` of `field_size` bytes.
bool covers(size_t size, size_t offset, size_t field_size) { return size >= offset + field_size; }
#define TARVIK_COVERS(record, type, field) covers((record)->size, offsetof(type, field), sizeof((record)->field))
// Sets a field when the record's size covers it.
#define TARVIK_SET(record, type, field, value) \
    do {                                         \
        if (TARVIK_COVERS(record, type, field)) (record)->field = (value); \
    } while (0)

// read_options: the fields of `given` that its size covers, the others as
// tarvik_options_init sets them; false when it is null or its size does not cover
// the first fields (up to memory).
bool read_options(const tarvik_options* given, tarvik_options& options) {
    tarvik_options_init(&options);
    if (given == nullptr || !TARVIK_COVERS(given, tarvik_options, memory)) return false;
    options.speed = given->speed;
    options.memory = given->memory;
    if (TARVIK_COVERS(given, tarvik_options, container)) options.container = given->container;
    if (TARVIK_COVERS(given, tarvik_options, block_log2)) options.block_log2 = given->block_log2;
    if (TARVIK_COVERS(given, tarvik_options, workers)) options.workers = given->workers;
    if (TARVIK_COVERS(given, tarvik_options, progress)) options.progress = given->progress;
    if (TARVIK_COVERS(given, tarvik_options, progress_context)) options.progress_context = given->progress_context;
    return true;
}

// Whether a result record may be written: null, or its size covers the first
// fields (up to packed_bytes).
bool result_usable(const tarvik_result* result) {
    return result == nullptr || TARVIK_COVERS(result, tarvik_result, packed_bytes);
}

void write_result(tarvik_result* result, const tarvik_totals& t) {
    if (result == nullptr) return;
    TARVIK_SET(result, tarvik_result, plain_bytes, t.plain_bytes);
    TARVIK_SET(result, tarvik_result, packed_bytes, t.packed_bytes);
    TARVIK_SET(result, tarvik_result, workers, t.workers);
    TARVIK_SET(result, tarvik_result, damaged_block, t.damaged_block);
    TARVIK_SET(result, tarvik_result, damaged_from, t.damaged_from);
    TARVIK_SET(result, tarvik_result, damaged_to, t.damaged_to);
}

// The speed setting 0..3 of a header's settings.
int speed_of(const RunSettings& settings) {
    if (settings.SpeedMode != 2) return settings.SpeedMode;
    return settings.UseHitCache ? 3 : 2;
}

// ---- What settings take -------------------------------------------------------------

// The single stream's bound: incompressible data (random bytes) costs the coder at
// most 3% more than its length in every speed setting (measured from 0 bytes to
// 4 MB: under 12 bytes for the header and the tail, and 2.6% in speed setting 3,
// where the worst is), and the expansion check starts the graphs again whenever 256
// symbols cost more than 256 code bytes. The bound allows four times that, 12.5%,
// and 64 bytes.
uint64_t single_stream_bound(uint64_t size) { return size + size / 8 + 64; }

// The container's bound: every block stored as it is, in blocks of the smallest
// size, each record at most 20 bytes and 17 extra bytes (a prime), the end record
// 36 bytes and its byte of extra; a reference takes at most 30 extra bytes for at
// least dedup_min_match original bytes, so it never adds.
uint64_t container_bound(uint64_t size) {
    const uint64_t block = (uint64_t)1 << TARVIK_MIN_BLOCK_LOG2;
    const uint64_t blocks = size / block + (size % block != 0);
    return block_header_bytes + size + blocks * (20 + 17) + 36 + 1;
}

}  // namespace

extern "C" {

tarvik_status tarvik_compress(int speed, int memory, tarvik_source source, tarvik_sink sink,
                              const tarvik_progress* progress, tarvik_totals* totals) {
    return compress_single(speed, memory, source, sink, progress, nullptr, totals);
}

tarvik_status tarvik_decompress(tarvik_source source, tarvik_sink sink, const tarvik_progress* progress,
                                tarvik_totals* totals) {
    return tarvik_decompress_workers(1, source, sink, progress, totals);
}

tarvik_status tarvik_decompress_workers(int workers, tarvik_source source, tarvik_sink sink,
                                        const tarvik_progress* progress, tarvik_totals* totals) {
    return decompress_any(workers, source, sink, progress, nullptr, nullptr, totals);
}

tarvik_status tarvik_compress_blocks(int speed, int memory, int block_log2, int workers, tarvik_source source,
                                     tarvik_sink sink, const tarvik_progress* progress, tarvik_totals* totals) {
    return compress_container(speed, memory, block_log2, workers, source, sink, progress, nullptr, totals);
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
        case TARVIK_CANCELLED: return "cancelled.";
    }
    return "unknown status.";
}

#define TARVIK_TEXT(x) #x
#define TARVIK_NUMBER_TEXT(x) TARVIK_TEXT(x)
const char* tarvik_version(void) {
    return TARVIK_NUMBER_TEXT(TARVIK_VERSION_MAJOR) "." TARVIK_NUMBER_TEXT(TARVIK_VERSION_MINOR);
}

uint64_t tarvik_memory_needed(int speed, int memory, int workers) {
    if (speed < 0 || speed > TARVIK_STRONGEST || memory < 0 || memory > 9) return 0;
    if (speed == TARVIK_STRONGEST && workers < 0) return 0;  // the strongest setting has no single stream
    const BlockFormat format = container_format(speed, memory);
    if (workers < 0) return stream_memory(format.settings) + sizeof(StreamIo);
    return container_memory(format, workers > 0 ? workers : processors()) + sizeof(StreamIo);
}

uint64_t tarvik_compress_bound(uint64_t size) {
    const uint64_t single = single_stream_bound(size), container = container_bound(size);
    return single > container ? single : container;
}

void tarvik_options_init(tarvik_options* options) {
    if (options == nullptr) return;
    options->size = sizeof(tarvik_options);
    options->speed = 3;
    options->memory = 0;
    options->container = 0;
    options->block_log2 = 0;
    options->workers = 0;
    options->progress = nullptr;
    options->progress_context = nullptr;
}

void tarvik_result_init(tarvik_result* result) {
    if (result == nullptr) return;
    result->size = sizeof(tarvik_result);
    result->plain_bytes = 0;
    result->packed_bytes = 0;
    result->workers = 0;
    result->damaged_block = TARVIK_NO_BLOCK;
    result->damaged_from = 0;
    result->damaged_to = 0;
}

}  // extern "C"

namespace {

// The progress and stop hooks of one run with options: the user's callback behind
// the adapter, the adapter as the stream's and the container's progress, its stop
// flag as the container's control.
struct RunHooks {
    ProgressAdapter adapter;
    tarvik_progress hook = {nullptr, nullptr};
    const tarvik_progress* progress = nullptr;
    RunControl control;
};

void start_hooks(RunHooks& h, const tarvik_options& o) {
    h.adapter.callback = o.progress;
    h.adapter.context = o.progress_context;
    h.hook = {&h.adapter, adapt_report};
    h.progress = o.progress != nullptr ? &h.hook : nullptr;
    h.control.stop = &h.adapter.stop;
    h.control.worker_reports = h.progress != nullptr;
}

}  // namespace

extern "C" {

tarvik_status tarvik_compress_with(const tarvik_options* options, tarvik_source source, tarvik_sink sink,
                                   tarvik_result* result) {
    tarvik_options o;
    if (!read_options(options, o) || !result_usable(result) || (o.container != 0 && o.container != 1))
        return TARVIK_BAD_ARGUMENT;
    RunHooks hooks;
    start_hooks(hooks, o);
    ProgressAdapter& adapter = hooks.adapter;
    const tarvik_progress* progress = hooks.progress;
    const RunControl& control = hooks.control;
    tarvik_totals t = fresh_totals();
    const tarvik_status status =
        o.container ? compress_container(o.speed, o.memory, o.block_log2, o.workers, source, sink, progress, &control, &t)
                    : compress_single(o.speed, o.memory, source, sink, progress, &adapter.stop, &t);
    if (status != TARVIK_BAD_ARGUMENT) write_result(result, t);
    return status;
}

tarvik_status tarvik_decompress_with(const tarvik_options* options, tarvik_source source, tarvik_sink sink,
                                     tarvik_result* result) {
    tarvik_options o;
    if (!read_options(options, o) || !result_usable(result)) return TARVIK_BAD_ARGUMENT;
    RunHooks hooks;
    start_hooks(hooks, o);
    ProgressAdapter& adapter = hooks.adapter;
    const tarvik_progress* progress = hooks.progress;
    const RunControl& control = hooks.control;
    tarvik_totals t = fresh_totals();
    const tarvik_status status = decompress_any(o.workers, source, sink, progress, &control, &adapter, &t);
    if (status != TARVIK_BAD_ARGUMENT) write_result(result, t);
    return status;
}

void tarvik_listing_init(tarvik_listing* listing) {
    if (listing == nullptr) return;
    std::memset(listing, 0, sizeof *listing);
    listing->size = sizeof(tarvik_listing);
}

tarvik_status tarvik_list(tarvik_source source, tarvik_listing* listing) {
    if (listing == nullptr || !TARVIK_COVERS(listing, tarvik_listing, memory) || source.read == nullptr)
        return TARVIK_BAD_ARGUMENT;
    StreamIo* io = open_io(source, {nullptr, nullptr});
    if (io == nullptr) return TARVIK_NO_MEMORY;
    ByteReader& in = io->reader;
    unsigned char header[8];
    const size_t got = read_bytes(in, header, sizeof header);
    tarvik_listing l;
    tarvik_listing_init(&l);
    l.packed_bytes = got;
    RunSettings settings;
    BlockFormat format;
    tarvik_status status = TARVIK_OK;
    if (in.failed) {
        status = TARVIK_READ_ERROR;
    } else if (parse_block_header(header, got, format)) {
        ContainerListing c;
        status = list_containers(format, in, c);
        l.container = 1;
        l.layout = c.format.layout;
        l.speed = c.format.layout == strongest_layout ? TARVIK_STRONGEST : speed_of(c.format.settings);
        l.version = c.format.strongest;
        l.memory = c.format.settings.MemoryLevel;
        l.block_log2 = c.format.block_log2;
        l.reach_log2 = c.format.layout == 0 ? 0 : c.format.reach_log2;
        l.containers = c.containers;
        l.blocks = c.blocks;
        l.stored_blocks = c.stored_blocks;
        l.plain_bytes = c.plain;
        l.plain_known = status == TARVIK_OK ? 1 : 0;
        l.packed_bytes = c.packed;
    } else if (!parse_header(header, got, settings)) {
        status = TARVIK_UNKNOWN_FORMAT;
    } else {
        // The single stream: its settings, and its length counted to the end.
        l.speed = speed_of(settings);
        l.memory = settings.MemoryLevel;
        while (in.pos < in.fill || refill(in)) {
            l.packed_bytes += in.fill - in.pos;
            in.pos = in.fill;
        }
        if (in.failed) status = TARVIK_READ_ERROR;
    }
    delete io;
    TARVIK_SET(listing, tarvik_listing, container, l.container);
    TARVIK_SET(listing, tarvik_listing, layout, l.layout);
    TARVIK_SET(listing, tarvik_listing, speed, l.speed);
    TARVIK_SET(listing, tarvik_listing, memory, l.memory);
    TARVIK_SET(listing, tarvik_listing, block_log2, l.block_log2);
    TARVIK_SET(listing, tarvik_listing, reach_log2, l.reach_log2);
    TARVIK_SET(listing, tarvik_listing, containers, l.containers);
    TARVIK_SET(listing, tarvik_listing, blocks, l.blocks);
    TARVIK_SET(listing, tarvik_listing, stored_blocks, l.stored_blocks);
    TARVIK_SET(listing, tarvik_listing, plain_bytes, l.plain_bytes);
    TARVIK_SET(listing, tarvik_listing, plain_known, l.plain_known);
    TARVIK_SET(listing, tarvik_listing, packed_bytes, l.packed_bytes);
    TARVIK_SET(listing, tarvik_listing, version, l.version);
    return status;
}

}  // extern "C"
