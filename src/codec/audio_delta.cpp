/*
 * Replaces audio bytes by their difference from an earlier byte, and restores them. Both
 * directions take the reference before shifting in the original byte, so their histories stay
 * equal.
 */
#include "codec/audio_delta.h"

// The symbol of the same byte in the previous sample of the channel, or -1 when the
// format has none.
static int32_t reference_symbol(const AudioDelta& d, int32_t sample_bits, int32_t channels) {
    if (sample_bits == 8 && channels == 1) return d.history[0];
    if (sample_bits == 8 && channels == 2) return d.history[1];
    if (sample_bits == 16 && channels == 1) return d.history[1];
    if (sample_bits == 16 && channels == 2) return d.history[3];
    return -1;
}

// One correction is enough: for bytes 0 to 255 the sums formed below lie between -128 and 383.
static int32_t wrap_byte(int32_t value) { return value > 255 ? value - 256 : value < 0 ? value + 256 : value; }

static void shift_in(AudioDelta& d, int32_t symbol) {
    d.history[3] = d.history[2];
    d.history[2] = d.history[1];
    d.history[1] = d.history[0];
    d.history[0] = symbol;
}

int32_t audio_delta(AudioDelta& delta, int32_t sample_bits, int32_t channels, int32_t t) {
    const int32_t reference = reference_symbol(delta, sample_bits, channels);
    // With t = 5 and reference 250 the sum is -117, wrapped to 139; audio_undelta then forms 261
    // and wraps it to 5.
    const int32_t d = reference < 0 ? t : wrap_byte(t - reference + 128);
    shift_in(delta, t);
    return d;
}

int32_t audio_undelta(AudioDelta& delta, int32_t sample_bits, int32_t channels, int32_t v) {
    const int32_t reference = reference_symbol(delta, sample_bits, channels);
    const int32_t s = reference < 0 ? v : wrap_byte(v + reference - 128);
    shift_in(delta, s);
    return s;
}
