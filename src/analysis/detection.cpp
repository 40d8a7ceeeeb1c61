// Data-type detection: recognises WAV, BMP and PGM/PPM headers in the symbols as
// they pass, at the symbol that completes the header, and records the format and
// the last symbol count of the data. Audio is then coded as sample deltas, images
// steer the models with neighbouring pixels.
#include "analysis/stream_analysis.h"

uint32_t detect_end = 0;
int32_t AudioSampleBits = 0;
int32_t AudioChannels = 0;
int32_t PixelBits = 0;
int32_t image_width = 0;
int32_t image_height = 0;
int32_t pgm_pending = 0, ppm_pending = 0;
uint32_t pnm_line_count = 0;
int32_t pnm_line_digit = 0;

// The symbol m places before the current one (m >= 1).
static inline int32_t before(int32_t m) { return history[history_cursor - m + 1] & 0xFF; }

// Does `text` stand in the symbols from `first` places back towards the current one?
static bool stands(int32_t first, const char* text) {
    for (int32_t i = 0; text[i] != 0; ++i)
        if (before(first - i) != (unsigned char)text[i]) return false;
    return true;
}

static uint32_t le32(int32_t m) {
    return (uint32_t)before(m) + 256u * (uint32_t)before(m - 1) + 65536u * (uint32_t)before(m - 2) +
           16777216u * (uint32_t)before(m - 3);
}

// A WAV header whose fmt chunk is 16 (layout A) or 18 bytes (layout B) ends in
// "data" at the current symbol; `extra` is 0 or 2.
static void check_wav(uint32_t count, int32_t extra) {
    const int32_t o = extra;  // all fields before the fmt chunk's end lie `extra` further back
    if (!stands(39 + o, "RIFF") || !stands(31 + o, "WAVEfmt ")) return;
    if (before(23 + o) != 16 + extra || before(22 + o) != 0 || before(21 + o) != 0 || before(20 + o) != 0) return;
    if (before(19 + o) != 1 || before(18 + o) != 0) return;
    const int32_t channels = before(17 + o);
    if ((channels != 1 && channels != 2) || before(16 + o) != 0) return;
    const int32_t bits = before(5 + o);
    if (bits != 8 && bits != 16) return;
    if (!stands(3, "dat")) return;
    AudioSampleBits = bits;
    AudioChannels = channels;
    detect_end = le32(35 + o) + count - (uint32_t)(40 + extra);
}

static void check_bmp(uint32_t count) {
    if (before(30) != 'B' || before(29) != 'M') return;
    if (before(24) != 0 || before(23) != 0 || before(22) != 0 || before(21) != 0) return;
    if (before(4) != 1 || before(3) != 0) return;
    const int32_t bpp = before(2);
    if ((bpp != 8 && bpp != 24) || before(1) != 0) return;
    const uint32_t width = le32(12);
    image_width = (int32_t)width;
    if (width <= 19999) {
        PixelBits = bpp;
        detect_end = le32(28) + count - 40;
    }
}

static bool is_digit(int32_t c) { return c >= '0' && c <= '9'; }

// Reads the decimal number that ends `first` places back, written backwards from
// its last digit, up to `stop`. Returns false when a non-digit or a ninth digit
// comes first; `value` keeps what was read.
static bool read_number(int32_t first, int32_t stop, int32_t& value) {
    value = 0;
    int32_t scale = 1;
    for (int32_t j = 0; j < 8; ++j, scale *= 10) {
        const int32_t c = before(first + j);
        if (c == stop) return true;
        if (!is_digit(c)) return false;
        value += (c - 48) * scale;
    }
    return false;
}

// Does a "P5\n" or "P6\n" line stand with its 'P' k + 1 and its line feed k - 1
// places back?
static bool pnm_line_at(int32_t k) {
    return before(k + 1) == 'P' && (before(k) == '5' || before(k) == '6') && before(k - 1) == 10;
}

// The distance k (2..255) of the newest such line among the last 256 symbols; 0
// without one.
static int32_t pnm_line_distance(uint32_t count) {
    // Every such line end is noted as it passes (pnm_line_count), so while the last
    // 256 history entries are the last 256 symbols the newest one is known without a
    // search. Its distance is checked against the history; a failed check (a wrap
    // since, or a count beyond 2^32 symbols) falls back to the search.
    if (history_run > 256) {
        if (pnm_line_digit == 0) return 0;
        const uint32_t k = count - pnm_line_count + 1;
        if (k > 255) return 0;
        if (pnm_line_at((int32_t)k)) return (int32_t)k;
    }
    for (int32_t k = 2; k <= 255; ++k)
        if (pnm_line_at(k)) return k;
    return 0;
}

// The width of a PGM/PPM header, ended by the current space: a "P5" or "P6" line
// must lie within the last 255 symbols, and the width must follow a line feed.
static void check_pnm_width(uint32_t count) {
    const int32_t k = pnm_line_distance(count);
    if (k == 0) return;
    if (!read_number(1, 10, image_width)) return;
    if (image_width > 19999) return;
    pgm_pending = before(k) == '5';
    ppm_pending = before(k) == '6';
}

// The height and maxval of a PGM/PPM header: the stream ends "<space><height>\n255".
static void check_pnm_maxval(uint32_t count) {
    if (before(1) != '5' || before(2) != '2' || before(3) != 10) return;
    if (!read_number(4, ' ', image_height)) return;
    if (image_height <= 19999) {
        const uint32_t pixels = (uint32_t)image_width * (uint32_t)image_height;
        if (pgm_pending) {
            PixelBits = 8;
            detect_end = pixels + count;
        }
        if (ppm_pending) {
            PixelBits = 24;
            detect_end = 3 * pixels + count;
        }
    }
    pgm_pending = ppm_pending = 0;
}

void detect_data_type(uint32_t count, int32_t symbol) {
    if (!image_detection && !audio_detection) return;
    if (image_detection && symbol == 10 && before(2) == 'P' && (before(1) == '5' || before(1) == '6')) {
        pnm_line_count = count;
        pnm_line_digit = before(1);
    }
    if (count > detect_end) AudioSampleBits = 0;
    if (audio_detection && count > detect_end && symbol == 'a' && before(1) == 't' && before(2) == 'a') {
        check_wav(count, 0);  // the two layouts exclude each other
        check_wav(count, 2);
    }
    if (count <= detect_end) return;
    PixelBits = 0;
    if (!image_detection) return;
    if (symbol == 0) check_bmp(count);
    if (symbol == ' ') check_pnm_width(count);
    if (symbol == '5' && (pgm_pending || ppm_pending)) check_pnm_maxval(count);
}
