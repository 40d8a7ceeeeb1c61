// The block container: the per-block coders and the pipeline that feeds them.
//
// The calling thread reads the blocks in order, hands each to the next free worker
// and writes the results in order; at most two blocks per worker are in flight, so
// the memory is bounded by the workers' streams plus four blocks per worker.
#include "container/container.h"

#include <xxhash.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>

#include "cm/cm.h"
#include "container/worker_pool.h"
#include "io/memory_io.h"
#include "platform/machine.h"
#include "platform/simd.h"
#include "stream/stream.h"

#if TARVIK_SSE
#include <smmintrin.h>
#endif

constexpr size_t stream_header_bytes = sizeof(ContainerHeader::bytes);

constexpr uint64_t thread_reserve = (uint64_t)72 << 20;  // a worker thread's stack and heap arena
constexpr uint64_t input_chunk = (uint64_t)1 << 20;      // the calling thread reads the input so much at a time
constexpr size_t cutter_slack = (size_t)1 << 16;          // literals a read may decide beyond a chunk (held ones)

uint64_t worker_memory(const BlockFormat& format) {
    uint64_t coder = stream_memory(format.settings);
    if (format.layout == strongest_layout) {
        // One coder at a time: the mixing model, or the stream of coder 2.
        const uint64_t mixing = cm_memory(format.settings.MemoryLevel);
        if (mixing > coder) coder = mixing;
    }
    return coder + (6ull << format.block_log2) + 2 * (sizeof(ByteReader) + sizeof(ByteWriter)) + thread_reserve;
}

uint64_t container_memory(const BlockFormat& format, int workers) {
    uint64_t calling_thread = ((uint64_t)1 << format.block_log2) + input_chunk;
    if (format.reach_log2 != 0)
        calling_thread += ((uint64_t)1 << format.reach_log2) + dedup_index_bytes((uint32_t)format.reach_log2) +
                          ((uint64_t)1 << format.block_log2) + dedup_piece_bytes;
    if (format.settings.image_detection || format.settings.audio_detection)
        calling_thread += (uint64_t)size_stores(settings_for(2, 0)).history_size + 65535;
    return (uint64_t)workers * worker_memory(format) + calling_thread;
}

int usable_workers(int requested, const BlockFormat& format) {
    int workers = requested > 0 ? requested : processors();
    const uint64_t each = worker_memory(format);
    const uint64_t available = available_memory();
    if ((uint64_t)workers * each > available) workers = (int)(available / each);
    return workers < 1 ? 1 : workers;
}

// ---- The reports ------------------------------------------------------------------

// ReportHub: the reports of one run, from the calling thread and (with
// worker_reports) from the workers' streams, one at a time.
struct ReportHub {
    const tarvik_progress* progress = nullptr;  // may be null
    const std::atomic<bool>* stop = nullptr;    // may be null
    bool worker_reports = false;
    std::mutex mutex;                        // held while `progress` is called
    std::atomic<uint64_t> in_blocks{0};      // original bytes the workers' streams reported of unfinished blocks
    uint64_t finished = 0;                   // under mutex: original bytes of the blocks finished
    uint64_t packed = 0;                     // under mutex: packed bytes of the calling thread's last report
    uint64_t last_plain = 0;                 // under mutex: the plain bytes last reported
};

static void start_hub(ReportHub& hub, const tarvik_progress* progress, const RunControl* control) {
    hub.progress = progress != nullptr && progress->report != nullptr ? progress : nullptr;
    if (control != nullptr) {
        hub.stop = control->stop;
        hub.worker_reports = control->worker_reports;
    }
}

static bool stop_requested(const ReportHub& hub) {
    return hub.stop != nullptr && hub.stop->load(std::memory_order_relaxed);
}

// hub_report: a report of the calling thread. Without worker reports it passes
// (plain, packed) on as they are; with them plain is the aggregate, as the
// workers report it.
static void hub_report(ReportHub& hub, int event, uint64_t plain, uint64_t packed) {
    if (hub.progress == nullptr) return;
    std::lock_guard<std::mutex> lock(hub.mutex);
    hub.packed = packed;
    if (hub.worker_reports && event == TARVIK_RUNNING) {
        const uint64_t sum = hub.finished + hub.in_blocks.load(std::memory_order_relaxed);
        plain = sum > hub.last_plain ? sum : hub.last_plain;
    }
    hub.last_plain = plain;
    hub.progress->report(hub.progress->context, event, plain, packed);
}

// start_reports: sets the hub up for a run and reports its start (`packed` bytes so
// far); false when the caller asked to stop at that report.
static bool start_reports(ReportHub& hub, const tarvik_progress* progress, const RunControl* control,
                          uint64_t packed) {
    start_hub(hub, progress, control);
    hub_report(hub, TARVIK_STARTED, 0, packed);
    return !stop_requested(hub);
}

