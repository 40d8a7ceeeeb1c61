// audio_delta.h: detected WAV samples are coded as the difference to the same byte
// of the previous sample of their channel, plus 128, byte by byte without carry.
// Slowly changing audio thus becomes symbols near 0x80. (Inline: the coding loops
// call it once per symbol of an audio stream.)
#pragma once

#include <cstdint>

// The last four untransformed symbols, most recent first; kept across detections.
struct AudioDelta {
    int32_t history[4] = {0, 0, 0, 0};
};

// The symbol of the same byte in the previous sample of the channel: one sample
// of bytes_per_sample x channels bytes back (8 bits mono: 1, 8 bits stereo and 16
// bits mono: 2, 16 bits stereo: 4), or -1 when the format has none.
inline int32_t audio_reference_symbol(const AudioDelta& d, int32_t sample_bits, int32_t channels) {
    if ((sample_bits != 8 && sample_bits != 16) || (channels != 1 && channels != 2)) return -1;
    return d.history[(sample_bits >> 3) * channels - 1];
}

inline int32_t audio_wrap_byte(int32_t value) { return value > 255 ? value - 256 : value < 0 ? value + 256 : value; }

inline void audio_shift_in(AudioDelta& d, int32_t symbol) {
    d.history[3] = d.history[2];
    d.history[2] = d.history[1];
    d.history[1] = d.history[0];
    d.history[0] = symbol;
}

// audio_delta (encoder): the symbol to code for symbol t of audio with the given
// sample bits (8, 16) and channels (1, 2); shifts t into the history.
inline int32_t audio_delta(AudioDelta& delta, int32_t sample_bits, int32_t channels, int32_t t) {
    const int32_t reference = audio_reference_symbol(delta, sample_bits, channels);
    const int32_t d = reference < 0 ? t : audio_wrap_byte(t - reference + 128);
    audio_shift_in(delta, t);
    return d;
}

// audio_undelta (decoder): the symbol restored from the decoded v; shifts it in.
inline int32_t audio_undelta(AudioDelta& delta, int32_t sample_bits, int32_t channels, int32_t v) {
    const int32_t reference = audio_reference_symbol(delta, sample_bits, channels);
    const int32_t s = reference < 0 ? v : audio_wrap_byte(v + reference - 128);
    audio_shift_in(delta, s);
    return s;
}
