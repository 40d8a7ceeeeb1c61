/*
 * Builds small WAV, BMP and PNM files in memory so that tests get headers with known fields. The
 * put helpers only append, so the order of the calls is the file layout. The pixels or samples
 * come from sample_byte, which adds a table of noise to a slow ramp. The WAV body is made before
 * its header, because the header states its size; the image builders work that size out from the
 * dimensions.
 */
#include "analysis/media_files.h"

#include <string>

static void put16(Bytes& out, uint32_t v) {
    // Low byte first, as WAV and BMP store numbers; the casts drop higher bits, so 0x1234 becomes
    // 34 12.
    out.push_back((unsigned char)v);
    out.push_back((unsigned char)(v >> 8));
}

static void put32(Bytes& out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, v >> 16);
}

static void put_text(Bytes& out, const std::string& text) { out.insert(out.end(), text.begin(), text.end()); }

// Smooth content: a ramp with a little noise, as real media mostly is.
static unsigned char sample_byte(size_t i, const Bytes& noise) { return (unsigned char)((i / 7) + noise[i % noise.size()] % 4); }

Bytes make_wav(int bits, int channels, int samples, int fmt_size, uint32_t riff_size) {
    const Bytes noise = random_bytes(997, 3);
    Bytes data;
    for (size_t i = 0; i < (size_t)samples * channels * bits / 8; ++i) data.push_back(sample_byte(i, noise));
    Bytes out;
    put_text(out, "RIFF");
    // For 100 frames of 16-bit stereo and fmt_size 16 this is 4 + 8 + 16 + 8 + 400 = 436, the file
    // length less its first 8 bytes.
    put32(out, riff_size != 0 ? riff_size : (uint32_t)(4 + 8 + fmt_size + 8 + data.size()));
    put_text(out, "WAVEfmt ");
    put32(out, (uint32_t)fmt_size);
    put16(out, 1);
    put16(out, (uint32_t)channels);
    put32(out, 8000);
    put32(out, (uint32_t)(8000 * channels * bits / 8));
    put16(out, (uint32_t)(channels * bits / 8));
    put16(out, (uint32_t)bits);
    if (fmt_size == 18) put16(out, 0);
    put_text(out, "data");
    put32(out, (uint32_t)data.size());
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

Bytes make_bmp(int bpp, int width, int height, uint32_t compression) {
    const Bytes noise = random_bytes(991, 4);
    // BMP rows fill whole groups of four bytes: 5 pixels at 24 bits need 15 bytes and take 16.
    const size_t row = ((size_t)width * bpp / 8 + 3) / 4 * 4;
    const uint32_t palette = bpp == 8 ? 1024 : 0;
    const uint32_t offset = 54 + palette;
    Bytes out;
    put_text(out, "BM");
    put32(out, (uint32_t)(offset + row * height));
    put32(out, 0);
    put32(out, offset);
    put32(out, 40);
    put32(out, (uint32_t)width);
    put32(out, (uint32_t)height);
    put16(out, 1);
    put16(out, (uint32_t)bpp);
    put32(out, compression);
    put32(out, (uint32_t)(row * height));
    put32(out, 2835);
    put32(out, 2835);
    put32(out, 0);
    put32(out, 0);
    // The factor copies i into the three colour bytes and leaves the fourth zero, which makes
    // entry i a grey of level i.
    for (uint32_t i = 0; i < palette / 4; ++i) put32(out, i * 0x010101u);
    for (size_t i = 0; i < row * height; ++i) out.push_back(sample_byte(i, noise));
    return out;
}

Bytes make_pnm(char type, int width, int height, int maxval) {
    const Bytes noise = random_bytes(983, 5);
    Bytes out;
    put_text(out, std::string("P") + type + "\n" + std::to_string(width) + " " + std::to_string(height) + "\n" +
                      std::to_string(maxval) + "\n");
    const size_t bytes = (size_t)width * height * (type == '6' ? 3 : 1);
    for (size_t i = 0; i < bytes; ++i) out.push_back(sample_byte(i, noise));
    return out;
}

size_t pnm_header_length(int width, int height, int maxval) {
    return 3 + std::to_string(width).size() + 1 + std::to_string(height).size() + 1 + std::to_string(maxval).size() + 1;
}
