// extended.cpp: the x87 extended format's arithmetic in integers (see extended.h).
//
// A finite value is m x 2^e with m the 64-bit significand and e = max(E, 1) - 16446
// for the biased exponent E (E = 0 holds the zeros and the subnormals, whose
// significand lacks the integer bit). Every operation forms its exact result, or the
// exact result's leading bits with the rest jammed into a sticky bit below them, as
// a 128-bit integer and a power of two, and round_pack rounds that once to 64 bits.
#include "platform/extended.h"

#include <cstring>

using u128 = unsigned __int128;

namespace {

constexpr int32_t exponent_bias = 16383;
constexpr uint16_t special_exponent = 0x7FFF;  // infinities and NaNs
constexpr uint64_t integer_bit = (uint64_t)1 << 63;
constexpr uint64_t quiet_bit = (uint64_t)1 << 62;
// The exponent of the lowest significand bit of the smallest values (E = 0 or 1).
constexpr int32_t lowest_lsb = 1 - exponent_bias - 63;

inline Extended make(uint32_t sign, uint16_t biased, uint64_t significand) {
    Extended x;
    x.significand = significand;
    x.sign_exponent = (uint16_t)((sign << 15) | biased);
    return x;
}
inline uint32_t sign_of(Extended x) { return x.sign_exponent >> 15; }
inline uint16_t biased_of(Extended x) { return x.sign_exponent & 0x7FFF; }
inline bool is_special(Extended x) { return biased_of(x) == special_exponent; }
inline bool is_nan(Extended x) { return is_special(x) && x.significand != integer_bit; }
inline bool is_zero(Extended x) { return biased_of(x) == 0 && x.significand == 0; }
inline int32_t lsb_exponent(Extended x) {
    const int32_t biased = biased_of(x);
    return (biased == 0 ? 1 : biased) - exponent_bias - 63;
}

inline int leading_bit(u128 m) {
    const uint64_t high = (uint64_t)(m >> 64);
    return high != 0 ? 127 - __builtin_clzll(high) : 63 - __builtin_clzll((uint64_t)m);
}

inline Extended infinity(uint32_t sign) { return make(sign, special_exponent, integer_bit); }
inline Extended zero(uint32_t sign) { return make(sign, 0, 0); }
// The x87 default NaN (real indefinite), the result of an invalid operation.
inline Extended default_nan() { return make(1, special_exponent, integer_bit | quiet_bit); }

// round_pack: sign x m x 2^e (m > 0, any inexact part jammed into bit 0 with at
// least two bits of m below the rounding point) rounded to nearest even at 64
// bits, or where the subnormals end; an overflow gives an infinity.
Extended round_pack(uint32_t sign, int32_t e, u128 m) {
    const int32_t top = e + leading_bit(m);
    int32_t lsb = top - 63;
    if (lsb < lowest_lsb) lsb = lowest_lsb;
    const int32_t shift = lsb - e;
    uint64_t kept;
    if (shift <= 0) {
        kept = (uint64_t)(m << -shift);
    } else if (shift >= 128) {
        // Below half the smallest subnormal (or exactly half of it only for shift = 128
        // and m = 2^127, whose tie goes to the even 0).
        kept = shift == 128 && m > ((u128)1 << 127) ? 1 : 0;
    } else {
        const u128 rest = m & (((u128)1 << shift) - 1);
        const u128 half = (u128)1 << (shift - 1);
        const u128 whole = m >> shift;
        kept = (uint64_t)whole;
        if (rest > half || (rest == half && (kept & 1))) {
            if (whole + 1 == ((u128)1 << 64)) {
                kept = integer_bit;
                ++lsb;
            } else {
                ++kept;
            }
        }
    }
    if (kept == 0) return zero(sign);
    if (!(kept & integer_bit)) return make(sign, 0, kept);  // subnormal: lsb is lowest_lsb
    const int32_t biased = lsb + 63 + exponent_bias;
    if (biased >= special_exponent) return infinity(sign);
    return make(sign, (uint16_t)biased, kept);
}

// The NaN an operation on a NaN gives: with one NaN, that NaN made quiet; with two,
// the quiet one if only one is quiet, else the one with the larger significand (the
// positive one if they differ only in sign), made quiet.
Extended propagate_nan(Extended a, Extended b) {
    Extended r;
    if (!is_nan(a)) r = b;
    else if (!is_nan(b)) r = a;
    else {
        const bool quiet_a = (a.significand & quiet_bit) != 0, quiet_b = (b.significand & quiet_bit) != 0;
        if (quiet_a != quiet_b) r = quiet_a ? a : b;
        else if (a.significand != b.significand) r = b.significand > a.significand ? b : a;
        else r = sign_of(a) ? b : a;  // equal significands: the positive one, as measured
    }
    r.significand |= quiet_bit;
    return r;
}

// The sum of a and b, b's sign flipped by `negate_b` (for a difference).
Extended add_signed(Extended a, Extended b, uint32_t negate_b) {
    if (is_special(a) || is_special(b)) {
        if (is_nan(a) || is_nan(b)) return propagate_nan(a, b);
        const uint32_t sign_b = sign_of(b) ^ negate_b;
        if (is_special(a) && is_special(b)) return sign_of(a) == sign_b ? a : default_nan();
        return is_special(a) ? a : infinity(sign_b);
    }
    uint32_t sign_a = sign_of(a), sign_b = sign_of(b) ^ negate_b;
    if (is_zero(a) || is_zero(b)) {
        if (!is_zero(b)) return make(sign_b, biased_of(b), b.significand);
        if (!is_zero(a)) return a;
        return zero(sign_a & sign_b);
    }
    int32_t ea = lsb_exponent(a), eb = lsb_exponent(b);
    uint64_t ma = a.significand, mb = b.significand;
    if (ea < eb || (ea == eb && ma < mb)) {
        const int32_t te = ea;
        ea = eb, eb = te;
        const uint64_t tm = ma;
        ma = mb, mb = tm;
        const uint32_t ts = sign_a;
        sign_a = sign_b, sign_b = ts;
    }
    // |a| >= |b|. With 63 guard bits the larger one holds its place; the smaller is
    // shifted into line, the bits that fall out jammed into its lowest bit. (Only a
    // difference with d <= 1 can cancel more than one leading bit, and it is exact.)
    const int32_t d = ea - eb;
    const u128 big = (u128)ma << 63;
    u128 small = (u128)mb << 63;
    if (d >= 127) small = 1;
    else if (d > 0) small = (small >> d) | (u128)((small & (((u128)1 << d) - 1)) != 0);
    const u128 m = sign_a == sign_b ? big + small : big - small;
    if (m == 0) return zero(0);
    return round_pack(sign_a, ea - 63, m);
}

// The bits of a float or double with `fraction_bits` fraction bits and exponent
// bias `bias`, rounded once from a finite nonzero m x 2^e.
uint64_t round_to_binary(uint32_t sign, uint64_t m, int32_t e, int fraction_bits, int32_t bias) {
    const int32_t max_biased = 2 * bias + 1;
    const int32_t min_lsb = 1 - bias - fraction_bits;
    const int32_t top = e + leading_bit(m);
    int32_t lsb = top - fraction_bits;
    if (lsb < min_lsb) lsb = min_lsb;
    const int32_t shift = lsb - e;  // at least 11: m has 64 bits, or is far below min_lsb
    uint64_t kept;
    if (shift > 64) kept = 0;
    else if (shift == 64) kept = m > integer_bit ? 1 : 0;
    else {
        const uint64_t rest = m & ((((uint64_t)1) << shift) - 1), half = (uint64_t)1 << (shift - 1);
        kept = m >> shift;
        if (rest > half || (rest == half && (kept & 1))) ++kept;
    }
    const uint64_t unit = (uint64_t)1 << fraction_bits;
    if (kept == 2 * unit) kept = unit, ++lsb;
    uint64_t biased = 0;
    if (kept & unit) biased = (uint64_t)(lsb + fraction_bits + bias);
    if ((int64_t)biased >= max_biased) biased = (uint64_t)max_biased, kept = 0;  // infinity
    return ((uint64_t)sign << (fraction_bits + (fraction_bits == 23 ? 8 : 11))) | (biased << fraction_bits) |
           (kept & (unit - 1));
}

// The extended value of an IEEE value's fields: the fraction of `fraction_bits` bits,
// the biased exponent and its bias (a NaN is made quiet).
Extended from_binary(uint32_t sign, uint32_t biased, uint64_t fraction, int fraction_bits, int32_t bias) {
    const uint32_t max_biased = (uint32_t)(2 * bias + 1);
    const int up = 63 - fraction_bits;
    if (biased == max_biased) {
        if (fraction == 0) return infinity(sign);
        return make(sign, special_exponent, integer_bit | quiet_bit | (fraction << up));
    }
    if (biased == 0) {
        if (fraction == 0) return zero(sign);
        const int lz = __builtin_clzll(fraction);
        // fraction x 2^(1 - bias - fraction_bits), normalised.
        const int32_t e = 1 - bias - fraction_bits - lz;
        return make(sign, (uint16_t)(e + 63 + exponent_bias), fraction << lz);
    }
    return make(sign, (uint16_t)((int32_t)biased - bias + exponent_bias), integer_bit | (fraction << up));
}

}  // namespace

