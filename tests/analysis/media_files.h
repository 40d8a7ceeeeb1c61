// Media files the tests build themselves: WAV, BMP, PGM and PPM with chosen headers.
#pragma once

#include "test_util.h"

// A PCM WAV file of `samples` sample frames (a slow ramp with noise); fmt_size 16 or
// 18; riff_size 0 means the true size.
Bytes make_wav(int bits, int channels, int samples, int fmt_size = 16, uint32_t riff_size = 0);

// An uncompressed BMP (8 bits with a grey palette, or 24 bits) with `compression`
// written into its header.
Bytes make_bmp(int bpp, int width, int height, uint32_t compression = 0);

// "P5\n<w> <h>\n<maxval>\n" or "P6 ..." followed by the pixels.
Bytes make_pnm(char type, int width, int height, int maxval = 255);

// The length of the header of make_pnm.
size_t pnm_header_length(int width, int height, int maxval = 255);
