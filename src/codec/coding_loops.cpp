// The coding loops: the spine of the format.
//
// Per symbol:  symbol number += 1; (encoder) audio delta;
//              set_symbol_parameters; steer_dmc_text; steer_dmc_image;
//              byte_hit = all_likely = 1;
// per bit:     predict_bit -> code_bit -> post_bit_update -> dmc_update_bit
//              -> renormalise -> update_contexts;
// then:        every 256th symbol the expansion check (reset the graphs when
//              the last 256 symbols cost more than 256 bytes); analyse_symbol.
#include "codec/coding_loops.h"

#include <cinttypes>
#include <cstdio>

#include "analysis/stream_analysis.h"
#include "codec/arith_coder.h"
#include "codec/audio_delta.h"
#include "codec/byte_io.h"
#include "codec/container.h"
#include "codec/hitcache.h"
#include "dmc/dmc_graph.h"
#include "mixer/mixer.h"
#include "ppm/counter_table.h"

constexpr int32_t end_symbol = 0x3F;

CodingStats coding_stats;

static ByteReader reader;
static ByteWriter writer;

void init_models() {
    create_dmc_graphs();
    init_history();
    init_hitcache();
    init_audio_delta();
    if (SpeedMode == 2) return;
    init_byte_statistics();
    init_counters();
    init_mixer();
}

// The model steps before a symbol's first bit.
static inline void begin_symbol() {
    set_symbol_parameters();
    steer_dmc_text();
    steer_dmc_image();
    byte_hit = 1;
    all_likely = 1;
}

// The model steps after a coded bit that come before renormalisation.
static inline void learn_bit(int bit, int bit_pos) {
    post_bit_update(bit);
    dmc_update_bit(bit, bit_pos);
}

// The expansion check after every 256th symbol: when those 256 symbols cost more
// than 256 code bytes, every graph starts again from its braid.
static inline void expansion_check(uint64_t code_bytes, uint64_t& code_bytes_at_check) {
    if (code_bytes - code_bytes_at_check > 256) {
        reset_all_graphs();
        ++coding_stats.expansion_resets;
    }
    code_bytes_at_check = code_bytes;
}

static double quotient(uint64_t a, uint64_t b) { return (double)((ext)a / (ext)b); }

// ---- Encoder --------------------------------------------------------------------

static ArithEncoder encoder;
static uint32_t symbol_count = 0;     // the format's count; wraps at 2^32
static uint64_t bytes_out = 3;        // 3 tail bytes + bytes emitted so far
static uint64_t bytes_out_at_check = 3;
static uint64_t bytes_read = 0;

// Codes one symbol t; returns the value coded (after the audio delta).
static int32_t encode_symbol(int32_t t, bool is_end) {
    ++symbol_count;
    if (AudioSampleBits > 0) t = audio_delta(t);
    begin_symbol();
    for (int bit_pos = 0; bit_pos < 8; ++bit_pos) {
        const int bit = (t >> (7 - bit_pos)) & 1;
        predict_bit(bit_pos, symbol_count);
        code_bit(encoder, bit, final_p0);
        learn_bit(bit, bit_pos);
        bytes_out += (uint64_t)renormalise(encoder, bit, writer);
        update_contexts(bit, bit_pos);
    }
    if ((symbol_count & 255) == 0) {
        if ((symbol_count & 65535) == 0 && !is_end) {
            std::printf("encoding... bytes in %" PRIu64 " out %" PRIu64 " ratio %f bpb %f\r", bytes_read, bytes_out + 8,
                        quotient(bytes_out + 8, bytes_read), quotient(8 * bytes_out + 64, bytes_read));
            std::fflush(stdout);
        }
        expansion_check(bytes_out, bytes_out_at_check);
    }
    analyse_symbol(symbol_count, t);
    return t;
}

