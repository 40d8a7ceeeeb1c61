// The block container: framing, the per-block coders, and the workers.
//
// The calling thread reads the blocks in order, hands each to the next free worker
// and writes the results in order; at most two blocks per worker are in flight, so
// the memory is bounded by the workers' streams plus four blocks per worker.
#include "codec/blocks.h"

#include <sched.h>
#include <xxhash.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "codec/coding_loops.h"
#include "codec/memory_io.h"

using Bytes = std::vector<unsigned char>;

constexpr uint32_t stored_flag = 0x80000000u;
constexpr size_t record_bytes = 16;  // u32 original, u32 stored, u64 checksum
constexpr size_t header_bytes = sizeof(ContainerHeader::bytes);  // a single stream's header

// ---- Framing --------------------------------------------------------------------

static void put_u32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}
static void put_u64(unsigned char* p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = (unsigned char)(v >> (8 * i));
}
static uint32_t get_u32(const unsigned char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = v << 8 | p[i];
    return v;
}
static uint64_t get_u64(const unsigned char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | p[i];
    return v;
}

void make_block_header(const BlockFormat& f, unsigned char h[8]) {
    const RunSettings& s = f.settings;
    h[0] = 0x01;
    h[1] = block_container_id;
    h[2] = (unsigned char)s.SpeedMode;
    h[3] = (unsigned char)s.MemoryLevel;
    h[4] = (unsigned char)(s.image_detection | s.audio_detection << 1 | s.UseHitCache << 2);
    h[5] = (unsigned char)f.block_log2;
    h[6] = h[7] = 0;
}

bool parse_block_header(const unsigned char* h, size_t n, BlockFormat& f) {
    if (n < 8 || h[0] != 0x01 || h[1] != block_container_id || h[2] > 2 || h[3] > 9 || h[4] > 7) return false;
    if (h[5] < TARVIK_MIN_BLOCK_LOG2 || h[5] > TARVIK_MAX_BLOCK_LOG2 || h[6] != 0 || h[7] != 0) return false;
    RunSettings& s = f.settings;
    s = RunSettings();
    s.SpeedMode = h[2];
    s.MemoryLevel = h[3];
    s.image_detection = h[4] & 1;
    s.audio_detection = h[4] >> 1 & 1;
    s.UseHitCache = h[4] >> 2 & 1;
    f.block_log2 = h[5];
    return true;
}

// ---- Workers --------------------------------------------------------------------

int processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set) > 0 ? CPU_COUNT(&set) : 1;
    const unsigned n = std::thread::hardware_concurrency();
    return n > 0 ? (int)n : 1;
}

// The memory the machine has available (MemAvailable), or 0 when unknown.
static uint64_t available_memory() {
    FILE* f = std::fopen("/proc/meminfo", "r");
    if (f == nullptr) return 0;
    char line[256];
    unsigned long long kib = 0;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) break;
    std::fclose(f);
    return (uint64_t)kib * 1024;
}

int usable_workers(int requested, const BlockFormat& format) {
    int workers = requested > 0 ? requested : processors();
    const StoreSizes sizes = size_stores(format.settings);
    // A worker's stream (the model store and the fixed tables) and up to four blocks.
    const uint64_t per_worker = ((uint64_t)sizes.MemoryMegabytes + 32) << 20;
    const uint64_t each = per_worker + (4ull << format.block_log2);
    const uint64_t available = available_memory();
    if (available > 0 && (uint64_t)workers * each > available) workers = (int)(available / each);
    return workers < 1 ? 1 : workers;
}

// One block on its way through a worker.
struct BlockJob {
    Bytes in;                 // encoder: the original bytes; decoder: the stored bytes
    Bytes out;                // encoder: the stored bytes; decoder: the restored bytes
    uint32_t original = 0;    // original length
    bool stored = false;      // kept as it is
    uint64_t checksum = 0;    // XXH3-64 of the original bytes
    bool intact = true;       // decoder: lengths and checksum agree
    tarvik_status status = TARVIK_OK;
    bool done = false;
};

