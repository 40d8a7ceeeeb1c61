/*
 * Replaces bytes that a table predicts from the preceding ones by run counts, and passes the
 * others on as literals. Token 0 is an escape: 0 0 is a literal zero, 0 n stands for n predicted
 * bytes. Tokeniser and expander both step the table with the plain bytes, so their predictions
 * agree if both start from init_hitcache.
 */
#include "codec/hitcache.h"

static uint8_t table[65536];
static uint32_t context = 0;  // low nibbles of the last four bytes, newest lowest
static int run_length = 0;    // hits pending (encoder)
static uint8_t run_bytes[256];
static bool escape_pending = false;  // decoder

void init_hitcache() {
    for (uint8_t& entry : table) entry = 0;
    context = 0;
    run_length = 0;
    escape_pending = false;
}

// The table step for byte x: true on a hit. The table learns x and x enters the context.
static bool table_step(uint8_t x) {
    const bool hit = table[context] == x;
    if (!hit) table[context] = x;
    // After the bytes 12 34 56 78 (hex) the context is 0x2468.
    context = ((context << 4) | (x & 15u)) & 0xFFFF;
    return hit;
}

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

int hitcache_tokenise(uint8_t x, uint8_t tokens[4]) {
    if (table_step(x)) {
        if (run_length + 1 < 255) {
            run_bytes[++run_length] = x;
            return 0;
        }
        // With 254 hits pending, this one makes 255, the largest count one token byte can hold.
        run_length = 0;
        tokens[0] = 0;
        tokens[1] = 255;
        return 2;
    }
    int n = 0;
    // One or two nonzero hits go out as themselves, no longer than a pair; the expander's table
    // step then simply hits. A zero among them forces the pair. At most two tokens here plus two
    // for a zero literal fill the four slots.
    if (run_length == 1 && run_bytes[1] != 0) {
        tokens[n++] = run_bytes[1];
    } else if (run_length == 2 && run_bytes[1] != 0 && run_bytes[2] != 0) {
        tokens[n++] = run_bytes[1];
        tokens[n++] = run_bytes[2];
    } else if (run_length >= 1) {
        tokens[n++] = 0;
        tokens[n++] = (uint8_t)run_length;
    }
    run_length = 0;
    return n + literal(x, tokens + n);
}

int hitcache_flush(uint8_t tokens[2]) {
    if (run_length < 1) return 0;
    tokens[0] = 0;
    tokens[1] = (uint8_t)run_length;
    run_length = 0;
    return 2;
}

int hitcache_expand(uint8_t s, ByteWriter& out) {
    if (!escape_pending) {
        if (s == 0) {
            escape_pending = true;
            return 0;
        }
        write_byte(out, s);
        table_step(s);
        return 1;
    }
    escape_pending = false;
    if (s == 0) {
        write_byte(out, 0);
        table_step(0);
        return 1;
    }
    for (int i = 0; i < s; ++i) {
        const uint8_t predicted = table[context];
        write_byte(out, predicted);
        table_step(predicted);
    }
    return s;
}
