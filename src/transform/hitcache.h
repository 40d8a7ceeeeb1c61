// hitcache.h: the HITCACHE transform of the fastest speed setting.
//
// Each byte is compared with the byte the table predicts from the low nibbles of the
// four bytes before it. Correctly predicted bytes (hits) are collected into runs,
// coded as an escape 0 and the run length; a mispredicted byte is coded as itself.
//   b (1..255): the literal b      0, 0: the literal 0      0, n: a run of n hits
// Runs of one or two non-zero hits are coded as their literals, which leaves the
// decoder's table exactly as the run would.
#pragma once

#include <cstdint>

#include "io/byte_io.h"

struct HitCache {
    uint8_t table[65536] = {};  // the predicted byte of each context
    uint32_t context = 0;       // low nibbles of the last four bytes, newest lowest
    int run_length = 0;         // hits pending (encoder)
    uint8_t run_bytes[256] = {};
    bool escape_pending = false;  // decoder: a 0 token was read
};

// hitcache_table_step: the table step for byte x, in the encoder and the decoder
// alike: true on a hit. The table learns x (unchanged on a hit) and x enters the
// context.
inline bool hitcache_table_step(HitCache& c, uint8_t x) {
    const bool hit = c.table[c.context] == x;
    c.table[c.context] = x;
    c.context = ((c.context << 4) | (x & 15u)) & 0xFFFF;
    return hit;
}

// hitcache_end_run: hitcache_tokenise's tokens for byte x once the table step is
// done, when x was a miss (hit false) or the 255th hit of a run.
int hitcache_end_run(HitCache& cache, uint8_t x, bool hit, uint8_t tokens[4]);

// hitcache_tokenise (encoder): the tokens for input byte x (0 to 4, into `tokens`);
// returns their number. Inline: most bytes of the data it suits are hits, which
// only join the pending run.
inline int hitcache_tokenise(HitCache& c, uint8_t x, uint8_t tokens[4]) {
    const bool hit = hitcache_table_step(c, x);
    if (hit && c.run_length < 254) {
        c.run_bytes[++c.run_length] = x;
        return 0;
    }
    return hitcache_end_run(c, x, hit, tokens);
}

// hitcache_flush (encoder): at the end of the input, the tokens 0, j of a pending
// run of j >= 1 hits; returns their number (0 or 2).
int hitcache_flush(HitCache& cache, uint8_t tokens[2]);

// hitcache_expand (decoder): writes the bytes of token s to `out`; returns how many.
int hitcache_expand(HitCache& cache, uint8_t s, ByteWriter& out);
