#include "codec/arith_coder.h"

#include <gtest/gtest.h>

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
    };
    for (const Case& c : cases) EXPECT_EQ(coder_split(c.low, c.high, c.p0), c.split) << c.p0;
}

TEST(ArithCoder, RenormalisationSteps) {
    ByteWriter* out = new ByteWriter;  // no file: the test reads the buffer

    // After a 0 bit, the interval straddling a byte boundary keeps low's part.
    ArithEncoder coder;
    coder.low = 0x12FFF0;
    coder.high = 0x130010;
    EXPECT_EQ(renormalise(coder, 0, *out), 1);
    EXPECT_EQ(coder.low, 0xFFF000);
    EXPECT_EQ(coder.high, 0x1000000);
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
    coder.high = 0x5000;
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
    flush(encoder.high - 1, *out);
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
