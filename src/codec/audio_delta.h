// audio_delta.h: detected WAV samples are coded as the difference to the same byte
// of the previous sample of their channel, plus 128, byte by byte without carry.
// Slowly changing audio thus becomes symbols near 0x80.
#pragma once

#include <cstdint>

// The last four untransformed symbols, most recent first; kept across detections.
struct AudioDelta {
    int32_t history[4] = {0, 0, 0, 0};
};

// audio_delta (encoder): the symbol to code for symbol t of audio with the given
// sample bits (8, 16) and channels (1, 2); shifts t into the history.
int32_t audio_delta(AudioDelta& delta, int32_t sample_bits, int32_t channels, int32_t t);
// audio_undelta (decoder): the symbol restored from the decoded v; shifts it in.
int32_t audio_undelta(AudioDelta& delta, int32_t sample_bits, int32_t channels, int32_t v);