// hub_block_done: a block left the pipeline: its stream's reports (`reported` bytes)
// give way to its whole original length `plain`.
static void hub_block_done(ReportHub& hub, uint64_t reported, uint64_t plain) {
    hub.in_blocks.fetch_sub(reported, std::memory_order_relaxed);
    std::lock_guard<std::mutex> lock(hub.mutex);
    hub.finished += plain;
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
    // Layout 1: the record's extra bytes, what they say, and the check of the record
    // before it, on which its own is chained.
    Bytes extra;
    BlockExtra parsed;
    uint64_t previous_check = 0;
    bool chained = false;     // the check is layout 1's (else layout 0's plain XXH3-64)
    // The run's reports and stop request, and the original bytes this block's stream
    // has reported so far (written by the worker, read after the job is done).
    ReportHub* hub = nullptr;
    uint64_t reported = 0;
    uint64_t ref_bytes = 0;   // encoder: the bytes of the block's references
    bool media = false;       // encoder: the detection found a media header in the block
};

// worker_report: the progress hook of a worker's stream: its original bytes join
// the run's aggregate, which goes to the caller's progress.
static void worker_report(void* context, int event, uint64_t plain, uint64_t) {
    BlockJob& job = *static_cast<BlockJob*>(context);
    if (event != TARVIK_RUNNING || plain < job.reported) return;
    ReportHub& hub = *job.hub;
    hub.in_blocks.fetch_add(plain - job.reported, std::memory_order_relaxed);
    job.reported = plain;
    std::lock_guard<std::mutex> lock(hub.mutex);
    const uint64_t sum = hub.finished + hub.in_blocks.load(std::memory_order_relaxed);
    if (sum > hub.last_plain) hub.last_plain = sum;
    hub.progress->report(hub.progress->context, TARVIK_RUNNING, hub.last_plain, hub.packed);
}

// Whether a block's coder reports the run's progress from its worker.
static bool reports_in_block(const BlockJob& job) {
    return job.hub != nullptr && job.hub->worker_reports && job.hub->progress != nullptr;
}

// The hook and the stop request a block's stream (or mixing model) runs with.
static const tarvik_progress* stream_hook(BlockJob& job, tarvik_progress& hook) {
    if (!reports_in_block(job)) return nullptr;
    hook = {&job, worker_report};
    return &hook;
}

// The mixing model's reports join the run's aggregate as a stream's do.
static void mixing_report(void* context, uint64_t bytes) { worker_report(context, TARVIK_RUNNING, bytes, 0); }

static CmControl mixing_control(BlockJob& job) {
    CmControl control;
    if (job.hub == nullptr) return control;
    control.stop = job.hub->stop;
    if (reports_in_block(job)) {
        control.report = mixing_report;
        control.context = &job;
    }
    return control;
}

// The status of a mixing model's run that did not end cm_ok.
static tarvik_status mixing_status(CmResult result) {
    return result == cm_cancelled ? TARVIK_CANCELLED : result == cm_damaged ? TARVIK_DAMAGED : TARVIK_NO_MEMORY;
}

static bool job_stopped(BlockJob& job) {
    if (job.hub == nullptr || !stop_requested(*job.hub)) return false;
    job.status = TARVIK_CANCELLED;
    return true;
}

// The check a block's record carries for literals `data`.
static uint64_t block_check(const BlockJob& job, const Bytes& data) {
    if (!job.chained) return XXH3_64bits(data.data(), data.size());
    return record_check(job.previous_check, data.data(), data.size(), job.extra);
}

