// extended.h: the model's extended-precision numbers, computed in software.
//
// Extended is a number in the x87 unit's extended format: a 64-bit significand with
// an explicit integer bit and a 15-bit exponent (bias 16383), so the range, the
// subnormals (down to 2^-16445), the signed zeros, the infinities and the NaNs are
// those of that format. Contract: every operation below returns, bit for bit, what
// the x87 unit returns for the same operands when it runs with precision control at
// 64 bits, round to nearest even and every exception masked (the Linux default):
// - a + b, a - b, a * b, a / b: the exact result rounded once to 64 bits in the
//   extended range (a subnormal result is rounded where it lies; an overflow gives
//   an infinity; x / 0 an infinity of the signs' product; 0 / 0, inf - inf, 0 * inf
//   and inf / inf the x87 default NaN, the negative quiet NaN 0xFFFF:C000...);
//   an exact zero sum is +0 unless both addends are -0. A NaN operand gives that
//   NaN made quiet; of two NaNs, the x87 order decides (see extended.cpp).
// - ==, !=, <, <=, >, >=: IEEE comparisons (-0 equals +0; a NaN is unordered, so
//   only != holds).
// - from float, double, int32_t, uint32_t, uint64_t: exact (a signalling NaN is
//   made quiet, as the load does).
// - (float), (double): the value rounded once to the target format (nearest even,
//   subnormals and overflow to infinity as there; a NaN keeps its sign and the top
//   bits of its payload). An operation's result rounded to float is therefore two
//   roundings, 64 bits then 24, as on the hardware.
// - (int32_t): truncation toward zero; a NaN, an infinity or a value outside the
//   int32_t range gives 0x80000000, the x87 integer indefinite.
// The layout is that of the 80-bit memory format (significand, then sign and
// exponent), so a value can be compared with the hardware's byte for byte.
#pragma once

#include <cstdint>

struct Extended {
    uint64_t significand;    // the integer bit is bit 63
    uint16_t sign_exponent;  // sign in bit 15, biased exponent in bits 0..14

    Extended() = default;
    Extended(float x);
    Extended(double x);
    Extended(int32_t x);
    Extended(uint32_t x);
    Extended(uint64_t x);
    explicit operator float() const;
    explicit operator double() const;
    explicit operator int32_t() const;
};

Extended extended_add(Extended a, Extended b);
Extended extended_sub(Extended a, Extended b);
Extended extended_mul(Extended a, Extended b);
Extended extended_div(Extended a, Extended b);
// extended_compare: -1, 0 or 1 as a < b, a == b or a > b; 2 if either is a NaN.
int extended_compare(Extended a, Extended b);
// extended_abs: the value with its sign cleared (also for a NaN), as fabs does.
Extended extended_abs(Extended a);

inline Extended operator+(Extended a, Extended b) { return extended_add(a, b); }
inline Extended operator-(Extended a, Extended b) { return extended_sub(a, b); }
inline Extended operator*(Extended a, Extended b) { return extended_mul(a, b); }
inline Extended operator/(Extended a, Extended b) { return extended_div(a, b); }
inline Extended& operator+=(Extended& a, Extended b) { return a = extended_add(a, b); }
inline Extended& operator-=(Extended& a, Extended b) { return a = extended_sub(a, b); }
inline Extended& operator*=(Extended& a, Extended b) { return a = extended_mul(a, b); }
inline Extended& operator/=(Extended& a, Extended b) { return a = extended_div(a, b); }
inline Extended operator-(Extended a) {
    a.sign_exponent ^= 0x8000;
    return a;
}
inline bool operator==(Extended a, Extended b) { return extended_compare(a, b) == 0; }
inline bool operator!=(Extended a, Extended b) { return extended_compare(a, b) != 0; }
inline bool operator<(Extended a, Extended b) { return extended_compare(a, b) == -1; }
inline bool operator>(Extended a, Extended b) { return extended_compare(a, b) == 1; }
inline bool operator<=(Extended a, Extended b) {
    const int c = extended_compare(a, b);
    return c == -1 || c == 0;
}
inline bool operator>=(Extended a, Extended b) {
    const int c = extended_compare(a, b);
    return c == 1 || c == 0;
}
