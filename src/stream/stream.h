// stream.h: the single stream: one stream object, and the encoder and decoder runs
// over it (coding_loops.cpp; the model calls in their order in model_steps.h).
//
// A Stream holds everything one stream needs: its settings and store sizes, every
// model, the coder, the loop's per-symbol flags and the statistics. Streams share
// nothing, so several can run at once on different threads.
//
// Both loops make the same model calls with the same arguments in the same order,
// per symbol and per bit; only the source of each bit differs. That order is part of
// the compressed format.
#pragma once

#include <atomic>
#include <cstdint>

#include "analysis/stream_analysis.h"
#include "coder/arith_coder.h"
#include "counters/counter_table.h"
#include "dmc/dmc_graph.h"
#include "io/byte_io.h"
#include "mixer/mixer.h"
#include "stream/memory_budget.h"
#include "stream/stream_header.h"
#include "tarvik.h"
#include "transform/audio_delta.h"
#include "transform/hitcache.h"

// What a run did, for the statistics and for tests.
struct CodingStats {
    uint64_t expansion_resets = 0;  // expansion-triggered resets of the graphs
    bool early_end = false;         // the encoder wrote the early-end tail (low)
    int32_t usual_tail = 0;         // high - 1 after the end symbol
    uint64_t plain_bytes = 0;       // original bytes read (encoder) or restored (decoder)
    uint64_t packed_bytes = 0;      // bytes of the compressed stream, header included
};

struct Stream {
    RunSettings settings;
    StoreSizes sizes;
    DmcModels dmc;
    CounterModels counters;
    StreamAnalysis analysis;
    MixerState mixer;
    HitCache hitcache;
    AudioDelta audio;

    // The coding loop's own state.
    SymbolFlags flags;
    float final_p0 = 0.0f;       // the coder's probability of a 0 for the last bit
    uint32_t symbol_count = 0;   // the format's 1-based symbol number; wraps at 2^32
    uint64_t code_bytes = 3;     // code bytes so far (3 start or tail bytes included)
    uint64_t code_bytes_at_check = 3;
    ArithEncoder encoder;
    ArithDecoder decoder;
    CodingStats stats;
    // A stop request, set by the caller (may be null): the loops read it after each
    // TARVIK_RUNNING report (every 65,536 symbols), never on the per-bit path, and
    // then end with TARVIK_CANCELLED (cancelled set), the output cut where it was.
    const std::atomic<bool>* stop = nullptr;
    bool cancelled = false;
    // Decoder: the most bytes the stream may restore (a container block's stated
    // length). Past it the stream is damaged, and the loop ends within 256 symbols
    // instead of decoding garbage until its output fills.
    uint64_t restore_limit = UINT64_MAX;
};

// create_stream: a stream with fresh models for `settings`, its stores obtained in the
// fixed order (the DMC graphs, the history, then in speed modes 0 and 1 the counters
// and the mixer). Returns nullptr when a store or the object cannot be obtained.
// destroy_stream releases everything (nullptr is allowed).
Stream* create_stream(const RunSettings& settings);
void destroy_stream(Stream* stream);

// StreamPrime: the detection state a stream starts in when it continues data whose
// header it never sees (a block of the container that begins inside a WAV or an
// image): the format, the symbols of the detected data still to come, and the last
// four symbols before the stream for the audio delta.
struct StreamPrime {
    int32_t AudioSampleBits = 0;  // 0, 8, 16
    int32_t AudioChannels = 0;    // 0, 1, 2
    int32_t PixelBits = 0;        // 0, 8, 24
    int32_t image_width = 0;      // 0 .. 19999
    uint32_t remaining = 0;       // symbols 1 .. remaining of the stream are the detected data
    int32_t audio_history[4] = {0, 0, 0, 0};  // most recent first
};

// stream_memory: the most memory a stream of `settings` obtains: the memory level's
// megabytes (the history, the DMC stores and the fixed tables are cut from them), the
// counters' table in speed modes 0 and 1, and the stream object; its caller's byte
// reader and writer come on top.
uint64_t stream_memory(const RunSettings& settings);

// prime_stream: puts `prime` into a stream just created, before its first symbol,
// as the detection would have left it. Writes only the analysis's detection fields
// and the audio delta's history.
void prime_stream(Stream& stream, const StreamPrime& prime);

// encode_stream: compresses everything `in` gives into `out`, header first, with a
// stream just created. `progress` may be null. A stop request (Stream::stop) seen at
// a report ends the run with TARVIK_CANCELLED; the bytes still buffered are dropped.
tarvik_status encode_stream(Stream& stream, ByteReader& in, ByteWriter& out, const tarvik_progress* progress);

// decode_stream: restores the code stream that follows the header in `in` (already
// read; the stream was created from it) into `out`. TARVIK_DAMAGED when the stream did
// not end as a complete one does or bytes follow its end; TARVIK_CANCELLED after a
// stop request seen at a report (what was restored before it has been written).
tarvik_status decode_stream(Stream& stream, ByteReader& in, ByteWriter& out, const tarvik_progress* progress);
