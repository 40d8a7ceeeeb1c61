#include "codec/container.h"

#include "cli/run_settings.h"

ContainerHeader make_header() {
    ContainerHeader header = {{0x01, 0x41, (unsigned char)SpeedMode, (unsigned char)MemoryLevel,
                               (unsigned char)counter_update_mode, (unsigned char)image_detection,
                               (unsigned char)audio_detection, (unsigned char)UseHitCache}};
    return header;
}

void write_header(ByteWriter& out) {
    ContainerHeader header = make_header();
    for (unsigned char byte : header.bytes) write_byte(out, byte);
}

bool read_header(ByteReader& in) {
    int byte = read_byte(in);
    if (byte != 0x01) return false;
    byte = read_byte(in);
    if (byte != 0x41) return false;

    byte = read_byte(in);
    if (byte < 0) return false;
    SpeedMode = byte;
    if (byte > 2) return false;

    byte = read_byte(in);
    if (byte < 0 || byte > 9) return false;
    MemoryLevel = byte;
    size_stores();

    int32_t* flags[4] = {&counter_update_mode, &image_detection, &audio_detection, &UseHitCache};
    const int limits[4] = {3, 1, 1, 1};
    for (int i = 0; i < 4; ++i) {
        byte = read_byte(in);
        if (byte < 0) return false;
        *flags[i] = byte;
        if (byte > limits[i]) return false;
    }
    return true;
}
