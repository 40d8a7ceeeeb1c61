// Extended on any machine: results whose bits the x87 unit gives (sign and exponent,
// significand), at the places where a rounding goes wrong most easily.
#include "platform/extended.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

namespace {

// Sets the raw fields, so an encoding such as the smallest subnormal can be written without going
// through a conversion or an operation under test.
Extended bits(uint16_t sign_exponent, uint64_t significand) {
    Extended x;
    x.significand = significand;
    x.sign_exponent = sign_exponent;
    return x;
}
// Compares as an integer pattern, since float equality takes +0 and -0 as equal and fails for any
// NaN.
uint32_t float_bits(float f) {
    uint32_t b;
    std::memcpy(&b, &f, 4);
    return b;
}
uint64_t double_bits(double d) {
    uint64_t b;
    std::memcpy(&b, &d, 8);
    return b;
}

const Extended one = 1, three = 3, zero = 0.0;
const Extended smallest_subnormal = bits(0x0000, 1);

// The expected fields: sign in bit 15, exponent biased by 16383 below it, and a significand whose
// top bit is the integer bit. For 1 / 3, 0x3ffd is exponent -2 and the significand is about 1.333,
// which gives 1.333 / 4.
struct ValueCase {
    const char* what;
    Extended value;
    uint16_t sign_exponent;
    uint64_t significand;
};

TEST(Extended, OperationsRoundAsTheX87Unit) {
    // One ulp of 1 is 2^-63, so 2^-64 is half an ulp and the tie falls back to the even ...00; 3 x
    // 2^-64 lies midway between ...01 and ...02 and goes up to the even ...02.
    const ValueCase cases[] = {
        {"1 / 3", one / three, 0x3ffd, 0xaaaaaaaaaaaaaaabull},
        {"1 + 2^-64: a tie, to even", one + Extended(0x1p-64), 0x3fff, 0x8000000000000000ull},
        {"1 + 3 x 2^-64: a tie, to even", one + Extended(0x3p-64), 0x3fff, 0x8000000000000002ull},
        {"(1 + 2^-24) + 2^-66", Extended(1 + 0x1p-24) + Extended(0x1p-66), 0x3fff, 0x8000008000000000ull},
        {"1 - 1 is +0", one - one, 0x0000, 0},
        {"-0 + -0 is -0", -zero + -zero, 0x8000, 0},
        {"1 / 0", one / zero, 0x7fff, 0x8000000000000000ull},
        {"-1 / 0", -one / zero, 0xffff, 0x8000000000000000ull},
        {"0 / 0: the default NaN", zero / zero, 0xffff, 0xc000000000000000ull},
        {"smallest subnormal / 2: a tie, to 0", smallest_subnormal * Extended(0.5), 0x0000, 0},
        {"3 x smallest subnormal / 2: a tie, to 2", (smallest_subnormal * three) * Extended(0.5), 0x0000, 2},
        {"2^16383 x 2 overflows", bits(0x7ffe, 0x8000000000000000ull) * Extended(2.0), 0x7fff,
         0x8000000000000000ull},
        {"uint64 max", Extended((uint64_t)UINT64_MAX), 0x403e, 0xffffffffffffffffull},
        {"int32 min", Extended((int32_t)INT32_MIN), 0xc01e, 0x8000000000000000ull},
        {"the float 2^-149", Extended(0x1p-149f), 0x3f6a, 0x8000000000000000ull},
        {"the double 0.001", Extended(0.001), 0x3ff5, 0x83126e978d4fe000ull},
        {"count pair 255 / (255 + 1)", Extended(255u) / Extended(256u), 0x3ffe, 0xff00000000000000ull},
        {"count pair 7 / (7 + 3)", Extended(7u) / Extended(10u), 0x3ffe, 0xb333333333333333ull},
    };
    // Fields are compared rather than values, so the sign of a zero and the exact NaN pattern
    // count too.
    for (const ValueCase& c : cases) {
        EXPECT_EQ(c.value.sign_exponent, c.sign_exponent) << c.what;
        EXPECT_EQ(c.value.significand, c.significand) << c.what;
    }
}

TEST(Extended, RoundingsToFloatDoubleAndInt32) {
    // (1 + 2^-24) + 2^-66 rounds to 1 + 2^-24 at 64 bits, a float midpoint, which goes
    // to the even 1.0f: two roundings, where one would give 1 + 2^-23.
    EXPECT_EQ(float_bits((float)(Extended(1 + 0x1p-24) + Extended(0x1p-66))), 0x3f800000u);
    // 3 x 2^-150 is 1.5 times the smallest float subnormal, midway between patterns 1 and 2.
    EXPECT_EQ(float_bits((float)(Extended(0x1p-150) * three)), 0x00000002u);  // subnormal, to even
    EXPECT_EQ(float_bits((float)Extended(0x1p-150)), 0x00000000u);
    // 2^128 still fits the extended exponent range, so the overflow to infinity happens in the
    // cast.
    EXPECT_EQ(float_bits((float)(Extended(0x1p127) * Extended(2.0))), 0x7f800000u);
    EXPECT_EQ(float_bits((float)(one / three)), 0x3eaaaaabu);
    EXPECT_EQ(double_bits((double)(one / three)), 0x3fd5555555555555ull);
    EXPECT_EQ((int32_t)Extended(2147483648.0), INT32_MIN);  // out of range: the integer indefinite
    // Truncation comes before the range check: the fraction is dropped and INT32_MAX still fits.
    EXPECT_EQ((int32_t)Extended(2147483647.9), INT32_MAX);
    EXPECT_EQ((int32_t)Extended(-2147483648.9), INT32_MIN);
    EXPECT_EQ((int32_t)(zero / zero), INT32_MIN);
    EXPECT_EQ((int32_t)Extended(-0.9), 0);
    // 31 x 0.7 is about 21.7, which truncates to 21 where rounding to nearest would give 22.
    EXPECT_EQ((int32_t)(Extended(31) * (Extended(7u) / Extended(10u))), 21);
}

TEST(Extended, ComparisonsFollowIeee) {
    const Extended nan = zero / zero;
    EXPECT_TRUE(zero == -zero);
    EXPECT_FALSE(zero < -zero);
    EXPECT_TRUE(nan != nan);
    // Each ordered comparison with a NaN must be false, so a single true one fails the whole
    // expression.
    EXPECT_FALSE(nan == nan || nan < one || nan > one || nan <= one || nan >= one);
    EXPECT_TRUE(-one < zero && one / zero > Extended(1e300));
    EXPECT_TRUE(Extended(0.5f) >= Extended(0.5) && Extended(0.5f) <= Extended(0.5));
    // The operands differ only in the lowest significand bit, so the comparison must use all 64
    // bits.
    EXPECT_TRUE(one + Extended(0x1p-63) > one);
    EXPECT_EQ(extended_abs(-one).sign_exponent, one.sign_exponent);
}

}  // namespace
