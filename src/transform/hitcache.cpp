/*
 * Turns runs of predicted bytes into escape tokens and back. On the encoding side the inline
 * hitcache_tokenise only counts hits; hitcache_end_run emits them once a miss or the 255th hit
 * arrives, and hitcache_flush emits what is left at the end. On the decoding side hitcache_expand
 * repeats the encoder's table step for each byte it writes, which keeps the two tables equal.
 */
#include "transform/hitcache.h"

#include <cassert>

// Appends the tokens of literal x.
static int literal(uint8_t x, uint8_t* tokens) {
    if (x != 0) {
        tokens[0] = x;
        return 1;
    }
    tokens[0] = 0;
    tokens[1] = 0;
    return 2;
}

int hitcache_end_run(HitCache& c, uint8_t x, bool hit, uint8_t tokens[4]) {
    assert(c.run_length >= 0 && c.run_length <= 254);  // hits pending in run_bytes[1..254]
    if (hit) {  // the 255th hit: a full run
        assert(c.run_length == 254);
        c.run_length = 0;
        tokens[0] = 0;
        tokens[1] = 255;
        return 2;
    }
    int n = 0;
    if (c.run_length == 1 && c.run_bytes[1] != 0) {
        tokens[n++] = c.run_bytes[1];
    } else if (c.run_length == 2 && c.run_bytes[1] != 0 && c.run_bytes[2] != 0) {
        tokens[n++] = c.run_bytes[1];
        tokens[n++] = c.run_bytes[2];
    } else if (c.run_length >= 1) {
        tokens[n++] = 0;
        tokens[n++] = (uint8_t)c.run_length;
    }
    c.run_length = 0;
    // The most tokens come from a longer run before a zero: 0, run_length, 0, 0 fill all four.
    return n + literal(x, tokens + n);
}

int hitcache_flush(HitCache& c, uint8_t tokens[2]) {
    if (c.run_length < 1) return 0;
    tokens[0] = 0;
    tokens[1] = (uint8_t)c.run_length;
    c.run_length = 0;
    return 2;
}

int hitcache_expand(HitCache& c, uint8_t s, ByteWriter& out) {
    if (!c.escape_pending) {
        if (s == 0) {
            c.escape_pending = true;
            return 0;
        }
        write_byte(out, s);
        hitcache_table_step(c, s);
        return 1;
    }
    c.escape_pending = false;
    if (s == 0) {
        write_byte(out, 0);
        hitcache_table_step(c, 0);
        return 1;
    }
    for (int i = 0; i < s; ++i) {
        // Looked up afresh for each byte, because the step moves the context on.
        const uint8_t predicted = c.table[c.context];
        write_byte(out, predicted);
        hitcache_table_step(c, predicted);
    }
    return s;
}