// Runs a stream call over memory: the `size` bytes at `in` as the source, `out` (up to
// `limit` bytes) as the sink, less its first `skip` bytes; the reader and writer live
// on the heap (they are 64 KiB each).
template <class Call>
static tarvik_status over_memory(const unsigned char* in, size_t size, Bytes& out, size_t limit, size_t skip,
                                 Call call) {
    struct Io {
        MemorySource source;
        MemorySink sink;
        ByteReader reader;
        ByteWriter writer;
    };
    std::unique_ptr<Io> io(new (std::nothrow) Io);
    if (!io) return TARVIK_NO_MEMORY;
    io->source = memory_source(in, size);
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

// Codes one block as a single stream of `settings` with fresh models into job.out,
// without the single-stream header but for its last `keep` bytes. The stream stops at
// `stop` (the run's by default) and reports to `progress` (the worker's hook by
// default).
static void encode_as_stream(const RunSettings& settings, BlockJob& job, size_t keep,
                             const std::atomic<bool>* stop = nullptr, const tarvik_progress* progress = nullptr) {
    Stream* stream = create_stream(settings);
    if (stream == nullptr) {
        job.status = TARVIK_NO_MEMORY;
        return;
    }
    if (job.parsed.primed) prime_stream(*stream, job.parsed.prime);
    stream->stop = stop != nullptr ? stop : job.hub != nullptr ? job.hub->stop : nullptr;
    tarvik_progress hook;
    if (progress == nullptr) progress = stream_hook(job, hook);
    job.status = over_memory(job.in.data(), job.in.size(), job.out, SIZE_MAX, stream_header_bytes - keep,
                             [&](ByteReader& r, ByteWriter& w) { return encode_stream(*stream, r, w, progress); });
    destroy_stream(stream);
    if (job.status == TARVIK_WRITE_ERROR) job.status = TARVIK_NO_MEMORY;  // the memory sink
}

// A media block's two coders: the mixing model codes the block first, noting its code's
// length every 65,536 bytes; the stream of speed setting 0 then gives up (`behind`) once,
// past race_start bytes (128 KiB), its code is longer than the mixing model's was at the same
// point by more than 1/race_margin plus race_slack bytes: from so far behind it does not
// catch up in practice, and the stream, the slower coder, is spared the rest.
constexpr uint64_t race_start = 1 << 17;
constexpr uint64_t race_margin = 50, race_slack = 512;

struct CoderRace {
    BlockJob* job = nullptr;
    const Bytes* code = nullptr;           // the mixing model's code, growing
    std::vector<uint64_t> marks;           // its length after each 65,536 bytes
    std::atomic<bool> behind{false};       // the stream's stop: behind, or the run stopped
    bool forward = false;                  // the worker reports the run's progress
};

static void mixing_race_report(void* context, uint64_t bytes) {
    CoderRace& race = *static_cast<CoderRace*>(context);
    race.marks.push_back(race.code->size());
    if (race.forward) worker_report(race.job, TARVIK_RUNNING, bytes, 0);
}

static void stream_race_report(void* context, int event, uint64_t plain, uint64_t packed) {
    CoderRace& race = *static_cast<CoderRace*>(context);
    if (race.forward) worker_report(race.job, event, plain, packed);
    if (race.job->hub != nullptr && stop_requested(*race.job->hub)) race.behind = true;
    const uint64_t mark = plain / 65536;
    if (event != TARVIK_RUNNING || plain < race_start || mark == 0 || mark > race.marks.size()) return;
    const uint64_t mixing = race.marks[mark - 1], stream = packed - stream_header_bytes + 1;
    if (stream > mixing + mixing / race_margin + race_slack) race.behind = true;
}

// Layout 2: the block's code behind its coder byte. Media (a primed block, or one in
// which the detection found a header) is coded by both coders, the mixing model first,
// and the shorter code is kept (the mixing model's when they tie, or when the stream
// gave up); the block, its code and the code of the other at most are held at once.
static void encode_strongest(const BlockFormat& format, BlockJob& job) {
    const bool both = job.parsed.primed || job.media;
    Bytes code;
    code.reserve(job.in.size() + 16);
    code.push_back(coder_mixing);
    CoderRace race;
    race.job = &job;
    race.code = &code;
    race.forward = reports_in_block(job);
    CmControl control = mixing_control(job);
    if (both) {
        control.report = mixing_race_report;
        control.context = &race;
    }
    const CmResult result = cm_encode(job.in.data(), job.in.size(), format.settings.MemoryLevel, code, control);
    if (result != cm_ok) {
        job.status = mixing_status(result);
        if (job.status == TARVIK_DAMAGED) job.status = TARVIK_NO_MEMORY;  // no outcome of encoding
        return;
    }
    if (both) {
        // The stream's code with the last header byte kept, which becomes the coder byte.
        const tarvik_progress hook = {&race, stream_race_report};
        encode_as_stream(format.settings, job, 1, &race.behind, &hook);
        if (job.status == TARVIK_CANCELLED && !job_stopped(job)) job.status = TARVIK_OK, job.out.clear();  // behind
        if (job.status != TARVIK_OK) return;
        if (!job.out.empty() && job.out.size() < code.size()) {
            job.out[0] = coder_stream;
            return;
        }
    }
    job.out.swap(code);
}

// Codes one block with fresh models (a single stream, or layout 2's coders); keeps it
// as it is when that is not shorter.
static void encode_block(const BlockFormat& format, BlockJob& job) {
    job.original = (uint32_t)job.in.size();
    if (!job.chained) job.checksum = block_check(job, job.in);  // a chained check is the cutter's
    if (job_stopped(job)) return;
    if (format.layout == strongest_layout) encode_strongest(format, job);
    else encode_as_stream(format.settings, job, 0);  // the block keeps the code stream without the header
    if (job.status != TARVIK_OK) return;
    job.stored = job.out.size() >= job.in.size();
    if (job.stored) job.out.swap(job.in);  // the original bytes are not needed after this
}

// Restores the `size` code bytes at `code` as a single stream of `settings` into
// job.out; false when they do not restore as a complete stream.
static bool decode_as_stream(const RunSettings& settings, BlockJob& job, const unsigned char* code, size_t size) {
    Stream* stream = create_stream(settings);
    if (stream == nullptr) {
        job.status = TARVIK_NO_MEMORY;
        return false;
    }
    stream->restore_limit = job.original;
    if (job.parsed.primed) prime_stream(*stream, job.parsed.prime);
    if (job.hub != nullptr) stream->stop = job.hub->stop;
    tarvik_progress hook;
    const tarvik_progress* progress = stream_hook(job, hook);
    const tarvik_status status = over_memory(code, size, job.out, job.original, 0, [&](ByteReader& r, ByteWriter& w) {
        return decode_stream(*stream, r, w, progress);
    });
    destroy_stream(stream);
    if (status == TARVIK_NO_MEMORY || status == TARVIK_CANCELLED) job.status = status;
    return status == TARVIK_OK;
}

// Layout 2: restores a coded block by its coder byte; false when it does not
// restore (an unknown coder byte among that).
static bool decode_strongest(const BlockFormat& format, BlockJob& job) {
    if (job.in.empty()) return false;
    const unsigned char* code = job.in.data() + 1;
    const size_t size = job.in.size() - 1;
    if (job.in[0] == coder_stream) return decode_as_stream(format.settings, job, code, size);
    if (job.in[0] != coder_mixing) return false;
    const CmResult result =
        cm_decode(code, size, job.original, format.settings.MemoryLevel, job.out, mixing_control(job));
    if (result != cm_ok && result != cm_damaged) job.status = mixing_status(result);
    return result == cm_ok;
}

// Restores one block and checks it; a block that does not come back whole, at its
// length and with its checksum, is damaged. The restored bytes never exceed the
// original length, whatever the stored bytes say.
static void decode_block(const BlockFormat& format, BlockJob& job) {
    if (job.stored) {
        job.out.swap(job.in);
    } else {
        if (job_stopped(job)) return;
        const bool restored = format.layout == strongest_layout
                                  ? decode_strongest(format, job)
                                  : decode_as_stream(format.settings, job, job.in.data(), job.in.size());
        if (job.status != TARVIK_OK) return;
        if (!restored) job.intact = false;
    }
    if (job.out.size() != job.original || block_check(job, job.out) != job.checksum) job.intact = false;
}

// ---- The pipeline, both directions -----------------------------------------------

// run_pipeline: the calling thread's loop. `next(job, more)` fills a fresh job from
// the input and returns whether there is one (clearing `more` when the input has no
// further job); the workers run `code_block` on it; `finish(job)` takes each job in
// input order once it is done, and its status other than TARVIK_OK ends the loop.
template <class Next, class Finish>
static tarvik_status run_pipeline(int workers, void (*code_block)(const BlockFormat&, BlockJob&),
                                  const BlockFormat& format, Next next, Finish finish) {
    try {
        std::deque<std::unique_ptr<BlockJob>> in_flight;  // before the pool: they outlive it
        WorkerPool pool;
        const auto work = [code_block, &format](PoolJob& job) { code_block(format, static_cast<BlockJob&>(job)); };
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
static void encode_block_safely(const BlockFormat& format, BlockJob& job) {
    try {
        encode_block(format, job);
    } catch (const std::bad_alloc&) {
        job.status = TARVIK_NO_MEMORY;
    }
}

static void decode_block_safely(const BlockFormat& format, BlockJob& job) {
    try {
        decode_block(format, job);
    } catch (const std::bad_alloc&) {
        job.status = TARVIK_NO_MEMORY;
    }
}

// ---- Compression ----------------------------------------------------------------

// The detection a single stream of the whole literals would run, followed on the
// calling thread so that each block can start in the state it would meet: the
// analysis of speed mode 2 (detection and history alone) and the audio delta.
struct DetectionTrack {
    bool on = false;
    StreamAnalysis analysis;
    AudioDelta audio;
    uint32_t count = 0;  // symbols seen, as a single stream counts them
    ~DetectionTrack() { release_analysis(analysis); }
};

static bool start_track(DetectionTrack& t, const RunSettings& settings) {
    t.on = settings.image_detection != 0 || settings.audio_detection != 0;
    if (!t.on) return true;
    return create_analysis(t.analysis, 2, settings.image_detection != 0, settings.audio_detection != 0,
                           size_stores(settings_for(2, 0)).history_size);
}

// The state a stream starting now would be primed with; false when there is none.
static bool track_prime(const DetectionTrack& t, StreamPrime& prime) {
    const StreamAnalysis& a = t.analysis;
    if (!t.on || (a.AudioSampleBits == 0 && a.PixelBits == 0)) return false;
    prime = StreamPrime();
    prime.AudioSampleBits = a.AudioSampleBits;
    prime.AudioChannels = a.AudioSampleBits != 0 ? a.AudioChannels : 0;
    prime.PixelBits = a.PixelBits;
    prime.image_width = a.PixelBits != 0 ? a.image_width : 0;
    prime.remaining = a.detect_end - t.count;
    for (int i = 0; i < 4; ++i) prime.audio_history[i] = t.audio.history[i];
    return true;
}

// Whether the 16 symbols at `p` are a plain stretch for the detection: no audio (so
// the symbols are the bytes), image data that does not end among them, no wrap of
// the history or of the count, and none of them a symbol that may_complete_header
// would pass on: a line feed two after a 'P', an 'a' after a 't', a 0 thirty after a
// 'B', a space once a "P5"/"P6" line was noted, a '5' while a header waits for its
// maxval. Over such a stretch the detection changes nothing but the history and the
// count. The symbols are put after the history's cursor first, so that each is tested
// against the symbols before it as the detection reads them (the cursor moves only
// when the stretch is plain; otherwise each symbol is appended again in its turn).
static bool plain_stretch(DetectionTrack& t, const unsigned char* p) {
    StreamAnalysis& a = t.analysis;
    if (a.AudioSampleBits != 0 || (uint64_t)t.count + 16 >= (uint64_t)1 << 32) return false;
    if (a.PixelBits != 0 && t.count + 16 > a.detect_end) return false;
    if (a.history_cursor + 16 >= a.history_entries) return false;
    uint8_t* h = a.history + a.history_cursor + 1;  // h[k]: the stretch's symbol k; h[k - m]: m before it
    std::memcpy(h, p, 16);
    const bool space = a.pnm_line_digit != 0, five = a.pgm_pending != 0 || a.ppm_pending != 0;
#if TARVIK_SSE
    const auto at = [h](int m) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(h - m)); };
    const auto is = [](__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); };
    const __m128i v = at(0);
    __m128i hits = _mm_or_si128(_mm_and_si128(is(v, 10), is(at(2), 'P')), _mm_and_si128(is(v, 'a'), is(at(1), 't')));
    hits = _mm_or_si128(hits, _mm_and_si128(is(v, 0), is(at(30), 'B')));
    if (space) hits = _mm_or_si128(hits, is(v, ' '));
    if (five) hits = _mm_or_si128(hits, is(v, '5'));
    return _mm_movemask_epi8(hits) == 0;
#else
    for (int k = 0; k < 16; ++k) {
        const uint8_t c = h[k];
        if ((c == 10 && h[k - 2] == 'P') || (c == 'a' && h[k - 1] == 't') || (c == 0 && h[k - 30] == 'B') ||
            (c == ' ' && space) || (c == '5' && five))
            return false;
    }
    return true;
#endif
}

