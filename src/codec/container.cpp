/*
 * Maps a speed digit and memory level to run settings, and carries the settings through eight
 * header bytes whose order make_header and read_header must share, since the decoder's stream is
 * created from what is read here.
 */
#include "codec/container.h"

RunSettings settings_for(int speed_digit, int memory_level) {
    RunSettings s;
    // Digit 3 is speed mode 2 with the hit cache on and both detections off; digit 2 gives the
    // same mode without the cache.
    s.SpeedMode = speed_digit == 3 ? 2 : speed_digit;
    s.UseHitCache = speed_digit == 3 ? 1 : 0;
    s.image_detection = speed_digit == 3 ? 0 : 1;
    s.audio_detection = speed_digit == 3 ? 0 : 1;
    s.MemoryLevel = memory_level;
    return s;
}

ContainerHeader make_header(const RunSettings& s) {
    ContainerHeader header = {{0x01, 0x41, (unsigned char)s.SpeedMode, (unsigned char)s.MemoryLevel,
                               (unsigned char)s.counter_update_mode, (unsigned char)s.image_detection,
                               (unsigned char)s.audio_detection, (unsigned char)s.UseHitCache}};
    return header;
}

void write_header(const RunSettings& settings, ByteWriter& out) {
    ContainerHeader header = make_header(settings);
    for (unsigned char byte : header.bytes) write_byte(out, byte);
}

bool read_header(ByteReader& in, RunSettings& s) {
    int byte = read_byte(in);
    if (byte != 0x01) return false;
    byte = read_byte(in);
    if (byte != 0x41) return false;

    byte = read_byte(in);
    if (byte < 0) return false;
    s.SpeedMode = byte;
    if (byte > 2) return false;

    byte = read_byte(in);
    if (byte < 0 || byte > 9) return false;
    s.MemoryLevel = byte;

    // Same order as header bytes 4 to 7, paired with the limits below. A flag is stored before its
    // check, so s is meaningful only when the result is true.
    int32_t* flags[4] = {&s.counter_update_mode, &s.image_detection, &s.audio_detection, &s.UseHitCache};
    const int limits[4] = {3, 1, 1, 1};
    for (int i = 0; i < 4; ++i) {
        byte = read_byte(in);
        if (byte < 0) return false;
        *flags[i] = byte;
        if (byte > limits[i]) return false;
    }
    return true;
}
