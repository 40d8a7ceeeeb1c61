// arith_coder.h: the binary arithmetic coder.
//
// 24-bit interval [low, high) held in 32-bit ints, one byte out (or in) per
// renormalisation step, no carry propagation: when the interval straddles a byte
// boundary and has become narrower than 256, the part above the boundary is given
// up. The split point is formed in extended precision from the model's float
// probability of a 0 bit, so encoder and decoder obtain the same integer.
//
// The coders hold low and width = high - 1 - low, the factor of the split, instead
// of high: the chain from one bit's split to the next one's (which bounds speed
// mode 2's encoder) is then a multiply, a shift and one update of width.
#pragma once

#include <cassert>
#include <cstdint>

#include "io/byte_io.h"
#include "platform/platform.h"

struct ArithEncoder {
    int32_t low = 0;
    int32_t width = 0xFFFFFF;  // high - 1 - low
};

struct ArithDecoder {
    int32_t low = 0;
    int32_t width = 0xFFFFFF;
    int32_t code = 0;
};

// The interval's top, high - 1 (the usual tail and the decoder's end test).
inline int32_t interval_top(int32_t low, int32_t width) { return low + width; }

// coder_split: the boundary between the 0 part [low, split) and the 1 part
// [split, high), kept at least one wide below and two wide above. The model forms
// trunc(low + (high - low - 1) * final_p0) in extended precision. split_offset:
// split - low, from the coders' width.
//
// Formed here in integers, which keeps the floating-point unit off the coder's
// chain from one bit to the next: final_p0 in [0, 1] is m x 2^-e with m below 2^24
// and e >= 23, so the product x of the width w (below 2^24) and final_p0 is
// w x m / 2^e exactly and floor(x) is (w x m) >> e. From 2^-16 to 1 (e at most 39,
// the usual case) low + x is a multiple of 2^-39 below 2^25, which the extended sum
// holds exactly: it truncates to low + floor(x). Below that the extended sum is
// within 2^-40 of the exact one and truncates to low + floor(x) too, unless x lies
// within 2^-30 below an integer (the fraction of x, to 64 bits, is
// (w x m) << (64 - e)), where the extended form decides. Anything but a
// probability (above 1, negative, NaN) takes that form too.
inline int32_t split_offset(int32_t low, int32_t width, float final_p0) {
    // Renormalisation leaves the interval wider than 255 inside [0, 2^24), and the
    // model's probabilities lie in [0, 1] (a NaN fails here too).
    assert(0 <= low && width >= 255 && low + width < 0x1000000);
    assert(final_p0 >= 0.0f && final_p0 <= 1.0f);
    uint32_t bits;
    __builtin_memcpy(&bits, &final_p0, sizeof bits);
    // One test for the usual case, 2^-16 to 1: exponent fields 111 to 127. There
    // x lies below the width, and the split within two of high only at 1, where x
    // is the width and the split is kept at high - 2: the offset width - 1, formed
    // as the width times 1 - 2^-24 (so no comparison with high waits on the
    // product).
    if (__builtin_expect(bits - (111u << 23) <= 0x3F800000u - (111u << 23), 1)) {
        const bool one = bits == 0x3F800000u;
        const uint64_t m = one ? 0xFFFFFFu : (bits & 0x7FFFFFu) | 0x800000u;  // with the hidden bit
        const uint32_t e = one ? 24 : 150 - (bits >> 23);
        const int32_t offset = (int32_t)(((uint64_t)(uint32_t)width * m) >> e);
        assert(offset < width);
        return offset > 0 ? offset : 1;
    }
    int32_t split;
    const uint32_t exponent = bits >> 23;
    const uint64_t m = (bits & 0x7FFFFFu) | 0x800000u;
    const uint64_t product = (uint64_t)(uint32_t)width * m;  // below 2^48
    if (bits - (87u << 23) < (111u - 87u) << 23) {  // 2^-40 to below 2^-16
        const uint64_t fraction = product << (exponent - 86);  // << (64 - e)
        split = low + (int32_t)(product >> (150 - exponent));
        if (__builtin_expect(fraction >= ~(uint64_t)0 - ((uint64_t)1 << 34) + 1, 0))
            split = (int32_t)((ext)low + (ext)width * (ext)final_p0);
    } else if (bits < (87u << 23)) {
        split = low;  // from 0 (subnormals included) to below 2^-40: x below 2^-16
    } else {
        split = (int32_t)((ext)low + (ext)width * (ext)final_p0);  // above 1, negative, NaN
    }
    const int32_t high = low + width + 1;
    if (split == low) split = low + 1;
    if (split == high - 1) split = high - 2;
    assert(low < split && split < high - 1);
    return split - low;
}

