// coding_loops.h: one whole run of the encoder or the decoder.
//
// Both loops make the same model calls with the same arguments in the same order,
// per symbol and per bit; only the source of each bit differs. That order is part of
// the compressed format.
//
// The loops read and write already opened file descriptors; opening, closing and
// putting the output in place belong to the caller. They print only the progress
// line; the caller prints the statistics and every message once the output is done.
#pragma once

#include <cstdint>

// What a run did, for the statistics and for tests.
struct CodingStats {
    uint64_t expansion_resets = 0;  // expansion-triggered resets of the graphs
    bool early_end = false;         // the encoder wrote the early-end tail (low)
    int32_t usual_tail = 0;         // high - 1 after the end symbol
    uint64_t plain_bytes = 0;       // original bytes read (encoder) or restored (decoder)
    uint64_t packed_bytes = 0;      // bytes of the compressed file, header included
};
extern CodingStats coding_stats;

// How a run ended.
enum CodingOutcome {
    coding_finished,  // a complete stream was written or restored
    coding_damaged,   // decoder: the stream did not end as a complete one does, or
                      // bytes follow its end; what was decoded has been written
    header_refused,   // decoder: the input does not begin with a valid header
    input_failed,     // reading the input failed
    output_failed,    // writing the output failed
};

// init_models: every model store of the run settings, in the fixed order.
void init_models();

// encode_stream: compresses everything readable from in_fd into out_fd, with the
// run settings and store sizes already set. Ends the process with exit code 1 (after
// printing the message) when a model store cannot be obtained.
CodingOutcome encode_stream(int in_fd, int out_fd);

// decode_stream: reads the header from in_fd (which sets the run settings and store
// sizes), then restores the stream into out_fd. Ends the process like encode_stream
// when a model store cannot be obtained.
CodingOutcome decode_stream(int in_fd, int out_fd);
