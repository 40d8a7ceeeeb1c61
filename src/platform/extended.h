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
// Also unary minus and extended_abs (the sign flipped or cleared, NaNs too). The
// operands are values these operations make (the x87 unit's unnormals and pseudo-
// denormals, which no operation makes, are not handled). The layout is that of the
// 80-bit memory format (significand, then sign and exponent), so a value can be
// compared with the hardware's byte for byte. extended_check tests the contract
// against the x87 unit.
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

// The general forms: every operand, every result.
Extended extended_add(Extended a, Extended b);
Extended extended_sub(Extended a, Extended b);
Extended extended_mul(Extended a, Extended b);
Extended extended_div(Extended a, Extended b);
Extended extended_from_float(float x);
Extended extended_from_double(double x);
float extended_to_float(Extended x);
double extended_to_double(Extended x);
int32_t extended_to_int32(Extended x);
// extended_abs: the value with its sign cleared (also for a NaN), as fabs does.
inline Extended extended_abs(Extended a) {
    a.sign_exponent &= 0x7FFF;
    return a;
}

// The fast forms, inline: the model's values are normal numbers of moderate size,
// so each operation first checks that its operands are "plain" (biased exponent
// within 8000 of the bias, hence normal, finite and nonzero with the integer bit
// set) and then forms the result with no special case: a sum, product or quotient
// of plain values lies within 16001 of the bias, so it is normal and finite too, and
// one rounding to 64 bits (nearest even) is all the x87 unit does to it. Anything
// else takes the general form above, which gives the same bits for plain operands.
// Each is forced inline: a call costs more than the operation.
namespace extended_fast {
#if !defined(__SIZEOF_INT128__)
#error "Extended needs unsigned __int128 (GCC and Clang have it on every 64-bit target)"
#endif
using u128 = unsigned __int128;
constexpr int32_t bias = 16383;

[[gnu::always_inline]] inline bool plain(Extended x) { return (uint32_t)((x.sign_exponent & 0x7FFF) - (bias - 8000)) < 16001u; }
[[gnu::always_inline]] inline uint32_t sign(Extended x) { return x.sign_exponent >> 15; }
// The exponent of the lowest significand bit of a normal value.
[[gnu::always_inline]] inline int32_t lsb_exponent(Extended x) { return (int32_t)(x.sign_exponent & 0x7FFF) - bias - 63; }

// sign x m x 2^e, normal by the caller's argument, rounded to 64 bits: m has its
// leading bit anywhere in 0..127, and any inexact part is jammed into its bit 0
// with at least two bits below the rounding point.
[[gnu::always_inline]] inline Extended pack(uint32_t sign_bit, int32_t e, u128 m) {
    const uint64_t high = (uint64_t)(m >> 64), low = (uint64_t)m;
    uint64_t kept;
    if (high == 0) {  // at most 64 bits: exact
        const int up = __builtin_clzll(low);
        kept = low << up;
        e -= up;
    } else {
        const int down = 64 - __builtin_clzll(high);  // 1..64: the dropped bits all lie in low
        kept = (uint64_t)(m >> down);
        const uint64_t rest = low << (64 - down), half = (uint64_t)1 << 63;  // the dropped bits, at the top
        e += down;
        if (rest > half || (rest == half && (kept & 1))) {
            if (++kept == 0) kept = (uint64_t)1 << 63, ++e;
        }
    }
    Extended r;
    r.significand = kept;
    r.sign_exponent = (uint16_t)((sign_bit << 15) | (uint32_t)(e + 63 + bias));
    return r;
}

// The rounding of a normal result: kept, its 64 leading bits, whose last bit has the
// exponent e, then the next bit (round) and whether any bit after that is set.
[[gnu::always_inline]] inline Extended finish(uint32_t sign_bit, int32_t e, uint64_t kept, uint64_t round, bool sticky) {
    if (round && (sticky || (kept & 1))) {
        if (++kept == 0) kept = (uint64_t)1 << 63, ++e;
    }
    Extended r;
    r.significand = kept;
    r.sign_exponent = (uint16_t)((sign_bit << 15) | (uint32_t)(e + 63 + bias));
    return r;
}

// |a| + |b| or |a| - |b| (by `subtract`) with the sign of a, for plain a and b.
[[gnu::always_inline]] inline Extended add_magnitudes(Extended a, Extended b, uint32_t subtract) {
    int32_t ea = lsb_exponent(a), eb = lsb_exponent(b);
    uint64_t ma = a.significand, mb = b.significand;
    uint32_t result_sign = sign(a);
    if (ea < eb || (ea == eb && ma < mb)) {
        int32_t te = ea;
        ea = eb, eb = te;
        uint64_t tm = ma;
        ma = mb, mb = tm;
        result_sign ^= subtract;
    }
    const int32_t d = ea - eb;
    // |b| below a quarter of a's last place (of the place below, for a power of two
    // less |b|): the result is |a|.
    if (d >= 66) return finish(result_sign, ea, ma, 0, false);
    if (d < 64 && (!subtract || d >= 2)) {
        // The smaller magnitude in line: its bits from a's last place up (high) and
        // the 64 below it (low), exact. A sum carries at most one bit out; a
        // difference with d >= 2 cancels at most one leading bit.
        const uint64_t high = mb >> d, low = d == 0 ? 0 : mb << (64 - d);
        if (!subtract) {
            const uint64_t sum = ma + high;
            if (sum < ma) return finish(result_sign, ea + 1, (sum >> 1) | ((uint64_t)1 << 63), sum & 1, low != 0);
            return finish(result_sign, ea, sum, low >> 63, (low << 1) != 0);
        }
        const uint64_t low_difference = 0 - low, difference = ma - high - (low != 0);
        if (difference >> 63)
            return finish(result_sign, ea, difference, low_difference >> 63, (low_difference << 1) != 0);
        return finish(result_sign, ea - 1, (difference << 1) | (low_difference >> 63), (low_difference >> 62) & 1,
                      (low_difference << 2) != 0);
    }
    if (subtract && ea == eb && ma == mb) {
        Extended zero;
        zero.significand = 0;
        zero.sign_exponent = 0;
        return zero;
    }
    // Otherwise (d of 64 or 65, or a difference with d <= 1, which is exact) in 128
    // bits: the larger magnitude with 63 guard bits, the smaller shifted into line
    // with the bits that fall out jammed into its bit 0.
    const u128 big = (u128)ma << 63;
    u128 small;
    if (d < 64) small = ((u128)mb << 63) >> d;
    else small = (u128)((mb >> (d - 63)) | (uint64_t)((mb << (127 - d)) != 0));
    return pack(result_sign, ea - 63, subtract ? big - small : big + small);
}

// A zero and a plain value: the sum is the plain value, the product a zero of the
// signs' product.
[[gnu::always_inline]] inline bool is_zero(Extended x) { return (x.sign_exponent & 0x7FFF) == 0 && x.significand == 0; }
}  // namespace extended_fast

