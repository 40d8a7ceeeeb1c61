// container.h: the 8-byte header of a compressed file.
//
//   byte 0  0x01            byte 4  counter-update mode at the start (always 3)
//   byte 1  0x41 ('A')      byte 5  image_detection (0, 1)
//   byte 2  SpeedMode 0..2  byte 6  audio_detection (0, 1)
//   byte 3  MemoryLevel 0..9  byte 7  UseHitCache (0, 1)
//
// The code stream follows; nothing else is stored (no length, no checksum).
#pragma once

#include "codec/byte_io.h"

struct ContainerHeader {
    unsigned char bytes[8];
};

// make_header: the header of the current run settings.
ContainerHeader make_header();

// write_header: writes make_header() to `out`.
void write_header(ByteWriter& out);

// read_header: reads the eight bytes from `in`, storing each setting as it is read
// and stopping at the first byte that is missing or out of range. After the memory
// level byte the stores are sized again (size_stores) for the header's speed mode
// and memory level. Returns false on a refused header.
bool read_header(ByteReader& in);
