/*
 * Checks the eight-byte container header in both directions against literal bytes. Settings live
 * in globals: make_header is called after they are set, and read_header puts them back from a
 * stream and resizes the stores to match. Each test therefore sets or overwrites the globals it
 * later compares.
 */
#include "codec/container.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>

#include "cli/run_settings.h"
#include "test_util.h"

namespace {

Bytes header_of(int speed_digit, int level) {
    set_default_settings();
    apply_speed_setting(speed_digit);
    // Set after the defaults and the speed preset, so neither call can replace the level under
    // test.
    MemoryLevel = level;
    const ContainerHeader header = make_header();
    return Bytes(header.bytes, header.bytes + 8);
}

TEST(Container, HeaderBytes) {
    EXPECT_EQ(header_of(3, 0), (Bytes{0x01, 0x41, 0x02, 0x00, 0x03, 0x00, 0x00, 0x01}));
    EXPECT_EQ(header_of(0, 1), (Bytes{0x01, 0x41, 0x00, 0x01, 0x03, 0x01, 0x01, 0x00}));
    EXPECT_EQ(header_of(1, 9), (Bytes{0x01, 0x41, 0x01, 0x09, 0x03, 0x01, 0x01, 0x00}));
    EXPECT_EQ(header_of(2, 5), (Bytes{0x01, 0x41, 0x02, 0x05, 0x03, 0x01, 0x01, 0x00}));
}

bool read_from(Bytes bytes) {
    ByteReader* reader = new ByteReader;
    reader->fd = memory_file(bytes);
    const bool ok = read_header(*reader);
    close(reader->fd);
    delete reader;
    return ok;
}

TEST(Container, ReadHeaderRefusesEveryBadByte) {
    const Bytes good = {0x01, 0x41, 0x00, 0x09, 0x03, 0x01, 0x01, 0x00};
    struct Case {
        int index;
        unsigned char value;
        bool accepted;
    };
    // The refused values lie just past what is allowed: byte 2 stops at 2, byte 3 at 9, byte 4 at
    // 3, and the last three are flags of 0 or 1.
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
    for (size_t n = 0; n < 8; ++n) EXPECT_FALSE(read_from(Bytes(good.begin(), good.begin() + n))) << n << " bytes";
}

TEST(Container, ReadHeaderRestoresSettingsAndSizes) {
    set_default_settings();
    // These differ from the header read below, so speed mode 0, level 9 and the sizes for them
    // can't be left over from before the call.
    SpeedMode = 2;
    MemoryLevel = 0;
    size_stores();
    ASSERT_TRUE(read_from({0x01, 0x41, 0x00, 0x09, 0x02, 0x01, 0x00, 0x01}));
    EXPECT_EQ(SpeedMode, 0);
    EXPECT_EQ(MemoryLevel, 9);
    EXPECT_EQ(counter_update_mode, 2);
    EXPECT_EQ(image_detection, 1);
    EXPECT_EQ(audio_detection, 0);
    EXPECT_EQ(UseHitCache, 1);
    EXPECT_EQ(history_size, 27528773);
    EXPECT_EQ(store_sizes.main_graph, 510100087) << "sized for level 9 in speed mode 0";
    EXPECT_EQ(store_sizes.slow_graph, 63762396);
}

}  // namespace