CodingOutcome encode_stream(int in_fd, int out_fd) {
    init_models();
    reader.fd = in_fd;
    writer.fd = out_fd;
    std::printf("encoding...\r");
    std::fflush(stdout);
    write_header(writer);
    encoder = ArithEncoder();

    uint8_t tokens[4];
    for (int byte; (byte = read_byte(reader)) >= 0;) {
        ++bytes_read;
        if (writer.failed) return output_failed;  // e.g. a full disk
        if (UseHitCache) {
            const int n = hitcache_tokenise((uint8_t)byte, tokens);
            for (int i = 0; i < n; ++i) encode_symbol(tokens[i], false);
        } else {
            encode_symbol(byte, false);
        }
    }
    if (reader.failed) return input_failed;
    if (UseHitCache) {
        const int n = hitcache_flush(tokens);
        for (int i = 0; i < n; ++i) encode_symbol(tokens[i], false);
    }

    // The end symbol. When it is coded as 0xFF without a renormalisation step, the
    // interval's top has not moved since the symbol before, and a tail of high - 1
    // would meet the decoder's end test one symbol early. The tail is then low, which
    // the decoder recognises as the end only once its input is used up.
    const uint64_t bytes_before_end = bytes_out;
    const int32_t coded_end = encode_symbol(end_symbol, true);
    const bool early_end = coded_end == 0xFF && bytes_out == bytes_before_end;
    coding_stats.early_end = early_end;
    coding_stats.usual_tail = encoder.high - 1;
    coding_stats.plain_bytes = bytes_read;
    coding_stats.packed_bytes = bytes_out + 8;

    flush(early_end ? encoder.low : encoder.high - 1, writer);
    drain(writer);
    return writer.failed ? output_failed : coding_finished;
}

// ---- Decoder --------------------------------------------------------------------

static ArithDecoder decoder;
static uint64_t bytes_in = 3;  // 3 start bytes + bytes read by renormalisation
static uint64_t bytes_in_at_check = 3;
static uint64_t bytes_written = 0;

// The decoder's end: the end test, the input used up exactly at low (the early-end
// tail), or the input overrun (a truncated or damaged stream).
static inline bool stream_ended() {
    if (end_test(decoder)) return true;
    if (reader.past_end > 0) return true;
    return decoder.code == decoder.low && at_end(reader);
}

static inline void emit_symbol(int32_t symbol) {
    if (UseHitCache) {
        bytes_written += (uint64_t)hitcache_expand((uint8_t)symbol, writer);
    } else {
        write_byte(writer, symbol);
        ++bytes_written;
    }
}

CodingOutcome decode_stream(int in_fd, int out_fd) {
    reader.fd = in_fd;
    writer.fd = out_fd;
    if (!read_header(reader)) return reader.failed ? input_failed : header_refused;
    init_models();
    std::printf("decoding...");
    std::fflush(stdout);
    start_decoder(decoder, reader);

    int32_t held_symbol = 0;
    int32_t last_symbol = 0;
    bool first = true;
    while (!stream_ended()) {
        const uint32_t number = symbol_count + 1;
        begin_symbol();
        int32_t v = 0;
        for (int bit_pos = 0; bit_pos < 8; ++bit_pos) {
            predict_bit(bit_pos, number);
            const int bit = code_bit(decoder, final_p0);
            learn_bit(bit, bit_pos);
            v = 2 * v + bit;
            bytes_in += (uint64_t)renormalise(decoder, bit, reader);
            update_contexts(bit, bit_pos);
        }
        held_symbol = last_symbol;
        last_symbol = AudioSampleBits > 0 ? audio_undelta(v) : v;
        if (!first) emit_symbol(held_symbol);
        ++symbol_count;
        first = false;
        if ((symbol_count & 255) == 0) {
            if ((symbol_count & 65535) == 0) {
                std::printf("\rdecoding... bytes in %" PRIu64 " out %" PRIu64 "\r", bytes_in + 8, bytes_written);
                std::fflush(stdout);
            }
            expansion_check(bytes_in, bytes_in_at_check);
            if (writer.failed) return output_failed;
        }
        analyse_symbol(symbol_count, v);
    }
    // An intact stream ends exactly at the last byte of its file: anything after it
    // (a second stream appended, say) would otherwise be dropped without a word.
    const bool trailing = reader.past_end == 0 && !at_end(reader);
    if (reader.failed) return input_failed;
    drain(writer);
    if (writer.failed) return output_failed;
    coding_stats.plain_bytes = bytes_written;
    coding_stats.packed_bytes = bytes_in + 8;
    const bool damaged = last_symbol != end_symbol || reader.past_end > 0 || trailing;
    return damaged ? coding_damaged : coding_finished;
}