// The symbols of `data` through the detection, as the encoder's loop passes them.
static void track(DetectionTrack& t, const Bytes& data) {
    if (!t.on) return;
    StreamAnalysis& a = t.analysis;
    for (size_t i = 0; i < data.size(); i += 16) {
        const size_t n = data.size() - i < 16 ? data.size() - i : 16;
        if (n == 16 && plain_stretch(t, data.data() + i)) {
            a.history_cursor += 16;
            a.history_run += 16;
            t.count += 16;
            continue;
        }
        for (size_t k = i; k < i + n; ++k) {
            ++t.count;
            const int32_t symbol =
                a.AudioSampleBits > 0 ? audio_delta(t.audio, a.AudioSampleBits, a.AudioChannels, data[k]) : data[k];
            analyse_symbol_detection_only(a, t.count, symbol);
        }
    }
}

// The calling thread's side of compression: the input read, its duplicates taken
// out, the literals cut into blocks with their references and primes.
struct PendingRef {
    uint64_t at;  // the literal position it applies before
    uint64_t distance, length;
};

struct BlockCutter {
    DedupEncoder* dedup = nullptr;
    Bytes literals;                 // decided literals not yet in a block
    std::deque<PendingRef> refs;    // references not yet in a block
    uint64_t literals_cut = 0;      // literals handed to blocks so far
    uint64_t last_ref_at = 0;       // the literal position of the newest reference
    bool input_done = false;
    Bytes chunk;
    std::vector<DedupRef> new_refs;
    BlockCutter() = default;
    BlockCutter(const BlockCutter&) = delete;
    BlockCutter& operator=(const BlockCutter&) = delete;
    ~BlockCutter() { destroy_dedup_encoder(dedup); }
};