// A fixed set of threads taking jobs in the order given. Destroying the pool drops
// the jobs not yet started and waits for those running, so the jobs must outlive it.
class WorkerPool {
public:
    template <class Work>
    WorkerPool(int workers, Work work) {
        for (int i = 0; i < workers; ++i)
            threads_.emplace_back([this, work] {
                for (;;) {
                    BlockJob* job;
                    {
                        std::unique_lock<std::mutex> lock(mutex_);
                        work_ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
                        if (queue_.empty()) return;
                        job = queue_.front();
                        queue_.pop_front();
                    }
                    work(*job);
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        job->done = true;
                    }
                    job_done_.notify_all();
                }
            });
    }
    ~WorkerPool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        work_ready_.notify_all();
        for (std::thread& t : threads_) t.join();
    }
    void submit(BlockJob* job) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queue_.push_back(job);
        }
        work_ready_.notify_one();
    }
    void wait(BlockJob* job) {
        std::unique_lock<std::mutex> lock(mutex_);
        job_done_.wait(lock, [job] { return job->done; });
    }

private:
    std::vector<std::thread> threads_;
    std::mutex mutex_;
    std::condition_variable work_ready_, job_done_;
    std::deque<BlockJob*> queue_;
    bool stopping_ = false;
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
    io->source = {in.data(), in.size(), 0};
    io->sink.limit = limit;
    io->reader.source = {&io->source, read_memory};
    io->writer.sink = {&io->sink, write_memory};
    const tarvik_status status = call(io->reader, io->writer);
    out.assign(io->sink.data + (skip < io->sink.size ? skip : io->sink.size), io->sink.data + io->sink.size);
    std::free(io->sink.data);
    return status;
}

// Reads up to `n` bytes into `bytes` (emptied first) and returns how many came. The
// buffer grows a MiB at a time, so a short last block or a truncated file touches
// no more memory than the bytes that came.
static size_t read_block(ByteReader& in, Bytes& bytes, size_t n) {
    const size_t step = (size_t)1 << 20;
    bytes.clear();
    bytes.reserve(n);
    while (bytes.size() < n) {
        const size_t old = bytes.size(), want = n - old < step ? n - old : step;
        bytes.resize(old + want);
        const size_t got = read_bytes(in, bytes.data() + old, want);
        bytes.resize(old + got);
        if (got < want) break;
    }
    return bytes.size();
}

// Codes one block as a single stream with fresh models; keeps it as it is when that
// is not shorter.
static void encode_block(const RunSettings& settings, BlockJob& job) {
    job.checksum = XXH3_64bits(job.in.data(), job.in.size());
    Stream* stream = create_stream(settings);
    if (stream == nullptr) {
        job.status = TARVIK_NO_MEMORY;
        return;
    }
    // The block keeps the code stream without the single-stream header in front.
    job.status = over_memory(job.in, job.out, SIZE_MAX, header_bytes, [&](ByteReader& r, ByteWriter& w) {
        return encode_stream(*stream, r, w, nullptr);
    });
    destroy_stream(stream);
    if (job.status == TARVIK_WRITE_ERROR) job.status = TARVIK_NO_MEMORY;  // the memory sink
    if (job.status != TARVIK_OK) return;
    job.stored = job.out.size() >= job.in.size();
    if (job.stored) job.out = job.in;
}