inline int32_t coder_split(int32_t low, int32_t high, float final_p0) {
    return low + split_offset(low, high - low - 1, final_p0);
}

// code_bit (encoder): narrows the interval to the part of `bit`.
inline void code_bit(ArithEncoder& coder, int bit, float final_p0) {
    const int32_t offset = split_offset(coder.low, coder.width, final_p0);
    if (bit) {
        coder.low += offset;
        coder.width -= offset;
    } else {
        coder.width = offset - 1;
    }
}

// code_bit (decoder): returns the bit whose part holds `code` and narrows to it.
inline int code_bit(ArithDecoder& coder, float final_p0) {
    const int32_t offset = split_offset(coder.low, coder.width, final_p0);
    if (coder.code - coder.low < offset) {
        coder.width = offset - 1;
        return 0;
    }
    coder.low += offset;
    coder.width -= offset;
    return 1;
}

// One renormalisation step on the interval; after a 1 bit high loses one first.
inline void shift_interval(int32_t& low, int32_t& high, int bit) {
    high -= bit;
    high = (int32_t)(((uint32_t)high << 8) & 0xFFFF00u);
    low = (int32_t)(((uint32_t)low << 8) & 0xFFFF00u);
}

// renormalise (encoder): emits bytes while the interval is narrower than 256.
// Returns the number of bytes emitted.
inline int renormalise(ArithEncoder& coder, int bit, ByteWriter& out) {
    int steps = 0;
    while (__builtin_expect(coder.width <= 254, 0)) {  // about one bit in eight or fewer
        int32_t high = coder.low + coder.width + 1;
        write_byte(out, (coder.low >> 16) & 0xFF);
        shift_interval(coder.low, high, bit);
        ++steps;
        if (coder.low >= high) high = 0x1000000;
        coder.width = high - 1 - coder.low;
    }
    return steps;
}

// A code byte; past the end of the stream it reads as 0xFF.
inline int code_byte(ByteReader& in) {
    int byte = read_byte(in);
    if (byte < 0) {
        ++in.past_end;
        return 0xFF;
    }
    return byte;
}

// renormalise (decoder): reads one byte per step, in step with the encoder.
inline int renormalise(ArithDecoder& coder, int bit, ByteReader& in) {
    int steps = 0;
    while (__builtin_expect(coder.width <= 254, 0)) {  // about one bit in eight or fewer
        int32_t high = coder.low + coder.width + 1;
        shift_interval(coder.low, high, bit);
        coder.code = (int32_t)((((uint32_t)coder.code << 8) & 0xFFFF00u) | (uint32_t)code_byte(in));
        ++steps;
        if (coder.low >= high) high = 0x1000000;
        coder.width = high - 1 - coder.low;
    }
    return steps;
}

// Decoder start: the first three bytes of the code stream, most significant first.
inline void start_decoder(ArithDecoder& coder, ByteReader& in) {
    coder.low = 0;
    coder.width = 0xFFFFFF;
    coder.code = code_byte(in) << 16;
    coder.code |= code_byte(in) << 8;
    coder.code |= code_byte(in);
}

// flush (encoder): the three tail bytes, `value` most significant byte first.
// The tail is high - 1, except in the early-end case (see coding_loops.cpp).
inline void flush(int32_t value, ByteWriter& out) {
    write_byte(out, (value >> 16) & 0xFF);
    write_byte(out, (value >> 8) & 0xFF);
    write_byte(out, value & 0xFF);
}

// The decoder's end test, before every symbol.
inline bool end_test(const ArithDecoder& coder) { return coder.code == interval_top(coder.low, coder.width); }