// Reads input until a block can be cut: more than a block of literals decided (so
// that no later reference can fall inside it), or the input ended.
static void fill_cutter(BlockCutter& c, ByteReader& in, XXH3_state_t* whole, uint64_t& plain, size_t block_size) {
    const size_t chunk_size = (size_t)input_chunk;
    while (!c.input_done && c.literals.size() <= block_size) {
        c.chunk.resize(chunk_size);
        const size_t got = read_bytes(in, c.chunk.data(), chunk_size);
        c.chunk.resize(got);
        XXH3_64bits_update(whole, c.chunk.data(), got);
        plain += got;
        c.input_done = got < chunk_size;
        if (c.dedup == nullptr) {
            c.literals.insert(c.literals.end(), c.chunk.begin(), c.chunk.end());
            continue;
        }
        // A reference's literals_before counts from the previous reference, whose
        // position is known: each is placed among the literals as it comes.
        c.new_refs.clear();
        dedup_feed(*c.dedup, c.chunk.data(), got, c.literals, c.new_refs);
        if (c.input_done) dedup_finish(*c.dedup, c.literals, c.new_refs);
        for (const DedupRef& r : c.new_refs) {
            c.last_ref_at += r.literals_before;
            c.refs.push_back({c.last_ref_at, r.distance, r.length});
        }
    }
}

