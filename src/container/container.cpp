// The block container: the per-block coders and the pipeline that feeds them.
//
// The calling thread reads the blocks in order, hands each to the next free worker
// and writes the results in order; at most two blocks per worker are in flight, so
// the memory is bounded by the workers' streams plus four blocks per worker.
#include "container/container.h"

#include <xxhash.h>

#include <cstdlib>
#include <deque>
#include <memory>
#include <new>

#include "container/worker_pool.h"
#include "io/memory_io.h"
#include "platform/machine.h"
#include "stream/stream.h"

constexpr size_t stream_header_bytes = sizeof(ContainerHeader::bytes);

int usable_workers(int requested, const BlockFormat& format) {
    int workers = requested > 0 ? requested : processors();
    const StoreSizes sizes = size_stores(format.settings);
    // A worker's stream (the model store and the fixed tables), up to four blocks, and
    // its thread's stack and heap arena (address space that counts under RLIMIT_AS).
    const uint64_t per_worker = ((uint64_t)sizes.MemoryMegabytes + 32 + 72) << 20;
    const uint64_t each = per_worker + (4ull << format.block_log2);
    const uint64_t available = available_memory();
    if ((uint64_t)workers * each > available) workers = (int)(available / each);
    return workers < 1 ? 1 : workers;
}

// ---- The block coders, run by the workers ----------------------------------------

// One block on its way through a worker.
struct BlockJob : PoolJob {
    Bytes in;                 // encoder: the original bytes; decoder: the stored bytes
    Bytes out;                // encoder: the stored bytes; decoder: the restored bytes
    uint32_t original = 0;    // original length (decoder: as its record names it)
    bool stored = false;      // kept as it is
    uint64_t checksum = 0;    // XXH3-64 of the original bytes
    bool intact = true;       // decoder: lengths and checksum agree
    tarvik_status status = TARVIK_OK;
};

// Runs a stream call over memory: `in` as the source, `out` (up to `limit` bytes) as
// the sink, less its first `skip` bytes; the reader and writer live on the heap (they
// are 64 KiB each).
template <class Call>
static tarvik_status over_memory(const Bytes& in, Bytes& out, size_t limit, size_t skip, Call call) {
    struct Io {
        MemorySource source;
        MemorySink sink;
        ByteReader reader;
        ByteWriter writer;
    };
    std::unique_ptr<Io> io(new (std::nothrow) Io);
    if (!io) return TARVIK_NO_MEMORY;
    io->source = memory_source(in.data(), in.size());
    io->sink.limit = limit;
    io->reader.source = source_of(io->source);
    io->writer.sink = sink_of(io->sink);
    tarvik_status status = call(io->reader, io->writer);
    try {
        out.assign(io->sink.data + (skip < io->sink.size ? skip : io->sink.size), io->sink.data + io->sink.size);
    } catch (const std::bad_alloc&) {
        status = TARVIK_NO_MEMORY;
    }
    std::free(io->sink.data);
    return status;
}

// Codes one block as a single stream with fresh models; keeps it as it is when that
// is not shorter.
static void encode_block(const RunSettings& settings, BlockJob& job) {
    job.original = (uint32_t)job.in.size();
    job.checksum = XXH3_64bits(job.in.data(), job.in.size());
    Stream* stream = create_stream(settings);
    if (stream == nullptr) {
        job.status = TARVIK_NO_MEMORY;
        return;
    }
    // The block keeps the code stream without the single-stream header in front.
    job.status = over_memory(job.in, job.out, SIZE_MAX, stream_header_bytes, [&](ByteReader& r, ByteWriter& w) {
        return encode_stream(*stream, r, w, nullptr);
    });
    destroy_stream(stream);
    if (job.status == TARVIK_WRITE_ERROR) job.status = TARVIK_NO_MEMORY;  // the memory sink
    if (job.status != TARVIK_OK) return;
    job.stored = job.out.size() >= job.in.size();
    if (job.stored) job.out.swap(job.in);  // the original bytes are not needed after this
}

