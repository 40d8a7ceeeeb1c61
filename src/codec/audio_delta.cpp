#include "codec/audio_delta.h"

#include "analysis/stream_analysis.h"

// The last four untransformed symbols, most recent first; kept across detections.
static int32_t audio_history[4] = {0, 0, 0, 0};

// The reference symbol of the current format, or -1 when there is none.
void init_audio_delta() {
    for (int32_t& symbol : audio_history) symbol = 0;
}

static int32_t reference_symbol() {
    if (AudioSampleBits == 8 && AudioChannels == 1) return audio_history[0];
    if (AudioSampleBits == 8 && AudioChannels == 2) return audio_history[1];
    if (AudioSampleBits == 16 && AudioChannels == 1) return audio_history[1];
    if (AudioSampleBits == 16 && AudioChannels == 2) return audio_history[3];
    return -1;
}

static int32_t wrap_byte(int32_t value) { return value > 255 ? value - 256 : value < 0 ? value + 256 : value; }

static void shift_in(int32_t symbol) {
    audio_history[3] = audio_history[2];
    audio_history[2] = audio_history[1];
    audio_history[1] = audio_history[0];
    audio_history[0] = symbol;
}

int32_t audio_delta(int32_t t) {
    const int32_t reference = reference_symbol();
    const int32_t d = reference < 0 ? t : wrap_byte(t - reference + 128);
    shift_in(t);
    return d;
}

int32_t audio_undelta(int32_t v) {
    const int32_t reference = reference_symbol();
    const int32_t s = reference < 0 ? v : wrap_byte(v + reference - 128);
    shift_in(s);
    return s;
}