Extended extended_from_float(float x) {
    uint32_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return from_binary(bits >> 31, (bits >> 23) & 0xFF, bits & 0x7FFFFF, 23, 127);
}

Extended extended_from_double(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return from_binary((uint32_t)(bits >> 63), (uint32_t)(bits >> 52) & 0x7FF, bits & (((uint64_t)1 << 52) - 1), 52,
                        1023);
}

float extended_to_float(Extended x) {
    const uint32_t sign = sign_of(x);
    uint32_t bits;
    if (is_special(x)) {
        bits = (sign << 31) | 0x7F800000;
        if (is_nan(x)) bits |= 0x400000 | (uint32_t)((x.significand >> 40) & 0x3FFFFF);
    } else if (x.significand == 0) {
        bits = sign << 31;
    } else {
        bits = (uint32_t)round_to_binary(sign, x.significand, lsb_exponent(x), 23, 127);
    }
    float f;
    std::memcpy(&f, &bits, sizeof f);
    return f;
}

double extended_to_double(Extended x) {
    const uint32_t sign = sign_of(x);
    uint64_t bits;
    if (is_special(x)) {
        bits = ((uint64_t)sign << 63) | ((uint64_t)0x7FF << 52);
        if (is_nan(x)) bits |= ((uint64_t)1 << 51) | ((x.significand >> 11) & (((uint64_t)1 << 51) - 1));
    } else if (x.significand == 0) {
        bits = (uint64_t)sign << 63;
    } else {
        bits = round_to_binary(sign, x.significand, lsb_exponent(x), 52, 1023);
    }
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

int32_t extended_to_int32(Extended x) {
    const int32_t indefinite = INT32_MIN;
    if (is_special(x)) return indefinite;
    const int32_t e = lsb_exponent(x);
    if (e <= -64 || x.significand == 0) return 0;
    if (e >= 0) return indefinite;  // at least 2^63 (a nonzero value here is normal)
    const uint64_t whole = x.significand >> -e;
    if (sign_of(x)) return whole <= (uint64_t)1 << 31 ? (int32_t)(0 - (uint32_t)whole) : indefinite;
    return whole <= (uint64_t)INT32_MAX ? (int32_t)whole : indefinite;
}

Extended extended_add(Extended a, Extended b) { return add_signed(a, b, 0); }
Extended extended_sub(Extended a, Extended b) { return add_signed(a, b, 1); }

Extended extended_mul(Extended a, Extended b) {
    const uint32_t sign = sign_of(a) ^ sign_of(b);
    if (is_special(a) || is_special(b)) {
        if (is_nan(a) || is_nan(b)) return propagate_nan(a, b);
        if (is_zero(a) || is_zero(b)) return default_nan();  // 0 x infinity
        return infinity(sign);
    }
    if (is_zero(a) || is_zero(b)) return zero(sign);
    return round_pack(sign, lsb_exponent(a) + lsb_exponent(b), (u128)a.significand * b.significand);
}

Extended extended_div(Extended a, Extended b) {
    const uint32_t sign = sign_of(a) ^ sign_of(b);
    if (is_special(a) || is_special(b)) {
        if (is_nan(a) || is_nan(b)) return propagate_nan(a, b);
        if (is_special(a) && is_special(b)) return default_nan();
        return is_special(a) ? infinity(sign) : zero(sign);
    }
    if (is_zero(b)) return is_zero(a) ? default_nan() : infinity(sign);
    if (is_zero(a)) return zero(sign);
    // Both significands normalised to bit 63, so the quotient of a's shifted 64 up
    // lies in (2^63, 2^65); one more quotient bit where it is below 2^64 leaves at
    // least two bits below the rounding point, and the remainder is the sticky bit.
    uint64_t ma = a.significand, mb = b.significand;
    int32_t e = lsb_exponent(a) - lsb_exponent(b);
    const int la = __builtin_clzll(ma), lb = __builtin_clzll(mb);
    ma <<= la, mb <<= lb;
    e += lb - la;
    const u128 n = (u128)ma << 64;
    u128 q = n / mb;
    u128 r = n - q * mb;
    e -= 64;
    if (q < ((u128)1 << 64)) {
        r <<= 1;
        q <<= 1;
        if (r >= mb) r -= mb, q |= 1;
        --e;
    }
    return round_pack(sign, e - 1, (q << 1) | (u128)(r != 0));
}