// The references of the block that ends before literal `end`: those before its end,
// and with include_end (the end record's) also those at it. Their offsets count from
// literals_cut, the block's first literal.
static void take_refs(BlockCutter& c, uint64_t end, bool include_end, std::vector<BlockRef>& out) {
    out.clear();
    while (!c.refs.empty() && (c.refs.front().at < end || (include_end && c.refs.front().at == end))) {
        const PendingRef& r = c.refs.front();
        out.push_back({(uint32_t)(r.at - c.literals_cut), r.distance, r.length});
        c.refs.pop_front();
    }
}

tarvik_status compress_blocks(const BlockFormat& format, int workers, ByteReader& in, ByteWriter& out,
                              const tarvik_progress* progress, tarvik_totals& totals, const RunControl* control) {
    totals.workers = workers;
    unsigned char header[block_header_bytes];
    make_block_header(format, header);
    write_bytes(out, header, sizeof header);
    uint64_t packed = sizeof header, plain = 0;
    ReportHub hub;
    if (!start_reports(hub, progress, control, packed)) {
        totals.packed_bytes = packed;
        return TARVIK_CANCELLED;
    }

    XXH3_state_t* whole = XXH3_createState();
    if (whole == nullptr) return TARVIK_NO_MEMORY;
    XXH3_64bits_reset(whole);
    const size_t block_size = (size_t)1 << format.block_log2;
    tarvik_status status = TARVIK_OK;
    try {
        BlockCutter cutter;
        DetectionTrack detection;
        const bool layout_1 = format.layout != 0;  // layout 1's records (layout 2 has them too)
        if (layout_1 && format.reach_log2 != 0) {
            cutter.dedup = create_dedup_encoder((uint32_t)format.reach_log2);
            if (cutter.dedup == nullptr) throw std::bad_alloc();
        }
        // The literals decided but not yet in a block: a block's worth, a read, and the
        // few it may decide beyond them (held ones).
        const size_t literals_room = block_size + (size_t)input_chunk + cutter_slack;
        if (layout_1) cutter.literals.reserve(literals_room);
        if (layout_1 && !start_track(detection, format.settings)) throw std::bad_alloc();
        uint64_t chain = first_check(format);  // the check the next record is chained on
        uint64_t literals_plain = 0;           // literals in the blocks written
        std::vector<BlockRef> block_refs;
        const auto next = [&](BlockJob& job, bool& more) {
            job.hub = &hub;
            if (!layout_1) {
                read_up_to(in, job.in, block_size);
                if (job.in.size() < block_size) more = false;
                if (job.in.empty()) return false;
                XXH3_64bits_update(whole, job.in.data(), job.in.size());
                plain += job.in.size();
                return true;
            }
            fill_cutter(cutter, in, whole, plain, block_size);
            const size_t take = cutter.literals.size() < block_size ? cutter.literals.size() : block_size;
            if (take == 0) {
                more = false;
                return false;
            }
            // The block takes the literals' storage; the few decided beyond it start
            // the next block's, whose room is reserved once, so that it never moves.
            job.in.swap(cutter.literals);
            cutter.literals.reserve(literals_room);
            cutter.literals.assign(job.in.begin() + (ptrdiff_t)take, job.in.end());
            job.in.resize(take);
            const bool last = cutter.input_done && cutter.literals.empty();
            take_refs(cutter, cutter.literals_cut + take, false, block_refs);
            for (const BlockRef& r : block_refs) job.ref_bytes += r.length;
            StreamPrime prime;
            const bool primed = track_prime(detection, prime);
            make_extra(primed ? &prime : nullptr, block_refs, job.extra);
            job.parsed.primed = primed;
            job.parsed.prime = prime;
            const uint32_t detect_end = detection.analysis.detect_end;
            track(detection, job.in);
            job.media = detection.on && detection.analysis.detect_end != detect_end;  // a header was found
            cutter.literals_cut += take;
            job.chained = true;
            job.previous_check = chain;
            job.checksum = chain = block_check(job, job.in);
            if (last) more = false;
            return true;
        };
        const auto finish = [&](BlockJob& job) {
            if (stop_requested(hub)) return TARVIK_CANCELLED;
            if (job.status != TARVIK_OK) return job.status;
            write_block_record(out, format,
                               {job.original, (uint32_t)job.out.size(), job.stored, job.checksum,
                                (uint32_t)job.extra.size()});
            write_bytes(out, job.extra.data(), job.extra.size());
            write_bytes(out, job.out.data(), job.out.size());
            literals_plain += job.original;
            packed += (layout_1 ? 20 : 16) + job.extra.size() + job.out.size();
            hub_block_done(hub, job.reported, job.original + job.ref_bytes);
            hub_report(hub, TARVIK_RUNNING, layout_1 ? plain : literals_plain, packed);
            if (stop_requested(hub)) return TARVIK_CANCELLED;
            return out.failed ? TARVIK_WRITE_ERROR : TARVIK_OK;
        };
        status = run_pipeline(workers, encode_block_safely, format, next, finish);
        if (status == TARVIK_OK && in.failed) status = TARVIK_READ_ERROR;
        if (status == TARVIK_OK) {
            const EndRecord end = {layout_1 ? plain : literals_plain, XXH3_64bits_digest(whole)};
            Bytes extra;
            uint64_t check = 0;
            if (layout_1) {
                take_refs(cutter, cutter.literals_cut, true, block_refs);
                make_extra(nullptr, block_refs, extra);
                check = record_check(chain, nullptr, 0, extra);
            }
            write_end_record(out, format, check, extra, end);
            packed += layout_1 ? 36 + extra.size() : 20;
            drain(out);
            if (out.failed) status = TARVIK_WRITE_ERROR;
            plain = end.total;
        }
    } catch (const std::bad_alloc&) {
        status = TARVIK_NO_MEMORY;
    }
    XXH3_freeState(whole);
    totals.plain_bytes = plain;
    totals.packed_bytes = packed;
    return status;
}

