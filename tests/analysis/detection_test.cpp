#include <gtest/gtest.h>

#include <string>

#include "analysis/media_files.h"
#include "analysis/stream_analysis.h"
#include "fresh_stream.h"

namespace {

// Passes `data` through the per-symbol analysis of speed setting 2 and records the
// counts after whose analysis the format switched on and off.
struct Switches {
    uint32_t on = 0, off = 0;
    int bits = 0, channels = 0, pixel_bits = 0, width = 0;
};

Switches watch(const Bytes& data, bool audio, AnalysisPtr* kept = nullptr) {
    AnalysisPtr a = fresh_analysis(2);
    Switches seen;
    uint32_t count = 0;
    for (unsigned char symbol : data) {
        analyse_symbol(*a, ++count, symbol);
        const int active = audio ? a->AudioSampleBits : a->PixelBits;
        if (active != 0 && seen.on == 0) {
            seen.on = count;
            seen.bits = a->AudioSampleBits;
            seen.channels = a->AudioChannels;
            seen.pixel_bits = a->PixelBits;
            seen.width = a->image_width;
        }
        if (active == 0 && seen.on != 0 && seen.off == 0) seen.off = count;
    }
    if (kept != nullptr) *kept = std::move(a);
    return seen;
}

Bytes with_tail(Bytes data, size_t extra) {
    data.resize(data.size() + extra, 0x55);
    return data;
}

TEST(Detection, WavLayouts) {
    struct Case {
        int bits, channels, fmt_size;
        uint32_t on;  // the final 'a' of "data"
    };
    for (const Case c : {Case{8, 1, 16, 40}, Case{16, 2, 16, 40}, Case{16, 2, 18, 42}, Case{8, 2, 18, 42}}) {
        SCOPED_TRACE(c.bits * 100 + c.channels * 10 + c.fmt_size);
        const Bytes wav = make_wav(c.bits, c.channels, 3000, c.fmt_size);
        const uint32_t riff_size = (uint32_t)wav.size() - 8;
        const Switches s = watch(with_tail(wav, 100), true);
        EXPECT_EQ(s.on, c.on);
        EXPECT_EQ(s.bits, c.bits);
        EXPECT_EQ(s.channels, c.channels);
        EXPECT_EQ(s.off, riff_size + 1) << "on up to the RIFF size, counted from the start";
    }
}

TEST(Detection, Bmp) {
    for (int bpp : {8, 24}) {
        const Bytes bmp = make_bmp(bpp, 64, 40);
        const Switches s = watch(with_tail(bmp, 100), false);
        EXPECT_EQ(s.on, 31u) << "at the compression byte";
        EXPECT_EQ(s.pixel_bits, bpp);
        EXPECT_EQ(s.width, 64);
        EXPECT_EQ(s.off, (uint32_t)bmp.size() - 9 + 1);
    }
}

TEST(Detection, PgmAndPpm) {
    struct Case {
        char type;
        int pixel_bits, bytes_per_pixel;
    };
    for (const Case c : {Case{'5', 8, 1}, Case{'6', 24, 3}}) {
        const Bytes pnm = make_pnm(c.type, 640, 48);
        const uint32_t last_five = (uint32_t)pnm_header_length(640, 48) - 1;
        const Switches s = watch(with_tail(pnm, 100), false);
        EXPECT_EQ(s.on, last_five);
        EXPECT_EQ(s.pixel_bits, c.pixel_bits);
        EXPECT_EQ(s.width, 640);
        EXPECT_EQ(s.off, (uint32_t)(c.bytes_per_pixel * 640 * 48) + last_five + 1);
    }
}

TEST(Detection, RefusedHeadersSwitchNothingOn) {
    EXPECT_EQ(watch(make_bmp(24, 20000, 1), false).on, 0u) << "width 20000";
    EXPECT_EQ(watch(make_bmp(8, 16, 16, 1), false).on, 0u) << "compressed BMP";
    EXPECT_EQ(watch(make_pnm('5', 64, 64, 254), false).on, 0u) << "maxval 254";
    EXPECT_EQ(watch(make_pnm('6', 20000, 2), false).on, 0u) << "width 20000";
    EXPECT_EQ(watch(make_pnm('5', 64, 20000), false).on, 0u) << "height 20000";
    Bytes wav = make_wav(8, 3, 100);  // three channels
    EXPECT_EQ(watch(wav, true).on, 0u);
    // A refused width still lands in image_width.
    AnalysisPtr a;
    watch(make_bmp(24, 20000, 1), false, &a);
    EXPECT_EQ(a->image_width, 20000);
    EXPECT_EQ(a->PixelBits, 0);
}

TEST(Detection, HeadersInsideDetectedDataAreIgnored) {
    Bytes data = make_wav(8, 1, 2000);
    const Bytes inner = make_bmp(8, 16, 16);
    data.insert(data.begin() + 500, inner.begin(), inner.end());
    EXPECT_EQ(watch(data, false).on, 0u);
}

TEST(Detection, SizesWrapWithoutHarm) {
    // A RIFF size of 10 makes size + count - 40 wrap below count: one symbol only.
    const Switches s = watch(with_tail(make_wav(8, 1, 100, 16, 10), 10), true);
    EXPECT_EQ(s.on, 40u);
    EXPECT_EQ(s.off, 41u);
    const Switches big = watch(make_wav(8, 1, 100, 16, 0xFFFFFFF0u), true);
    EXPECT_EQ(big.on, 40u);
    EXPECT_EQ(big.off, 0u) << "a huge size keeps the detection to the end";
}

TEST(Detection, PgmWithCommentAndSecondSpace) {
    const std::string comment = "P5\n# a comment\n640 480\n255\n";
    const Switches s = watch(Bytes(comment.begin(), comment.end()), false);
    EXPECT_EQ(s.on, (uint32_t)comment.size() - 1);
    EXPECT_EQ(s.width, 640);
    // A second space after the height rereads the width as 480 and finds no height.
    const std::string spaced = "P5\n640 480 \n255\nxy";
    const Switches t = watch(Bytes(spaced.begin(), spaced.end()), false);
    EXPECT_EQ(t.on, (uint32_t)spaced.size() - 3);
    EXPECT_EQ(t.width, 480);
    EXPECT_EQ(t.off, t.on + 1) << "height 0 covers only the next symbol";
}

// The "P5"/"P6" line is looked for among the last 256 symbols wherever the header
// stands: at the start, after text longer than that window, and with a second
// header line in between (the newest one counts).
TEST(Detection, PnmHeaderLineAfterOtherData) {
    const std::string text(1000, 'a');
    struct Case {
        std::string data;
        int pixel_bits, width;
    };
    // The line end 254 symbols before the width's space (k = 255), and one further.
    const std::string far_line = "P5\n" + std::string(249, '#') + "\n640 48\n255\n";
    const std::string too_far = "P5\n" + std::string(250, '#') + "\n640 48\n255\n";
    const Case cases[] = {
        {"P5\n640 48\n255\n", 8, 640},
        {text + "P5\n640 48\n255\n", 8, 640},
        {text + "P6\n640 48\n255\n", 24, 640},
        {text + "P6\nP5\n640 48\n255\n", 8, 640},
        {text + "P5\nP6\n640 48\n255\n", 24, 640},
        {text + far_line, 8, 640},
        {text + too_far, 0, 0},
        {"P5\n" + text + "\n640 48\n255\n", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.data.substr(c.data.size() > 40 ? c.data.size() - 40 : 0));
        const Switches s = watch(with_tail(Bytes(c.data.begin(), c.data.end()), 10), false);
        EXPECT_EQ(s.pixel_bits, c.pixel_bits);
        EXPECT_EQ(s.width, c.width);
    }
}

TEST(Detection, NothingWithoutTheDetectionFlags) {
    const AnalysisPtr a = fresh_analysis(3);
    uint32_t count = 0;
    for (unsigned char symbol : make_pnm('5', 16, 16)) analyse_symbol(*a, ++count, symbol);
    EXPECT_EQ(a->PixelBits, 0);
    EXPECT_EQ(a->history_cursor, 65535) << "the HITCACHE setting never writes the history";
}

// The per-symbol analysis takes a shortcut for the symbols that complete no header
// part; it must leave every detection field as the full detection does, symbol by
// symbol: headers of every kind (detected, refused, inside detected data) between
// runs of random bytes, which pass the shortcut's symbols in every state.
TEST(Detection, ShortcutIsTheFullDetection) {
    Bytes data;
    uint64_t state = 0x2545F4914F6CDD1Du;
    const auto random_bytes = [&](size_t n) {
        for (size_t i = 0; i < n; ++i) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            data.push_back((unsigned char)state);
        }
    };
    for (const Bytes& part : {make_wav(16, 2, 500), make_wav(8, 1, 300, 18), make_bmp(8, 16, 16), make_bmp(24, 20000, 1),
                              make_pnm('5', 32, 8), make_pnm('6', 16, 4), make_pnm('5', 64, 64, 254)}) {
        data.insert(data.end(), part.begin(), part.end());
        random_bytes(700);
    }
    const AnalysisPtr fast = fresh_analysis(2), full = fresh_analysis(2);
    uint32_t count = 0;
    for (unsigned char symbol : data) {
        ++count;
        analyse_symbol(*fast, count, symbol);
        detect_data_type(*full, count, symbol);
        append_history(*full, symbol);
        const StreamAnalysis &x = *fast, &y = *full;
        ASSERT_TRUE(x.AudioSampleBits == y.AudioSampleBits && x.AudioChannels == y.AudioChannels &&
                    x.PixelBits == y.PixelBits && x.image_width == y.image_width && x.image_height == y.image_height &&
                    x.detect_end == y.detect_end && x.pgm_pending == y.pgm_pending && x.ppm_pending == y.ppm_pending &&
                    x.pnm_line_count == y.pnm_line_count && x.pnm_line_digit == y.pnm_line_digit)
            << "symbol " << count << ": " << (int)symbol;
    }
    EXPECT_GT(full->detect_end, 0u);  // something was detected on the way
}

}  // namespace
