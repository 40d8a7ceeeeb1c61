// The x86 call transform: see x86_calls.h.
#include "cm/x86_calls.h"

#include <cstdint>

// One scan counts opcodes to judge a block, and one loop, shared by both directions, rewrites the
// displacements in place.
static uint32_t get_u32(const unsigned char* p) {
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
static void put_u32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = (unsigned char)(v >> (8 * i));
}

// True for signed values from -2^24 to 2^24 - 1, which their low 25 bits determine fully.
static inline bool near(uint32_t v) { return (v >> 24) == 0 || (v >> 24) == 0xFF; }
// A 25-bit value with bit 24 spread over the top byte.
static inline uint32_t spread(uint32_t v) { return (v & 0xFFFFFF) | ((v >> 24 & 1) != 0 ? 0xFF000000u : 0); }

bool x86_calls_worthwhile(const unsigned char* bytes, size_t size) {
    size_t candidates = 0, opcodes = 0;
    for (size_t i = 0; i + 5 <= size; ++i)
        if ((bytes[i] & 0xFE) == 0xE8) {
            ++opcodes;
            if (near(get_u32(bytes + i + 1))) ++candidates;
            i += 4;
        }
    // With 16 candidates, 63 opcodes pass and 64 do not.
    return candidates >= 16 && candidates * 4 > opcodes;
}

// `sign`: +1 forward (displacement to target), -1 inverse.
static void transform(unsigned char* bytes, size_t size, int sign) {
    for (size_t i = 0; i + 5 <= size; ++i)
        if ((bytes[i] & 0xFE) == 0xE8) {
            const uint32_t v = get_u32(bytes + i + 1);
            if (near(v)) {
                const uint32_t after = (uint32_t)(i + 5);
                // The sum wraps modulo 2^25, so subtracting the same position restores v exactly:
                // at i = 16, FFFFFFF0 plus 21 gives 00000005, and 5 less 21 gives FFFFFFF0 again.
                put_u32(bytes + i + 1, spread(sign > 0 ? v + after : v - after));
            }
            i += 4;
        }
}

void x86_calls_forward(unsigned char* bytes, size_t size) { transform(bytes, size, +1); }
void x86_calls_inverse(unsigned char* bytes, size_t size) { transform(bytes, size, -1); }