// Restores one block and checks it; a block that does not come back whole, at its
// length and with its checksum, is damaged. The restored bytes never exceed the
// original length, whatever the stored bytes say.
static void decode_block(const RunSettings& settings, BlockJob& job) {
    if (job.stored) {
        job.out = job.in;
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

// ---- Compression ----------------------------------------------------------------

tarvik_status compress_blocks(const BlockFormat& format, int workers, ByteReader& in, ByteWriter& out,
                              const tarvik_progress* progress, tarvik_totals& totals) {
    totals.workers = workers;
    unsigned char header[8];
    make_block_header(format, header);
    write_bytes(out, header, sizeof header);
    uint64_t packed = sizeof header, plain = 0;
    report(progress, TARVIK_STARTED, 0, packed);

    XXH3_state_t* whole = XXH3_createState();
    if (whole == nullptr) return TARVIK_NO_MEMORY;
    XXH3_64bits_reset(whole);
    const size_t block_size = (size_t)1 << format.block_log2;
    tarvik_status status = TARVIK_OK;
    {
        std::deque<std::unique_ptr<BlockJob>> in_flight;  // before the pool: they outlive it
        WorkerPool pool(workers, [&format](BlockJob& job) { encode_block(format.settings, job); });
        bool input_done = false;
        while (status == TARVIK_OK) {
            while (!input_done && in_flight.size() < 2 * (size_t)workers) {
                auto job = std::make_unique<BlockJob>();
                read_block(in, job->in, block_size);
                if (job->in.size() < block_size) input_done = true;
                if (job->in.empty()) break;
                XXH3_64bits_update(whole, job->in.data(), job->in.size());
                pool.submit(job.get());
                in_flight.push_back(std::move(job));
            }
            if (in_flight.empty()) break;
            BlockJob& job = *in_flight.front();
            pool.wait(&job);
            if (job.status != TARVIK_OK) {
                status = job.status;
                break;
            }
            unsigned char record[record_bytes];
            put_u32(record, (uint32_t)job.in.size());
            put_u32(record + 4, (uint32_t)job.out.size() | (job.stored ? stored_flag : 0));
            put_u64(record + 8, job.checksum);
            write_bytes(out, record, sizeof record);
            write_bytes(out, job.out.data(), job.out.size());
            plain += job.in.size();
            packed += sizeof record + job.out.size();
            in_flight.pop_front();
            if (out.failed) status = TARVIK_WRITE_ERROR;
            report(progress, TARVIK_RUNNING, plain, packed);
        }
    }
    if (status == TARVIK_OK && in.failed) status = TARVIK_READ_ERROR;
    if (status == TARVIK_OK) {
        unsigned char end[20];
        put_u32(end, 0);
        put_u64(end + 4, plain);
        put_u64(end + 12, XXH3_64bits_digest(whole));
        write_bytes(out, end, sizeof end);
        packed += sizeof end;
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
    uint64_t packed = 8, plain = 0;
    report(progress, TARVIK_STARTED, 0, packed);
    XXH3_state_t* whole = XXH3_createState();
    if (whole == nullptr) return TARVIK_NO_MEMORY;
    XXH3_64bits_reset(whole);
    const uint32_t block_size = 1u << format.block_log2;

    tarvik_status status = TARVIK_OK;
    uint64_t block = 0;  // the next block to be written
    // Damage found while reading the framing, before the block it names reaches the
    // front: the block index and its original length as far as it is known.
    bool framing_damaged = false;
    uint64_t framing_block = 0;
    uint32_t framing_length = 0;
    bool ended = false;
    {
        std::deque<std::unique_ptr<BlockJob>> in_flight;  // before the pool: they outlive it
        WorkerPool pool(workers, [&format](BlockJob& job) { decode_block(format.settings, job); });
        uint64_t blocks_read = 0;
        while (status == TARVIK_OK) {
            while (!ended && !framing_damaged && in_flight.size() < 2 * (size_t)workers) {
                unsigned char record[record_bytes];
                const size_t got = read_bytes(in, record, 4);
                if (got == 4 && get_u32(record) == 0) {  // the end record
                    ended = true;
                    break;
                }
                auto job = std::make_unique<BlockJob>();
                const bool whole_record = got == 4 && read_bytes(in, record + 4, record_bytes - 4) == record_bytes - 4;
                job->original = whole_record || got == 4 ? get_u32(record) : 0;
                const uint32_t stored_length = get_u32(record + 4) & ~stored_flag;
                job->stored = (get_u32(record + 4) & stored_flag) != 0;
                job->checksum = get_u64(record + 8);
                bool sound = whole_record && job->original <= block_size && stored_length <= block_size &&
                             (!job->stored || stored_length == job->original);
                if (sound) {
                    sound = read_block(in, job->in, stored_length) == stored_length;
                }
                packed += got + (whole_record ? record_bytes - 4 + job->in.size() : 0);
                if (!sound) {
                    framing_damaged = true;
                    framing_block = blocks_read;
                    framing_length = job->original < block_size ? job->original : block_size;
                    break;
                }
                ++blocks_read;
                pool.submit(job.get());
                in_flight.push_back(std::move(job));
            }
            if (in_flight.empty()) break;
            BlockJob& job = *in_flight.front();
            pool.wait(&job);
            if (job.status != TARVIK_OK) {
                status = job.status;
                break;
            }
            if (!job.intact) {
                status = TARVIK_DAMAGED;
                totals.damaged_block = block;
                totals.damaged_from = plain;
                totals.damaged_to = plain + job.original;
                break;
            }
            write_bytes(out, job.out.data(), job.out.size());
            XXH3_64bits_update(whole, job.out.data(), job.out.size());
            plain += job.out.size();
            ++block;
            in_flight.pop_front();
            if (out.failed) status = TARVIK_WRITE_ERROR;
            report(progress, TARVIK_RUNNING, plain, packed);
        }
    }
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
        unsigned char end[16];
        const bool intact = ended && read_bytes(in, end, sizeof end) == sizeof end && get_u64(end) == plain &&
                            get_u64(end + 8) == XXH3_64bits_digest(whole) && at_end(in);
        packed += ended ? 4 + sizeof end : 0;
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
