// audio_delta.h: detected WAV samples are coded as the difference to the same byte
// of the previous sample of their channel, plus 128, byte by byte without carry.
// Slowly changing audio thus becomes symbols near 0x80.
#pragma once

#include <cstdint>

// init_audio_delta: the history of the last four symbols starts as 0, 0, 0, 0.
void init_audio_delta();

// audio_delta (encoder): the symbol to code for symbol t; shifts t into the history.
int32_t audio_delta(int32_t t);
// audio_undelta (decoder): the symbol restored from the decoded v; shifts it in.
int32_t audio_undelta(int32_t v);
