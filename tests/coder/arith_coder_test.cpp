#include "coder/arith_coder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "fresh_stream.h"

namespace {

TEST(ArithCoder, SplitKeepsBothPartsOpen) {
    struct Case {
        int32_t low, high;
        float p0;
        int32_t split;
    };
    const Case cases[] = {
        {0, 0x1000000, 0.0f, 1},                 // a 0 bit keeps width 1
        {0, 0x1000000, 1.0f, 0x1000000 - 2},     // a 1 bit keeps width 2
        {0, 0x1000000, 0.5f, 0x7FFFFF},          // (2^24 - 1) / 2, truncated
        {1000, 1256, 0.25f, 1000 + 63},          // 255 * 0.25 = 63.75
        {0x120000, 0x130000, 0.75f, 0x120000 + 49151},
        // The width times p0 is 2 - 2^-44; the extended sum with low rounds up to
        // low + 2 (its last place is 2^-43 here), which the coder must reproduce.
        {1048576, 3440568, 0x1.c0e3f2p-21f, 1048578},
        {8388608, 10780600, 0x1.c0e3f2p-21f, 8388610},
        {0, 2391992, 0x1.c0e3f2p-21f, 1},  // with low 0 the sum is exact: 1
        // The largest such case: p0 is m x 2^-41 (just below 2^-17) and the product
        // 11 - 2^-41, half the extended sum's last place at 2^23, which rounds (to
        // even) up to low + 11. Above 2^-17 every such sum is exact.
        {8388608, 10969980, 0x1.1df89ap-18f, 8388619},
    };
    for (const Case& c : cases) EXPECT_EQ(coder_split(c.low, c.high, c.p0), c.split) << c.p0;
}

// The split as the model forms it: the extended sum, truncated, then kept inside.
static int32_t split_in_extended(int32_t low, int32_t high, float p0) {
    int32_t split = (int32_t)((ext)low + (ext)(high - low - 1) * (ext)p0);
    if (split == low) split = low + 1;
    if (split == high - 1) split = high - 2;
    return split;
}

// The integer split against the extended form: random intervals with probabilities
// of every kind (random, tiny and subnormal, the ends, the float neighbours of 1/2^k
// and of k/w, where width x p0 lies next to an integer), and products forced to
// within 2^-30 below an integer, where the extended form must decide.
TEST(ArithCoder, SplitIsTheExtendedForms) {
    uint64_t state = 0x9E3779B97F4A7C15u;
    const auto next = [&state]() {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        return state;
    };
    long near_integer = 0;
    for (int i = 0; i < 3000000; ++i) {
        const uint64_t r = next();
        const int32_t width = 256 + (int32_t)(r % (0x1000000 - 256));
        const int32_t low = (int32_t)((r >> 24) % (uint64_t)(0x1000000 - width + 1));
        const int32_t high = low + width;
        const uint64_t s = next();
        float p0;
        switch (s % 8) {
            case 0: p0 = (float)(s >> 40) / (float)(1u << 24); break;  // 24 random bits
            case 1: {  // any float in [0, 1] by its bit pattern, subnormals included
                uint32_t bits = (uint32_t)(s >> 32) % 0x3F800001u;
                __builtin_memcpy(&p0, &bits, sizeof p0);
                break;
            }
            case 2: p0 = std::ldexp(1.0f, -(int)((s >> 8) % 150)); break;
            case 3: p0 = std::nextafter(std::ldexp(1.0f, -(int)((s >> 8) % 40)), 0.0f); break;
            case 4: {  // near k / (width - 1): the product lies next to the integer k
                const int32_t k = 1 + (int32_t)((s >> 8) % 64);
                p0 = (float)k / (float)(width - 1);
                for (int step = (int)((s >> 20) % 5); step > 0; --step) p0 = std::nextafter(p0, (s >> 30) & 1 ? 1.0f : 0.0f);
                break;
            }
            case 5: p0 = (s >> 8) & 1 ? 1.0f : 0.0f; break;
            case 6: p0 = std::nextafter(1.0f, 0.0f); break;
            default: p0 = (float)((s >> 8) % 4096) / 4096.0f; break;
        }
        const double x = (double)(width - 1) * (double)p0;
        if (x - std::floor(x) >= 1 - 0x1p-30) ++near_integer;
        ASSERT_EQ(coder_split(low, high, p0), split_in_extended(low, high, p0)) << low << " " << high << " " << p0;
    }
    EXPECT_GT(near_integer, 0);  // the extended form's own cases were reached
}

TEST(ArithCoder, RenormalisationSteps) {
    ByteWriter* out = new ByteWriter;  // no file: the test reads the buffer

    // After a 0 bit, the interval straddling a byte boundary keeps low's part.
    ArithEncoder coder;
    coder.low = 0x12FFF0;
    coder.width = 0x130010 - 1 - coder.low;  // high 0x130010
    EXPECT_EQ(renormalise(coder, 0, *out), 1);
    EXPECT_EQ(coder.low, 0xFFF000);
    EXPECT_EQ(interval_top(coder.low, coder.width), 0xFFFFFF) << "high 0x1000000";
    EXPECT_EQ(out->buffer[0], 0x12);

    // After a 1 bit every step takes one off high before it is shifted.
    int32_t low = 0xFFFF80, high = 0x1000000;
    shift_interval(low, high, 1);
    EXPECT_EQ(high, 0xFFFF00);
    EXPECT_EQ(low, 0xFF8000);
    delete out;
}

TEST(ArithCoder, EndTestIsEqualityWithHighMinusOne) {
    ArithDecoder coder;
    coder.low = 0x100;
    coder.width = 0x5000 - 1 - coder.low;  // high 0x5000
    coder.code = 0x4FFF;
    EXPECT_TRUE(end_test(coder));
    coder.code = 0x4FFE;
    EXPECT_FALSE(end_test(coder));
}

// The decoder recovers every bit, also under extreme and wrong probabilities, and
// reads exactly the bytes the encoder wrote.
TEST(ArithCoder, DecoderFollowsEncoder) {
    const int n = 20000;
    std::vector<int> bits(n);
    std::vector<float> probabilities(n);
    const Bytes noise = random_bytes(2 * n, 5);
    for (int i = 0; i < n; ++i) {
        bits[i] = noise[2 * i] & 1;
        const int kind = noise[2 * i + 1] % 6;
        probabilities[i] = kind == 0 ? 0.0f : kind == 1 ? 1.0f : kind == 2 ? 1e-7f : (float)(noise[2 * i + 1]) / 256.0f;
    }
    Bytes stream;
    const auto writer = writer_into(stream);
    ByteWriter* out = &writer->writer;
    ArithEncoder encoder;
    long written = 0;
    for (int i = 0; i < n; ++i) {
        code_bit(encoder, bits[i], probabilities[i]);
        written += renormalise(encoder, bits[i], *out);
    }
    flush(interval_top(encoder.low, encoder.width), *out);
    written += 3;
    drain(*out);
    ASSERT_EQ((long)stream.size(), written);

    const auto reader = reader_of(stream);
    ByteReader* in = &reader->reader;
    ArithDecoder decoder;
    start_decoder(decoder, *in);
    for (int i = 0; i < n; ++i) {
        const int bit = code_bit(decoder, probabilities[i]);
        ASSERT_EQ(bit, bits[i]) << "bit " << i;
        renormalise(decoder, bit, *in);
    }
    EXPECT_TRUE(end_test(decoder));
    EXPECT_TRUE(at_end(*in));
    EXPECT_EQ(in->past_end, 0u);
}

}  // namespace
