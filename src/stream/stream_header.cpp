/*
 * Turns a speed digit and memory level into settings, and settings into the 8 header bytes and
 * back. make_header and parse_header must keep the same byte order; only parsing checks ranges.
 */
#include "stream/stream_header.h"

RunSettings settings_for(int speed_digit, int memory_level) {
    RunSettings s;
    // Digits 2 and 3 both run speed mode 2; digit 2 keeps the detections on and HITCACHE off.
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

bool parse_header(const unsigned char* bytes, size_t n, RunSettings& s) {
    size_t i = 0;
    // Gives -1 once the n bytes are used up, which no real byte can equal, so a short header fails
    // the same tests as a wrong one.
    const auto next = [&]() -> int { return i < n ? bytes[i++] : -1; };
    if (next() != 0x01 || next() != 0x41) return false;
    int byte = next();
    if (byte < 0) return false;
    s.SpeedMode = byte;
    if (byte > 2) return false;
    byte = next();
    // size_stores indexes a ten-entry table with this level.
    if (byte < 0 || byte > 9) return false;
    s.MemoryLevel = byte;
    // Same order as bytes 4 to 7 in make_header, each paired with its largest accepted value
    // below.
    int32_t* flags[4] = {&s.counter_update_mode, &s.image_detection, &s.audio_detection, &s.UseHitCache};
    const int limits[4] = {3, 1, 1, 1};
    for (int f = 0; f < 4; ++f) {
        byte = next();
        if (byte < 0) return false;
        *flags[f] = byte;
        if (byte > limits[f]) return false;
    }
    return true;
}
