// coding_loops.h: one whole run of the encoder or the decoder.
//
// Both loops make the same model calls with the same arguments in the same order,
// per symbol and per bit; only the source of each bit differs. That order is part of
// the compressed format.
#pragma once

#include <cstdint>

// What a run did, for the statistics and for tests.
struct CodingStats {
    uint64_t expansion_resets = 0;  // expansion-triggered resets of the graphs
    bool early_end = false;         // the encoder wrote the early-end tail (low)
    int32_t usual_tail = 0;         // high - 1 after the end symbol
};
extern CodingStats coding_stats;

// init_models: every model store of the run settings, in the fixed order.
void init_models();

// encode_file: compresses in_name into out_name. Returns 0 after a finished run and 1
// when a file cannot be opened. Ends the process with exit code 1 (after printing
// the message) on a read or write error, removing the incomplete output.
int encode_file(const char* in_name, const char* out_name);

// decode_file: restores in_name into out_name. Returns 0 after an intact stream and
// 1 after one that it reported as damaged; ends the process with exit code 1 on a
// file that cannot be opened, a refused header or an I/O error.
int decode_file(const char* in_name, const char* out_name);