// ---- Decompression --------------------------------------------------------------

// Writes a restored block: its literals with its references among them (layout 1
// with references), or the literals alone. False when a reference does not restore.
// A block without references hands its literals to the window whole (`literals` is
// then left empty).
static bool write_restored(DedupDecoder* dedup, Bytes& literals, const std::vector<BlockRef>& refs,
                           ByteWriter& out, XXH3_state_t* whole) {
    if (dedup == nullptr) {
        write_bytes(out, literals.data(), literals.size());
        XXH3_64bits_update(whole, literals.data(), literals.size());
        return refs.empty();
    }
    if (refs.empty()) {
        dedup_keep(*dedup, literals, out, whole);
        return true;
    }
    size_t at = 0;
    for (const BlockRef& r : refs) {
        dedup_literals(*dedup, literals.data() + at, r.offset - at, out, whole);
        at = r.offset;
        if (!dedup_copy(*dedup, r.distance, r.length, out, whole)) return false;
    }
    dedup_literals(*dedup, literals.data() + at, literals.size() - at, out, whole);
    return true;
}

// Whether each reference of a block whose output starts at `start` copies from bytes
// restored before it, within the reach.
static bool refs_reach(const std::vector<BlockRef>& refs, uint64_t start, const BlockFormat& format) {
    uint64_t at = start;  // the output position before the reference's copy, less its literals
    for (const BlockRef& r : refs) {
        const uint64_t position = at + r.offset;
        if (r.distance > position || r.distance > (uint64_t)1 << format.reach_log2) return false;
        if (r.length > UINT64_MAX - at) return false;
        at += r.length;
    }
    return true;
}

