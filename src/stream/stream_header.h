// stream_header.h: the settings of a single stream and the 8-byte header that carries
// them (ContainerHeader, the format's own name for it).
//
//   byte 0  0x01            byte 4  counter-update mode, always 3 (read by no bit)
//   byte 1  0x41 ('A')      byte 5  image_detection (0, 1)
//   byte 2  SpeedMode 0..2  byte 6  audio_detection (0, 1)
//   byte 3  MemoryLevel 0..9  byte 7  UseHitCache (0, 1)
//
// The code stream follows; nothing else is stored (no length, no checksum).
#pragma once

#include <cstdint>

#include "io/byte_io.h"

// RunSettings: what the encoder was told and the decoder reads from the header.
// Speed setting 3 is SpeedMode 2 with the HITCACHE transform on and both detections
// off; it is the default.
struct RunSettings {
    int32_t SpeedMode = 2;            // 0 = DMC+PPM+MATCH, 1 = DMC+PPM, 2 = DMC alone
    int32_t UseHitCache = 1;
    int32_t image_detection = 0;
    int32_t audio_detection = 0;
    int32_t MemoryLevel = 0;          // 0..9
    int32_t counter_update_mode = 3;  // header byte 4: always 3 (the counters choose their mode again at every bit)
};

// settings_for: the settings of speed switch digit 0..3 and memory level 0..9.
RunSettings settings_for(int speed_digit, int memory_level);

// ContainerHeader: the header bytes as written, in the order above.
struct ContainerHeader {
    unsigned char bytes[8];
};

// make_header: the header of `settings`.
ContainerHeader make_header(const RunSettings& settings);

// write_header: writes make_header(settings) to `out`.
void write_header(const RunSettings& settings, ByteWriter& out);

// parse_header: the settings from the first `n` bytes of a stream (at most 8 are
// read), storing each setting as it is read and stopping at the first byte that is
// missing or out of range. Returns false on a refused header.
bool parse_header(const unsigned char* bytes, size_t n, RunSettings& settings);