// Restores one block and checks it; a block that does not come back whole, at its
// length and with its checksum, is damaged. The restored bytes never exceed the
// original length, whatever the stored bytes say.
static void decode_block(const RunSettings& settings, BlockJob& job) {
    if (job.stored) {
        job.out.swap(job.in);
    } else {
        Stream* stream = create_stream(settings);
        if (stream == nullptr) {
            job.status = TARVIK_NO_MEMORY;
            return;
        }
        const tarvik_status status = over_memory(job.in, job.out, job.original, 0, [&](ByteReader& r, ByteWriter& w) {
            return decode_stream(*stream, r, w, nullptr);
        });
        destroy_stream(stream);
        if (status == TARVIK_NO_MEMORY) {
            job.status = status;
            return;
        }
        if (status != TARVIK_OK) job.intact = false;
    }
    if (job.out.size() != job.original || XXH3_64bits(job.out.data(), job.out.size()) != job.checksum)
        job.intact = false;
}

static void report(const tarvik_progress* progress, int event, uint64_t plain, uint64_t packed) {
    if (progress != nullptr && progress->report != nullptr) progress->report(progress->context, event, plain, packed);
}

// ---- The pipeline, both directions -----------------------------------------------

// run_pipeline: the calling thread's loop. `next(job, more)` fills a fresh job from
// the input and returns whether there is one (clearing `more` when the input has no
// further job); the workers run `code_block` on it; `finish(job)` takes each job in
// input order once it is done, and its status other than TARVIK_OK ends the loop.
template <class Next, class Finish>
static tarvik_status run_pipeline(int workers, void (*code_block)(const RunSettings&, BlockJob&),
                                  const RunSettings& settings, Next next, Finish finish) {
    try {
        std::deque<std::unique_ptr<BlockJob>> in_flight;  // before the pool: they outlive it
        WorkerPool pool;
        const auto work = [code_block, &settings](PoolJob& job) { code_block(settings, static_cast<BlockJob&>(job)); };
        workers = start_workers(pool, workers, work);
        if (workers == 0) return TARVIK_NO_MEMORY;
        bool more = true;
        for (;;) {
            while (more && in_flight.size() < 2 * (size_t)workers) {
                in_flight.push_back(std::make_unique<BlockJob>());
                if (!next(*in_flight.back(), more)) {
                    in_flight.pop_back();
                    break;
                }
                submit_job(pool, in_flight.back().get());
            }
            if (in_flight.empty()) return TARVIK_OK;
            BlockJob& job = *in_flight.front();
            wait_for_job(pool, &job);
            const tarvik_status status = finish(job);
            if (status != TARVIK_OK) return status;
            in_flight.pop_front();
        }
    } catch (const std::bad_alloc&) {
        return TARVIK_NO_MEMORY;
    }
}

// The block coders catch their own failures: a worker must not throw.
static void encode_block_safely(const RunSettings& settings, BlockJob& job) {
    try {
        encode_block(settings, job);
    } catch (const std::bad_alloc&) {
        job.status = TARVIK_NO_MEMORY;
    }
}

static void decode_block_safely(const RunSettings& settings, BlockJob& job) {
    try {
        decode_block(settings, job);
    } catch (const std::bad_alloc&) {
        job.status = TARVIK_NO_MEMORY;
    }
}

// ---- Compression ----------------------------------------------------------------

tarvik_status compress_blocks(const BlockFormat& format, int workers, ByteReader& in, ByteWriter& out,
                              const tarvik_progress* progress, tarvik_totals& totals) {
    totals.workers = workers;
    unsigned char header[block_header_bytes];
    make_block_header(format, header);
    write_bytes(out, header, sizeof header);
    uint64_t packed = sizeof header, plain = 0;
    report(progress, TARVIK_STARTED, 0, packed);

    XXH3_state_t* whole = XXH3_createState();
    if (whole == nullptr) return TARVIK_NO_MEMORY;
    XXH3_64bits_reset(whole);
    const size_t block_size = (size_t)1 << format.block_log2;
    const auto next = [&](BlockJob& job, bool& more) {
        read_up_to(in, job.in, block_size);
        if (job.in.size() < block_size) more = false;
        if (job.in.empty()) return false;
        XXH3_64bits_update(whole, job.in.data(), job.in.size());
        return true;
    };
    const auto finish = [&](BlockJob& job) {
        if (job.status != TARVIK_OK) return job.status;
        write_block_record(out, {job.original, (uint32_t)job.out.size(), job.stored, job.checksum});
        write_bytes(out, job.out.data(), job.out.size());
        plain += job.original;
        packed += block_record_bytes + job.out.size();
        report(progress, TARVIK_RUNNING, plain, packed);
        return out.failed ? TARVIK_WRITE_ERROR : TARVIK_OK;
    };
    tarvik_status status = run_pipeline(workers, encode_block_safely, format.settings, next, finish);
    if (status == TARVIK_OK && in.failed) status = TARVIK_READ_ERROR;
    if (status == TARVIK_OK) {
        write_end_record(out, {plain, XXH3_64bits_digest(whole)});
        packed += end_record_bytes;
        drain(out);
        if (out.failed) status = TARVIK_WRITE_ERROR;
    }
    XXH3_freeState(whole);
    totals.plain_bytes = plain;
    totals.packed_bytes = packed;
    return status;
}

