// Data-type detection: recognises WAV, BMP and PGM/PPM headers in the symbols as
// they pass, at the symbol that completes the header, and records the format and
// the last symbol count of the data. Audio is then coded as sample deltas, images
// steer the models with neighbouring pixels.
#include "analysis/stream_analysis.h"

// The symbol m places before the current one (m >= 1).
static inline int32_t before(const StreamAnalysis& a, int32_t m) { return a.history[a.history_cursor - m + 1] & 0xFF; }

// Does `text` stand in the symbols from `first` places back towards the current one?
static bool stands(const StreamAnalysis& a, int32_t first, const char* text) {
    for (int32_t i = 0; text[i] != 0; ++i)
        if (before(a, first - i) != (unsigned char)text[i]) return false;
    return true;
}

static uint32_t le32(const StreamAnalysis& a, int32_t m) {
    return (uint32_t)before(a, m) + 256u * (uint32_t)before(a, m - 1) + 65536u * (uint32_t)before(a, m - 2) +
           16777216u * (uint32_t)before(a, m - 3);
}

// A WAV header whose fmt chunk is 16 (layout A) or 18 bytes (layout B) ends in
// "data" at the current symbol; `extra` is 0 or 2.
static void check_wav(StreamAnalysis& a, uint32_t count, int32_t extra) {
    const int32_t o = extra;  // all fields before the fmt chunk's end lie `extra` further back
    if (!stands(a, 39 + o, "RIFF") || !stands(a, 31 + o, "WAVEfmt ")) return;
    if (before(a, 23 + o) != 16 + extra || before(a, 22 + o) != 0 || before(a, 21 + o) != 0 || before(a, 20 + o) != 0) return;
    if (before(a, 19 + o) != 1 || before(a, 18 + o) != 0) return;
    const int32_t channels = before(a, 17 + o);
    if ((channels != 1 && channels != 2) || before(a, 16 + o) != 0) return;
    const int32_t bits = before(a, 5 + o);
    if (bits != 8 && bits != 16) return;
    if (!stands(a, 3, "dat")) return;
    a.AudioSampleBits = bits;
    a.AudioChannels = channels;
    a.detect_end = le32(a, 35 + o) + count - (uint32_t)(40 + extra);
}

static void check_bmp(StreamAnalysis& a, uint32_t count) {
    if (before(a, 30) != 'B' || before(a, 29) != 'M') return;
    if (before(a, 24) != 0 || before(a, 23) != 0 || before(a, 22) != 0 || before(a, 21) != 0) return;
    if (before(a, 4) != 1 || before(a, 3) != 0) return;
    const int32_t bpp = before(a, 2);
    if ((bpp != 8 && bpp != 24) || before(a, 1) != 0) return;
    const uint32_t width = le32(a, 12);
    a.image_width = (int32_t)width;
    if (width <= 19999) {
        a.PixelBits = bpp;
        a.detect_end = le32(a, 28) + count - 40;
    }
}

static bool is_digit(int32_t c) { return c >= '0' && c <= '9'; }

// Reads the decimal number that ends `first` places back, written backwards from
// its last digit, up to `stop`. Returns false when a non-digit or a ninth digit
// comes first; `value` keeps what was read.
static bool read_number(const StreamAnalysis& a, int32_t first, int32_t stop, int32_t& value) {
    value = 0;
    int32_t scale = 1;
    for (int32_t j = 0; j < 8; ++j, scale *= 10) {
        const int32_t c = before(a, first + j);
        if (c == stop) return true;
        if (!is_digit(c)) return false;
        value += (c - 48) * scale;
    }
    return false;
}

// Does a "P5\n" or "P6\n" line stand with its 'P' k + 1 and its line feed k - 1
// places back?
static bool pnm_line_at(const StreamAnalysis& a, int32_t k) {
    return before(a, k + 1) == 'P' && (before(a, k) == '5' || before(a, k) == '6') && before(a, k - 1) == 10;
}

// The distance k (2..255) of the newest such line among the last 256 symbols; 0
// without one.
static int32_t pnm_line_distance(const StreamAnalysis& a, uint32_t count) {
    // Every such line end is noted as it passes (a.pnm_line_count), so while the last
    // 256 history entries are the last 256 symbols the newest one is known without a
    // search. Its distance is checked against the history; a failed check (a wrap
    // since, or a count beyond 2^32 symbols) falls back to the search.
    if (a.history_run > 256) {
        if (a.pnm_line_digit == 0) return 0;
        const uint32_t k = count - a.pnm_line_count + 1;
        if (k > 255) return 0;
        if (pnm_line_at(a, (int32_t)k)) return (int32_t)k;
    }
    for (int32_t k = 2; k <= 255; ++k)
        if (pnm_line_at(a, k)) return k;
    return 0;
}

// The width of a PGM/PPM header, ended by the current space: a "P5" or "P6" line
// must lie within the last 255 symbols, and the width must follow a line feed.
static void check_pnm_width(StreamAnalysis& a, uint32_t count) {
    const int32_t k = pnm_line_distance(a, count);
    if (k == 0) return;
    if (!read_number(a, 1, 10, a.image_width)) return;
    if (a.image_width > 19999) return;
    a.pgm_pending = before(a, k) == '5';
    a.ppm_pending = before(a, k) == '6';
}

// The height and maxval of a PGM/PPM header: the stream ends "<space><height>\n255".
static void check_pnm_maxval(StreamAnalysis& a, uint32_t count) {
    if (before(a, 1) != '5' || before(a, 2) != '2' || before(a, 3) != 10) return;
    if (!read_number(a, 4, ' ', a.image_height)) return;
    if (a.image_height <= 19999) {
        const uint32_t pixels = (uint32_t)a.image_width * (uint32_t)a.image_height;
        if (a.pgm_pending) {
            a.PixelBits = 8;
            a.detect_end = pixels + count;
        }
        if (a.ppm_pending) {
            a.PixelBits = 24;
            a.detect_end = 3 * pixels + count;
        }
    }
    a.pgm_pending = a.ppm_pending = 0;
}

void detect_data_type(StreamAnalysis& a, uint32_t count, int32_t symbol) {
    if (!a.image_detection && !a.audio_detection) return;
    if (a.image_detection && symbol == 10 && before(a, 2) == 'P' && (before(a, 1) == '5' || before(a, 1) == '6')) {
        a.pnm_line_count = count;
        a.pnm_line_digit = before(a, 1);
    }
    if (count > a.detect_end) a.AudioSampleBits = 0;
    if (a.audio_detection && count > a.detect_end && symbol == 'a' && before(a, 1) == 't' && before(a, 2) == 'a') {
        check_wav(a, count, 0);  // the two layouts exclude each other
        check_wav(a, count, 2);
    }
    if (count <= a.detect_end) return;
    a.PixelBits = 0;
    if (!a.image_detection) return;
    if (symbol == 0) check_bmp(a, count);
    if (symbol == ' ') check_pnm_width(a, count);
    if (symbol == '5' && (a.pgm_pending || a.ppm_pending)) check_pnm_maxval(a, count);
}
