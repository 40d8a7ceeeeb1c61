/*
 * Checks audio_delta and audio_undelta against one table, in both directions. Each helper feeds a
 * whole sequence through a newly made AudioDelta, because a coded value depends on the symbols
 * before it and the inverse has to start from the same state.
 */
#include "transform/audio_delta.h"

#include <gtest/gtest.h>

#include <vector>


namespace {

std::vector<int> deltas(int bits, int channels, const std::vector<int>& symbols) {
    AudioDelta delta;
    std::vector<int> out;
    for (int s : symbols) out.push_back(audio_delta(delta, bits, channels, s));
    return out;
}

std::vector<int> undeltas(int bits, int channels, const std::vector<int>& coded) {
    AudioDelta delta;
    std::vector<int> out;
    for (int v : coded) out.push_back(audio_undelta(delta, bits, channels, v));
    return out;
}

TEST(AudioDelta, Examples) {
    struct Case {
        int bits, channels;
        std::vector<int> symbols, coded;
    };
    // With 8 bits, a symbol is coded as its difference from the reference plus 128, modulo 256: 10
    // after 200 gives -190 + 128 = -62, stored as 194.
    const Case cases[] = {
        {8, 1, {200, 10}, {200 - 0 + 128 - 256, 194}},  // the first sample is taken against 0
        {8, 1, {0}, {0x80}},
        {8, 1, {90, 90, 90, 90}, {218, 0x80, 0x80, 0x80}},  // a constant signal
        {8, 1, {192, 63}, {64, 255}},                       // the end symbol after 192
        {8, 2, {10, 20, 11, 22}, {138, 148, 129, 130}},     // against the same channel
        {16, 1, {1, 2, 3, 5}, {129, 130, 130, 131}},        // against p - 2
        {16, 2, {1, 2, 3, 4, 9, 9, 9, 9}, {129, 130, 131, 132, 136, 135, 134, 133}},  // against p - 4
        {24, 1, {7, 8}, {7, 8}},                            // no reference: unchanged
    };
    for (const Case& c : cases) {
        // The trace number joins both settings: 16 bits with 2 channels shows as 162.
        SCOPED_TRACE(c.bits * 10 + c.channels);
        EXPECT_EQ(deltas(c.bits, c.channels, c.symbols), c.coded);
        EXPECT_EQ(undeltas(c.bits, c.channels, c.coded), c.symbols);
    }
}

}  // namespace