// ---- Decompression --------------------------------------------------------------

tarvik_status decompress_blocks(const BlockFormat& format, int workers, ByteReader& in, ByteWriter& out,
                                const tarvik_progress* progress, tarvik_totals& totals) {
    totals.workers = workers;
    uint64_t packed = block_header_bytes, plain = 0;
    report(progress, TARVIK_STARTED, 0, packed);
    XXH3_state_t* whole = XXH3_createState();
    if (whole == nullptr) return TARVIK_NO_MEMORY;
    XXH3_64bits_reset(whole);

    uint64_t block = 0;  // the next block to be written
    bool ended = false;  // the end record's zero was read
    // Damage found while reading the framing, before the block it names reaches the
    // front: the block's index and its original length as far as it is known.
    bool framing_damaged = false;
    uint64_t framing_block = 0, blocks_read = 0;
    uint32_t framing_length = 0;
    const auto next = [&](BlockJob& job, bool& more) {
        BlockRecord record;
        const RecordKind kind = read_record(in, format, record, packed);
        more = false;
        if (kind == RecordKind::end) {
            ended = true;
            return false;
        }
        if (kind == RecordKind::block) {
            packed += read_up_to(in, job.in, record.stored_length);
            if (job.in.size() == record.stored_length) {
                job.original = record.original;
                job.stored = record.stored;
                job.checksum = record.checksum;
                ++blocks_read;
                more = true;
                return true;
            }
        }
        framing_damaged = true;
        framing_block = blocks_read;
        framing_length = record.original;
        return false;
    };
    const auto finish = [&](BlockJob& job) {
        if (job.status != TARVIK_OK) return job.status;
        if (!job.intact) {
            totals.damaged_block = block;
            totals.damaged_from = plain;
            totals.damaged_to = plain + job.original;
            return TARVIK_DAMAGED;
        }
        write_bytes(out, job.out.data(), job.out.size());
        XXH3_64bits_update(whole, job.out.data(), job.out.size());
        plain += job.out.size();
        ++block;
        report(progress, TARVIK_RUNNING, plain, packed);
        return out.failed ? TARVIK_WRITE_ERROR : TARVIK_OK;
    };
    tarvik_status status = run_pipeline(workers, decode_block_safely, format.settings, next, finish);
    if (status == TARVIK_OK && in.failed) status = TARVIK_READ_ERROR;
    if (status == TARVIK_OK && framing_damaged) {
        status = TARVIK_DAMAGED;
        totals.damaged_block = framing_block;
        totals.damaged_from = plain;
        totals.damaged_to = plain + framing_length;
    }
    if (status == TARVIK_OK) {
        // The end record: the total length and checksum, and nothing after it. Its
        // damage names the place after the last block.
        EndRecord end;
        const bool intact = ended && read_end_record(in, end, packed) && end.total == plain &&
                            end.checksum == XXH3_64bits_digest(whole) && at_end(in);
        if (in.failed) {
            status = TARVIK_READ_ERROR;
        } else if (!intact) {
            status = TARVIK_DAMAGED;
            totals.damaged_block = block;
            totals.damaged_from = totals.damaged_to = plain;
        }
    }
    drain(out);
    if (status == TARVIK_OK && out.failed) status = TARVIK_WRITE_ERROR;
    XXH3_freeState(whole);
    totals.plain_bytes = plain;
    totals.packed_bytes = packed;
    return status;
}
