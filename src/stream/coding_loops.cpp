// The coding loops: the model steps of model_steps.h around the coder, symbol by
// symbol, with the input and output of the stream.
#include "stream/stream.h"

#include "stream/model_steps.h"

constexpr int32_t end_symbol = 0x3F;

static inline void report(const tarvik_progress* progress, int event, uint64_t plain, uint64_t packed) {
    if (progress != nullptr && progress->report != nullptr) progress->report(progress->context, event, plain, packed);
}

// stop_requested: after a report (STARTED or RUNNING), whether the caller asked to stop;
// marks the stream cancelled then.
static inline bool stop_requested(Stream& s) {
    if (s.stop == nullptr || !s.stop->load(std::memory_order_relaxed)) return false;
    s.cancelled = true;
    return true;
}

// ---- Encoder --------------------------------------------------------------------

// Codes one symbol t; returns the value coded (after the audio delta). Hitcache:
// speed mode 2 with HITCACHE (see learn_bit).
template <bool Mixed, bool Hitcache>
static int32_t encode_symbol(Stream& s, ByteWriter& out, const tarvik_progress* progress, int32_t t, bool is_end) {
    ++s.symbol_count;
    const StreamAnalysis& a = s.analysis;
    if (a.AudioSampleBits > 0) t = audio_delta(s.audio, a.AudioSampleBits, a.AudioChannels, t);
    begin_symbol<Mixed>(s, (t >> 7) & 1);
    int steps = 0;  // code bytes of this symbol
    // The interval in a local for the symbol's bits: the models' stores and the
    // code bytes could otherwise alias it, and every bit would store and reload it.
    ArithEncoder coder = s.encoder;
    const auto code_one = [&](int bit_pos) [[gnu::always_inline]] {
        const int bit = (t >> (7 - bit_pos)) & 1;
        s.final_p0 = predict<Mixed>(s, bit_pos, s.symbol_count);
        code_bit(coder, bit, s.final_p0);
        learn_bit<Mixed, Hitcache>(s, bit, bit_pos);
        look_ahead<Mixed>(s, t, bit_pos);
        steps += renormalise(coder, bit, out);
        update_contexts_after<Mixed>(s, bit, bit_pos, bit_pos < 7 ? (t >> (6 - bit_pos)) & 1 : -1);
    };
    if constexpr (Mixed) {
        for (int bit_pos = 0; bit_pos < 8; ++bit_pos) code_one(bit_pos);
    } else {
        // Speed mode 2's bits are short enough that the loop's own count, shifts and
        // spills are a fair part of them: written out eight times.
#pragma GCC unroll 8
        for (int bit_pos = 0; bit_pos < 8; ++bit_pos) code_one(bit_pos);
    }
    s.encoder = coder;
    s.code_bytes += (uint64_t)steps;
    if ((s.symbol_count & 255) == 0) {
        if ((s.symbol_count & 65535) == 0 && !is_end) {
            report(progress, TARVIK_RUNNING, s.stats.plain_bytes, s.code_bytes + 8);
            // A stop: the writer takes no more bytes, which ends the input loop at
            // its next byte through the check it makes anyway.
            if (stop_requested(s)) out.failed = true;
        }
        expansion_check(s);
    }
    end_symbol_analysis<Mixed>(s, t);
    return t;
}

template <bool Mixed, bool Hitcache>
static tarvik_status encode_symbols(Stream& s, ByteReader& in, ByteWriter& out, const tarvik_progress* progress) {
    const bool use_hitcache = s.settings.UseHitCache != 0;

    uint8_t tokens[4];
    for (int byte; (byte = read_byte(in)) >= 0;) {
        ++s.stats.plain_bytes;
        if (out.failed) return s.cancelled ? TARVIK_CANCELLED : TARVIK_WRITE_ERROR;  // e.g. a full disk
        if (use_hitcache) {
            const int n = hitcache_tokenise(s.hitcache, (uint8_t)byte, tokens);
            for (int i = 0; i < n; ++i) encode_symbol<Mixed, Hitcache>(s, out, progress, tokens[i], false);
        } else {
            encode_symbol<Mixed, Hitcache>(s, out, progress, byte, false);
        }
    }
    if (s.cancelled) return TARVIK_CANCELLED;
    if (in.failed) return TARVIK_READ_ERROR;
    if (use_hitcache) {
        const int n = hitcache_flush(s.hitcache, tokens);
        for (int i = 0; i < n; ++i) encode_symbol<Mixed, Hitcache>(s, out, progress, tokens[i], false);
    }

    // The end symbol. When it is coded as 0xFF without a renormalisation step, the
    // interval's top has not moved since the symbol before, and a tail of high - 1
    // would meet the decoder's end test one symbol early. The tail is then low, which
    // the decoder recognises as the end only once its input is used up.
    const uint64_t bytes_before_end = s.code_bytes;
    const int32_t coded_end = encode_symbol<Mixed, Hitcache>(s, out, progress, end_symbol, true);
    const bool early_end = coded_end == 0xFF && s.code_bytes == bytes_before_end;
    s.stats.early_end = early_end;
    s.stats.usual_tail = interval_top(s.encoder.low, s.encoder.width);
    s.stats.packed_bytes = s.code_bytes + 8;

    flush(early_end ? s.encoder.low : interval_top(s.encoder.low, s.encoder.width), out);
    drain(out);
    if (s.cancelled) return TARVIK_CANCELLED;  // asked during the last symbols
    return out.failed ? TARVIK_WRITE_ERROR : TARVIK_OK;
}