[[gnu::always_inline]] inline Extended operator+(Extended a, Extended b) {
    using namespace extended_fast;
    if (plain(a)) {
        if (plain(b)) return add_magnitudes(a, b, sign(a) ^ sign(b));
        if (is_zero(b)) return a;
    } else if (plain(b) && is_zero(a)) {
        return b;
    }
    return extended_add(a, b);
}
[[gnu::always_inline]] inline Extended operator-(Extended a, Extended b) {
    using namespace extended_fast;
    if (plain(a)) {
        if (plain(b)) return add_magnitudes(a, b, sign(a) ^ sign(b) ^ 1);
        if (is_zero(b)) return a;
    } else if (plain(b) && is_zero(a)) {
        b.sign_exponent ^= 0x8000;
        return b;
    }
    return extended_sub(a, b);
}
[[gnu::always_inline]] inline Extended operator*(Extended a, Extended b) {
    using namespace extended_fast;
    if (plain(a) && plain(b)) {
        // The product of two significands with bit 63 set has its leading bit at 127 or 126.
        const u128 product = (u128)a.significand * b.significand;
        const uint64_t high = (uint64_t)(product >> 64), low = (uint64_t)product;
        const int32_t e = lsb_exponent(a) + lsb_exponent(b);
        if (high >> 63) return finish(sign(a) ^ sign(b), e + 64, high, low >> 63, (low << 1) != 0);
        return finish(sign(a) ^ sign(b), e + 63, (high << 1) | (low >> 63), (low >> 62) & 1, (low << 2) != 0);
    }
    if ((plain(a) && is_zero(b)) || (plain(b) && is_zero(a))) {
        Extended zero;
        zero.significand = 0;
        zero.sign_exponent = (uint16_t)((sign(a) ^ sign(b)) << 15);
        return zero;
    }
    return extended_mul(a, b);
}
[[gnu::always_inline]] inline Extended operator/(Extended a, Extended b) {
    using namespace extended_fast;
    if (plain(a) && plain(b)) {
        // Both significands have bit 63 set: a's shifted up 64 over b's lies in
        // (2^63, 2^65); where it is below 2^64 one more quotient bit is formed, so the
        // quotient q has 65 bits: 64 kept and the round bit; the remainder gives the
        // sticky bit.
        const uint64_t mb = b.significand;
        const u128 n = (u128)a.significand << 64;
        u128 q = n / mb, r = n - q * mb;
        int32_t e = lsb_exponent(a) - lsb_exponent(b) - 64;
        if (!(uint64_t)(q >> 64)) {
            r <<= 1, q <<= 1, --e;
            if (r >= mb) r -= mb, q |= 1;
        }
        return finish(sign(a) ^ sign(b), e + 1, (uint64_t)(q >> 1), (uint64_t)q & 1, r != 0);
    }
    return extended_div(a, b);
}
[[gnu::always_inline]] inline Extended& operator+=(Extended& a, Extended b) { return a = a + b; }
[[gnu::always_inline]] inline Extended& operator-=(Extended& a, Extended b) { return a = a - b; }
[[gnu::always_inline]] inline Extended& operator*=(Extended& a, Extended b) { return a = a * b; }
[[gnu::always_inline]] inline Extended& operator/=(Extended& a, Extended b) { return a = a / b; }
[[gnu::always_inline]] inline Extended operator-(Extended a) {
    a.sign_exponent ^= 0x8000;
    return a;
}