tarvik_status decompress_blocks(const BlockFormat& format, int workers, ByteReader& in, ByteWriter& out,
                                const tarvik_progress* progress, tarvik_totals& totals, uint64_t& blocks,
                                const RunControl* control) {
    totals.workers = workers;
    uint64_t packed = block_header_bytes, plain = 0;
    ReportHub hub;
    if (!start_reports(hub, progress, control, packed)) {
        totals.packed_bytes = packed;
        return TARVIK_CANCELLED;
    }
    const bool layout_1 = format.layout != 0;  // layout 1's records (layout 2 has them too)
    const uint32_t block_size = 1u << format.block_log2;
    // Damage found while reading the framing, before the block it names reaches the
    // front: the block's index and its original length as far as it is known.
    bool framing_damaged = false;
    uint64_t framing_block = 0, blocks_read = 0;
    uint32_t framing_length = 0;
    XXH3_state_t* whole = XXH3_createState();
    if (whole == nullptr) return TARVIK_NO_MEMORY;
    XXH3_64bits_reset(whole);

    tarvik_status status = TARVIK_OK;
    uint64_t block = 0;        // the next block to be written
    uint64_t chain = first_check(format);  // layout 1: the check of the last record read
    bool ended = false;        // the end record's fixed part was read
    bool short_seen = false;   // a block shorter than the block size was read: the end must follow
    BlockRecord end_fixed;
    Bytes end_extra;
    try {
        DedupDecoder* dedup = nullptr;
        if (layout_1 && format.reach_log2 != 0) {
            dedup = create_dedup_decoder((uint32_t)format.reach_log2);
            if (dedup == nullptr) throw std::bad_alloc();
        }
        std::unique_ptr<DedupDecoder, void (*)(DedupDecoder*)> dedup_owner(dedup, destroy_dedup_decoder);
        const auto next = [&](BlockJob& job, bool& more) {
            more = false;
            job.hub = &hub;
            if (framing_damaged) return false;
            BlockRecord record;
            const RecordKind kind = read_record(in, format, record, packed);
            if (kind == RecordKind::end) {
                ended = true;
                end_fixed = record;
                return false;
            }
            bool sound = kind == RecordKind::block && !short_seen;
            if (sound && layout_1) {
                packed += read_up_to(in, job.extra, record.extra_length);
                sound = job.extra.size() == record.extra_length &&
                        parse_extra(job.extra, record.original, format, job.parsed);
            }
            if (sound) {
                packed += read_up_to(in, job.in, record.stored_length);
                sound = job.in.size() == record.stored_length;
            }
            if (!sound) {
                framing_damaged = true;
                framing_block = blocks_read;
                framing_length = record.original;
                return false;
            }
            short_seen = record.original < block_size;
            job.original = record.original;
            job.stored = record.stored;
            job.checksum = record.checksum;
            job.chained = layout_1;
            job.previous_check = chain;
            chain = record.checksum;
            ++blocks_read;
            more = true;
            return true;
        };
        const auto finish = [&](BlockJob& job) {
            if (stop_requested(hub)) return TARVIK_CANCELLED;
            if (job.status != TARVIK_OK) return job.status;
            const uint64_t from = plain;
            uint64_t restored_bytes = job.out.size();
            for (const BlockRef& r : job.parsed.refs) restored_bytes += r.length;
            // Every reference must reach into what is restored before it: checked
            // before any byte of the block is written.
            if (job.intact && !refs_reach(job.parsed.refs, plain, format)) job.intact = false;
            if (job.intact && !write_restored(dedup, job.out, job.parsed.refs, out, whole)) job.intact = false;
            if (!job.intact) {
                totals.damaged_block = block;
                totals.damaged_from = from;
                totals.damaged_to = from + job.original;
                for (const BlockRef& r : job.parsed.refs) totals.damaged_to += r.length;
                return TARVIK_DAMAGED;
            }
            plain += restored_bytes;
            ++block;
            hub_block_done(hub, job.reported, plain - from);
            hub_report(hub, TARVIK_RUNNING, plain, packed);
            if (stop_requested(hub)) return TARVIK_CANCELLED;
            return out.failed ? TARVIK_WRITE_ERROR : TARVIK_OK;
        };
        status = run_pipeline(workers, decode_block_safely, format, next, finish);
        if (status == TARVIK_OK && in.failed) status = TARVIK_READ_ERROR;
        if (status == TARVIK_OK && framing_damaged) {
            status = TARVIK_DAMAGED;
            totals.damaged_block = framing_block;
            totals.damaged_from = plain;
            totals.damaged_to = plain + framing_length;
        }
        if (status == TARVIK_OK) {
            // The end record: its references (layout 1), the total length and checksum.
            // Its damage names the place after the last block.
            BlockExtra end_refs;
            bool intact = ended;
            if (intact && layout_1) {
                packed += read_up_to(in, end_extra, end_fixed.extra_length);
                intact = end_extra.size() == end_fixed.extra_length && parse_extra(end_extra, 0, format, end_refs) &&
                         record_check(chain, nullptr, 0, end_extra) == end_fixed.checksum;
                if (intact) {
                    Bytes no_literals;
                    intact = refs_reach(end_refs.refs, plain, format) &&
                             write_restored(dedup, no_literals, end_refs.refs, out, whole);
                    for (const BlockRef& r : end_refs.refs) plain += r.length;
                }
            }
            EndRecord end;
            intact = intact && read_end_record(in, end, packed) && end.total == plain &&
                     end.checksum == XXH3_64bits_digest(whole);
            if (in.failed) {
                status = TARVIK_READ_ERROR;
            } else if (!intact) {
                status = TARVIK_DAMAGED;
                totals.damaged_block = block;
                totals.damaged_from = totals.damaged_to = plain;
            }
        }
    } catch (const std::bad_alloc&) {
        status = TARVIK_NO_MEMORY;
    }
    drain(out);
    if (status == TARVIK_OK && out.failed) status = TARVIK_WRITE_ERROR;
    XXH3_freeState(whole);
    if (totals.damaged_block != TARVIK_NO_BLOCK) totals.damaged_block += blocks;
    blocks += block;
    totals.plain_bytes = plain;
    totals.packed_bytes = packed;
    return status;
}