tarvik_status encode_stream(Stream& s, ByteReader& in, ByteWriter& out, const tarvik_progress* progress) {
    report(progress, TARVIK_STARTED, 0, 8);
    if (stop_requested(s)) return TARVIK_CANCELLED;
    write_header(s.settings, out);
    if (s.settings.SpeedMode != 2) return encode_symbols<true, false>(s, in, out, progress);
    return s.settings.UseHitCache ? encode_symbols<false, true>(s, in, out, progress)
                                  : encode_symbols<false, false>(s, in, out, progress);
}

// ---- Decoder --------------------------------------------------------------------

// The decoder's end: the end test, the input used up exactly at low (the early-end
// tail), or the input overrun (a truncated or damaged stream).
static inline bool stream_ended(const ArithDecoder& decoder, ByteReader& in) {
    if (end_test(decoder)) return true;
    if (in.past_end > 0) return true;
    return decoder.code == decoder.low && at_end(in);
}

static inline void emit_symbol(Stream& s, ByteWriter& out, int32_t symbol) {
    if (s.settings.UseHitCache) {
        s.stats.plain_bytes += (uint64_t)hitcache_expand(s.hitcache, (uint8_t)symbol, out);
    } else {
        write_byte(out, symbol);
        ++s.stats.plain_bytes;
    }
}

template <bool Mixed, bool Hitcache>
static tarvik_status decode_symbols(Stream& s, ByteReader& in, ByteWriter& out, const tarvik_progress* progress) {
    start_decoder(s.decoder, in);

    int32_t held_symbol = 0;
    int32_t last_symbol = 0;
    bool first = true;
    while (!stream_ended(s.decoder, in)) {
        const uint32_t number = s.symbol_count + 1;
        begin_symbol<Mixed>(s, -1);
        int32_t v = 0;
        int steps = 0;  // code bytes of this symbol
        ArithDecoder coder = s.decoder;  // in a local, as in the encoder
        const auto decode_one = [&](int bit_pos) [[gnu::always_inline]] {
            s.final_p0 = predict<Mixed>(s, bit_pos, number);
            const int bit = code_bit(coder, s.final_p0);
            learn_bit<Mixed, Hitcache>(s, bit, bit_pos);
            v = 2 * v + bit;
            steps += renormalise(coder, bit, in);
            update_contexts_after<Mixed>(s, bit, bit_pos, -1);
        };
        if constexpr (Mixed) {
            for (int bit_pos = 0; bit_pos < 8; ++bit_pos) decode_one(bit_pos);
        } else {
#pragma GCC unroll 8  // as in the encoder
            for (int bit_pos = 0; bit_pos < 8; ++bit_pos) decode_one(bit_pos);
        }
        s.decoder = coder;
        s.code_bytes += (uint64_t)steps;
        held_symbol = last_symbol;
        const StreamAnalysis& a = s.analysis;
        last_symbol = a.AudioSampleBits > 0 ? audio_undelta(s.audio, a.AudioSampleBits, a.AudioChannels, v) : v;
        if (!first) emit_symbol(s, out, held_symbol);
        ++s.symbol_count;
        first = false;
        if ((s.symbol_count & 255) == 0) {
            if ((s.symbol_count & 65535) == 0) {
                report(progress, TARVIK_RUNNING, s.stats.plain_bytes, s.code_bytes + 8);
                if (stop_requested(s)) {
                    drain(out);
                    return TARVIK_CANCELLED;
                }
            }
            expansion_check(s);
            if (out.failed) return TARVIK_WRITE_ERROR;
            if (s.stats.plain_bytes > s.restore_limit) {
                drain(out);
                return TARVIK_DAMAGED;
            }
        }
        end_symbol_analysis<Mixed>(s, v);
    }
    // An intact stream ends exactly at the last byte of its input: anything after it
    // (a second stream appended, say) would otherwise be dropped without a word.
    const bool trailing = in.past_end == 0 && !at_end(in);
    if (in.failed) return TARVIK_READ_ERROR;
    drain(out);
    if (out.failed) return TARVIK_WRITE_ERROR;
    s.stats.packed_bytes = s.code_bytes + 8;
    const bool damaged = last_symbol != end_symbol || in.past_end > 0 || trailing;
    return damaged ? TARVIK_DAMAGED : TARVIK_OK;
}

tarvik_status decode_stream(Stream& s, ByteReader& in, ByteWriter& out, const tarvik_progress* progress) {
    report(progress, TARVIK_STARTED, 0, 8);
    if (stop_requested(s)) return TARVIK_CANCELLED;
    if (s.settings.SpeedMode != 2) return decode_symbols<true, false>(s, in, out, progress);
    return s.settings.UseHitCache ? decode_symbols<false, true>(s, in, out, progress)
                                  : decode_symbols<false, false>(s, in, out, progress);
}