// A normal float: its significand moves to the top, its exponent is rebiased.
[[gnu::always_inline]] inline Extended::Extended(float x) {
    uint32_t bits;
    __builtin_memcpy(&bits, &x, 4);
    const uint32_t biased = (bits >> 23) & 0xFF;
    if (biased - 1 < 254) {
        significand = (uint64_t)((bits & 0x7FFFFF) | 0x800000) << 40;
        sign_exponent = (uint16_t)(((bits >> 31) << 15) | (biased - 127 + extended_fast::bias));
    } else if ((bits & 0x7FFFFFFF) == 0) {
        significand = 0;
        sign_exponent = (uint16_t)((bits >> 31) << 15);
    } else {
        *this = extended_from_float(x);
    }
}
// A normal double likewise (the model's double constants fold to their bits).
[[gnu::always_inline]] inline Extended::Extended(double x) {
    uint64_t bits;
    __builtin_memcpy(&bits, &x, 8);
    const uint32_t biased = (uint32_t)(bits >> 52) & 0x7FF;
    if (biased - 1 < 2046) {
        significand = ((bits & (((uint64_t)1 << 52) - 1)) | ((uint64_t)1 << 52)) << 11;
        sign_exponent = (uint16_t)(((uint32_t)(bits >> 63) << 15) | (biased - 1023 + extended_fast::bias));
    } else {
        *this = extended_from_double(x);
    }
}
[[gnu::always_inline]] inline Extended::Extended(int32_t x) {
    const uint32_t sign_bit = x < 0;
    const uint64_t magnitude = sign_bit ? (uint64_t)0 - (uint64_t)(int64_t)x : (uint64_t)x;
    *this = Extended(magnitude);
    sign_exponent |= (uint16_t)(sign_bit << 15);
}
[[gnu::always_inline]] inline Extended::Extended(uint32_t x) { *this = Extended((uint64_t)x); }
[[gnu::always_inline]] inline Extended::Extended(uint64_t x) {
    if (x == 0) {
        significand = 0;
        sign_exponent = 0;
        return;
    }
    const int up = __builtin_clzll(x);
    significand = x << up;
    sign_exponent = (uint16_t)(extended_fast::bias + 63 - up);
}

