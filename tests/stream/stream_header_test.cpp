/*
 * Checks the 8-byte stream header in both directions: settings made from a speed digit and a level
 * are written to exact bytes, and bytes are parsed back into settings or refused. The parsed
 * settings must also lead size_stores to the expected store sizes, since a decoder has nothing
 * else to size its stores from.
 */
#include "stream/stream_header.h"

#include <gtest/gtest.h>

#include "fresh_stream.h"

namespace {

Bytes header_of(int speed_digit, int level) {
    const ContainerHeader header = make_header(settings_for(speed_digit, level));
    return Bytes(header.bytes, header.bytes + 8);
}

// The speed switch's digit names a speed mode, the HITCACHE transform and the
// detections; the memory level is stored as given.
TEST(StreamHeader, SettingsOfTheSpeedDigits) {
    struct Case {
        int digit, speed_mode, use_hitcache, image_detection, audio_detection;
    };
    // Digits 2 and 3 share speed mode 2; digit 3 differs by turning the HITCACHE transform on and
    // both detections off.
    for (const Case c : {Case{0, 0, 0, 1, 1}, Case{1, 1, 0, 1, 1}, Case{2, 2, 0, 1, 1}, Case{3, 2, 1, 0, 0}}) {
        SCOPED_TRACE(c.digit);
        const RunSettings s = settings_for(c.digit, 7);
        EXPECT_EQ(s.SpeedMode, c.speed_mode);
        EXPECT_EQ(s.UseHitCache, c.use_hitcache);
        EXPECT_EQ(s.image_detection, c.image_detection);
        EXPECT_EQ(s.audio_detection, c.audio_detection);
        EXPECT_EQ(s.MemoryLevel, 7);
        EXPECT_EQ(s.counter_update_mode, 3);
    }
}

TEST(StreamHeader, HeaderBytes) {
    // After two fixed bytes come the speed mode, level, counter update mode, image detection,
    // audio detection and HITCACHE flag.
    EXPECT_EQ(header_of(3, 0), (Bytes{0x01, 0x41, 0x02, 0x00, 0x03, 0x00, 0x00, 0x01}));
    EXPECT_EQ(header_of(0, 1), (Bytes{0x01, 0x41, 0x00, 0x01, 0x03, 0x01, 0x01, 0x00}));
    EXPECT_EQ(header_of(1, 9), (Bytes{0x01, 0x41, 0x01, 0x09, 0x03, 0x01, 0x01, 0x00}));
    EXPECT_EQ(header_of(2, 5), (Bytes{0x01, 0x41, 0x02, 0x05, 0x03, 0x01, 0x01, 0x00}));
}

// Copies the settings out even when the header is refused, so a caller may use them only after a
// true result.
bool read_from(const Bytes& bytes, RunSettings* read = nullptr) {
    RunSettings settings;
    const bool ok = parse_header(bytes.data(), bytes.size(), settings);
    if (read != nullptr) *read = settings;
    return ok;
}

TEST(StreamHeader, ReadHeaderRefusesEveryBadByte) {
    const Bytes good = {0x01, 0x41, 0x00, 0x09, 0x03, 0x01, 0x01, 0x00};
    struct Case {
        int index;
        unsigned char value;
        bool accepted;
    };
    // Each row changes one byte of a good header. The refused values lie just past the range: 3
    // for the speed mode, 10 for the level, 4 for the counter update mode and 2 for a flag.
    const Case cases[] = {
        {0, 0x02, false}, {1, 0x42, false}, {2, 3, false}, {3, 10, false}, {4, 4, false}, {5, 2, false},
        {6, 2, false},    {7, 2, false},    {4, 0, true},  {4, 1, true},   {4, 2, true},  {2, 2, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.index);
        Bytes bytes = good;
        bytes[c.index] = c.value;
        EXPECT_EQ(read_from(bytes), c.accepted);
    }
    EXPECT_TRUE(read_from(good));
    // Prefixes of 0 to 7 bytes must fail although their bytes are valid, so the length has to be
    // tested before the bytes are read.
    for (size_t n = 0; n < 8; ++n) EXPECT_FALSE(read_from(Bytes(good.begin(), good.begin() + n))) << n << " bytes";
}

TEST(StreamHeader, ReadHeaderRestoresSettingsAndSizes) {
    RunSettings settings;
    // Image and audio detection differ here, which would expose a swap of bytes 5 and 6; the
    // headers written above hold equal values in both.
    ASSERT_TRUE(read_from({0x01, 0x41, 0x00, 0x09, 0x02, 0x01, 0x00, 0x01}, &settings));
    EXPECT_EQ(settings.SpeedMode, 0);
    EXPECT_EQ(settings.MemoryLevel, 9);
    EXPECT_EQ(settings.counter_update_mode, 2);
    EXPECT_EQ(settings.image_detection, 1);
    EXPECT_EQ(settings.audio_detection, 0);
    EXPECT_EQ(settings.UseHitCache, 1);
    const StoreSizes store_sizes = size_stores(settings);
    EXPECT_EQ(store_sizes.history_size, 27528773);
    EXPECT_EQ(store_sizes.main_graph, 510100087) << "sized for level 9 in speed mode 0";
    EXPECT_EQ(store_sizes.slow_graph, 63762396);
}

}  // namespace