// Rounded to a float where the float is normal (the value in [2^-126, 2^127)): the
// 40 bits below the float's significand decide, nearest even.
[[gnu::always_inline]] inline Extended::operator float() const {
    const uint32_t power = (uint32_t)(sign_exponent & 0x7FFF) - (extended_fast::bias - 126);
    if (power < 253) {
        uint64_t kept = significand >> 40;
        const uint64_t rest = significand & (((uint64_t)1 << 40) - 1), half = (uint64_t)1 << 39;
        uint32_t biased = power + 1;
        if (rest > half || (rest == half && (kept & 1))) {
            if (++kept == (uint64_t)1 << 24) kept >>= 1, ++biased;
        }
        const uint32_t bits = ((uint32_t)(sign_exponent >> 15) << 31) | (biased << 23) | ((uint32_t)kept & 0x7FFFFF);
        float f;
        __builtin_memcpy(&f, &bits, 4);
        return f;
    }
    return extended_to_float(*this);
}
[[gnu::always_inline]] // Rounded to a double where the double is normal (the value in [2^-1022, 2^1023)):
// the 11 bits below the double's significand decide, nearest even.
[[gnu::always_inline]] inline Extended::operator double() const {
    const uint32_t power = (uint32_t)(sign_exponent & 0x7FFF) - (extended_fast::bias - 1022);
    if (power < 2045) {
        uint64_t kept = significand >> 11;
        const uint64_t rest = significand & 0x7FF, half = 0x400;
        uint64_t biased = power + 1;
        if (rest > half || (rest == half && (kept & 1))) {
            if (++kept == (uint64_t)1 << 53) kept >>= 1, ++biased;
        }
        const uint64_t bits = ((uint64_t)(sign_exponent >> 15) << 63) | (biased << 52) | (kept & (((uint64_t)1 << 52) - 1));
        double d;
        __builtin_memcpy(&d, &bits, 8);
        return d;
    }
    return extended_to_double(*this);
}
// Truncated where |x| < 2^31 and x is normal or 0.
[[gnu::always_inline]] inline Extended::operator int32_t() const {
    const int32_t power = (int32_t)(sign_exponent & 0x7FFF) - extended_fast::bias;
    if (power < 31 && (significand >> 63)) {
        if (power < 0) return 0;
        const uint32_t whole = (uint32_t)(significand >> (63 - power));
        return (sign_exponent >> 15) ? (int32_t)(0 - whole) : (int32_t)whole;
    }
    return extended_to_int32(*this);
}

// Comparisons: NaNs are unordered, zeros equal; otherwise values of one sign order
// as (biased exponent, significand), which holds for the subnormals too.
[[gnu::always_inline]] inline int extended_compare(Extended a, Extended b) {
    const auto is_nan = [](Extended x) {
        return (x.sign_exponent & 0x7FFF) == 0x7FFF && x.significand != ((uint64_t)1 << 63);
    };
    if (is_nan(a) || is_nan(b)) return 2;
    const uint32_t sign_a = a.sign_exponent >> 15, sign_b = b.sign_exponent >> 15;
    const uint16_t ea = a.sign_exponent & 0x7FFF, eb = b.sign_exponent & 0x7FFF;
    if (sign_a != sign_b) {
        if ((ea | eb) == 0 && (a.significand | b.significand) == 0) return 0;  // -0 == +0
        return sign_a ? -1 : 1;
    }
    int order = ea != eb ? (ea < eb ? -1 : 1) : a.significand != b.significand ? (a.significand < b.significand ? -1 : 1) : 0;
    return sign_a ? -order : order;
}
[[gnu::always_inline]] inline bool operator==(Extended a, Extended b) { return extended_compare(a, b) == 0; }
[[gnu::always_inline]] inline bool operator!=(Extended a, Extended b) { return extended_compare(a, b) != 0; }
[[gnu::always_inline]] inline bool operator<(Extended a, Extended b) { return extended_compare(a, b) == -1; }
[[gnu::always_inline]] inline bool operator>(Extended a, Extended b) { return extended_compare(a, b) == 1; }
[[gnu::always_inline]] inline bool operator<=(Extended a, Extended b) {
    const int c = extended_compare(a, b);
    return c == -1 || c == 0;
}
[[gnu::always_inline]] inline bool operator>=(Extended a, Extended b) {
    const int c = extended_compare(a, b);
    return c == 1 || c == 0;
}
