// extended_check: Extended against the x87 unit (x86-64 only).
//
//   extended_check COUNT [PAIR_BITS]
//
// For each operation (+, -, *, / in the inline form and the general one, the six comparisons, the conversions from float,
// double, int32_t, uint32_t and uint64_t, and the roundings to float, double and
// int32_t) COUNT random cases are computed both ways and compared bit for bit: the
// extended result, and the result rounded to float, to double and truncated to
// int32_t. The operands are drawn mostly from the hard cases: significands with few
// bits (products and sums that tie), sums half an ulp away, differences that cancel,
// quotients within a few 2^-64 of a tie or of a float midpoint (where the rounding
// to 64 bits and then to 24 bits differs from one rounding), counts small and large,
// tiny, negative and subnormal values, zeros, infinities and NaNs. Then every count
// pair (c0, c1) with both counts below 2^PAIR_BITS (default 9: every byte counter
// and every DmcMixMap cell) is divided as the model divides counts,
// c0 / (c0 + c1), and rounded to float. Prints one line per operation: cases,
// mismatches, seconds; exits with 1 on any mismatch.
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/extended.h"

static_assert(sizeof(long double) == 16 && __LDBL_MANT_DIG__ == 64, "an x87 long double is needed");

namespace {

// xoshiro256**: fast, and reproducible from the seed.
struct Random {
    uint64_t s[4];
};
Random make_random(uint64_t seed) {
    Random r;
    for (uint64_t& w : r.s) {
        seed += 0x9E3779B97F4A7C15ull;
        uint64_t z = seed;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        w = z ^ (z >> 31);
    }
    return r;
}
inline uint64_t rotl(uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }
inline uint64_t next(Random& r) {
    const uint64_t result = rotl(r.s[1] * 5, 7) * 9, t = r.s[1] << 17;
    r.s[2] ^= r.s[0], r.s[3] ^= r.s[1], r.s[1] ^= r.s[2], r.s[0] ^= r.s[3];
    r.s[2] ^= t, r.s[3] = rotl(r.s[3], 45);
    return result;
}
inline uint32_t below(Random& r, uint32_t n) { return (uint32_t)(((next(r) >> 32) * n) >> 32); }

Extended soft(long double x) {
    Extended e;
    std::memcpy(&e, &x, 10);
    std::memset(reinterpret_cast<char*>(&e) + 10, 0, sizeof e - 10);
    return e;
}
long double hard(Extended e) {
    long double x = 0;
    std::memcpy(&x, &e, 10);
    return x;
}
bool same_bits(long double x, Extended e) { return std::memcmp(&x, &e, 10) == 0; }
template <class T>
bool same_bits(T a, T b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

long double from_bits(uint32_t sign, uint32_t biased, uint64_t significand) {
    Extended e;
    e.significand = significand;
    e.sign_exponent = (uint16_t)((sign << 15) | biased);
    return hard(e);
}
float float_from_bits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}
double double_from_bits(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}

// A significand with its integer bit and 1..63 random bits after it (few bits make
// exact ties of products and sums likely).
uint64_t short_significand(Random& r) {
    const int bits = 1 + (int)below(r, 64);
    uint64_t m = next(r) | ((uint64_t)1 << 63);
    return bits >= 64 ? m : (m >> (64 - bits)) << (64 - bits);
}

float random_float(Random& r) {
    switch (below(r, 8)) {
    case 0: return float_from_bits((uint32_t)next(r));                                   // any pattern
    case 1: return (float)(next(r) >> 40) * 0x1p-24f;                                    // a probability
    case 2: return float_from_bits((uint32_t)(0x3F000000 + (int32_t)below(r, 64) - 32));  // near 1/2
    case 3: return (float)below(r, 1u << (1 + below(r, 31)));                             // a count
    case 4: return float_from_bits(((uint32_t)(101 + below(r, 30)) << 23) | (uint32_t)(next(r) >> 41));  // tiny
    case 5: return float_from_bits((uint32_t)(next(r) >> 41) | (below(r, 2) << 31));      // subnormal
    case 6: return -(float)(next(r) >> 40) * 0x1p-24f;
    default: return (float)below(r, 256) / (float)(1 + below(r, 256));
    }
}

double random_double(Random& r) {
    switch (below(r, 4)) {
    case 0: return double_from_bits(next(r));
    case 1: return (double)(next(r) >> 11) * 0x1p-53;
    case 2: { static const double constants[] = {0.5, 0.001, 0.2, 0.3, 1.0, 2.0, 1e-300, 1e300};
              return constants[below(r, 8)] * (below(r, 2) ? 1 : -1); }
    default: return double_from_bits((next(r) >> 12) | ((uint64_t)below(r, 2) << 63));  // subnormal
    }
}

// An extended operand, from the kinds the model forms and the edges of the format.
long double random_ext(Random& r) {
    const uint32_t sign = below(r, 6) == 0;
    switch (below(r, 16)) {
    case 0: return random_float(r);
    case 1: return random_double(r);
    case 2: return (long double)random_float(r) * (long double)random_float(r);
    case 3: return (long double)below(r, 1u << (1 + below(r, 31))) * (long double)random_float(r);
    case 4: return (long double)random_float(r) / (long double)random_float(r);
    case 5: { const uint32_t c0 = below(r, 1u << (1 + below(r, 31))), c1 = below(r, 1u << (1 + below(r, 31)));
              return (long double)c0 / (long double)(uint32_t)(c0 + c1); }
    case 6: return from_bits(sign, 16383 - 40 + below(r, 80), next(r) | ((uint64_t)1 << 63));
    case 7: return from_bits(sign, 16383 - 40 + below(r, 80), short_significand(r));
    case 8: return from_bits(sign, 16383 - 200 + below(r, 400), short_significand(r));
    case 9: return from_bits(sign, 1 + below(r, 80), next(r) | ((uint64_t)1 << 63));           // near the bottom
    case 10: return from_bits(sign, 0, next(r) >> (1 + below(r, 63)));                      // subnormal
    case 11: return from_bits(sign, 32767 - 80 + below(r, 80), next(r) | ((uint64_t)1 << 63));  // near the top
    case 12: { static const long double specials[] = {0.0L, -0.0L, HUGE_VALL, -HUGE_VALL, NAN, -NAN, 1.0L, 0.5L};
               long double x = specials[below(r, 8)];
               if (std::isnan(x) && below(r, 2)) x = from_bits(below(r, 2), 32767, (next(r) | (3ull << 62)));
               return x; }
    case 13: return (long double)(int32_t)next(r) / (long double)(1 + below(r, 1000));
    case 14: return (long double)(below(r, 1u << 31) - (1u << 30)) + (long double)(next(r) >> 40) * 0x1p-24L;
    default: { // an integer or a value within a few ulps of one
        long double x = (long double)(int64_t)(int32_t)next(r) / (long double)(1u << below(r, 32));
        x = std::nextafter(x, below(r, 2) ? HUGE_VALL : -HUGE_VALL);
        return x; }
    }
}

// A float midpoint (25 significant bits, the last 1), moved by a few 2^-64.
long double near_float_midpoint(Random& r) {
    const uint64_t m = (((next(r) >> 40) | (1u << 24)) | 1);  // 25 bits, odd
    long double x = std::ldexp((long double)m, -(int)below(r, 60) - 1);
    for (int k = (int)below(r, 7) - 3; k != 0; k += k > 0 ? -1 : 1) x = std::nextafter(x, k > 0 ? HUGE_VALL : 0.0L);
    return below(r, 4) == 0 ? -x : x;
}

// Operand pairs, each weighted toward the cases that rounding gets wrong.
void pair_for_add(Random& r, long double& a, long double& b) {
    a = random_ext(r);
    switch (below(r, 6)) {
    case 0: case 1: b = random_ext(r); break;
    case 2: {  // b about half an ulp of a (ties and near ties)
        int e;
        std::frexp(a, &e);
        b = std::ldexp((long double)short_significand(r), e - 64 - 64 + (int)below(r, 3) - 1);
        if (below(r, 2)) b = -b;
        break; }
    case 3: {  // cancellation
        b = -a;
        for (int k = (int)below(r, 9) - 4; k != 0; k += k > 0 ? -1 : 1) b = std::nextafter(b, k > 0 ? HUGE_VALL : -HUGE_VALL);
        break; }
    case 4: b = std::ldexp(random_ext(r), (int)below(r, 140) - 70); break;
    default: b = near_float_midpoint(r); a = std::ldexp(a, -(int)below(r, 40)); break;
    }
}

void pair_for_mul(Random& r, long double& a, long double& b) {
    if (below(r, 2)) {
        a = from_bits(below(r, 5) == 0, 16383 - 30 + below(r, 60), short_significand(r));
        b = from_bits(below(r, 5) == 0, 16383 - 30 + below(r, 60), short_significand(r));
    } else {
        a = random_ext(r);
        b = random_ext(r);
    }
}

void pair_for_div(Random& r, long double& a, long double& b) {
    switch (below(r, 6)) {
    case 0: a = random_ext(r), b = random_ext(r); break;
    case 5: a = random_ext(r), b = std::ldexp(3.0L, (int)below(r, 8) - 4) * (below(r, 4) ? 1 : -1); break;  // thirds
    case 1: {  // a / b within a few 2^-64 of a tie t = (2m + 1) / 2 at 64 bits
        const uint64_t m = next(r) | ((uint64_t)1 << 63);
        const long double t = (long double)m + 0.5L;  // rounded: t is not exact, m or m + 1 is held
        b = (long double)(float)random_float(r);
        if (b == 0 || !std::isfinite(b)) b = 3;
        a = ((long double)m * b) + 0.5L * b;  // m b + b / 2, rounded once: a / b is near the tie
        (void)t;
        for (int k = (int)below(r, 5) - 2; k != 0; k += k > 0 ? -1 : 1) a = std::nextafter(a, k > 0 ? HUGE_VALL : -HUGE_VALL);
        break; }
    case 2: {  // a / b near a float midpoint, so that (float)(a / b) may round twice
        b = random_float(r);
        if (b == 0 || !std::isfinite(b)) b = 7;
        a = near_float_midpoint(r) * b;
        for (int k = (int)below(r, 5) - 2; k != 0; k += k > 0 ? -1 : 1) a = std::nextafter(a, k > 0 ? HUGE_VALL : -HUGE_VALL);
        break; }
    case 3: {  // counts as the model divides them
        const uint32_t c0 = below(r, 1u << (1 + below(r, 31))), c1 = below(r, 1u << (1 + below(r, 31)));
        a = c0, b = (uint32_t)(c0 + c1);
        break; }
    default: {  // float counts of a DMC state: c0 / (c0 + c1)
        const float c0 = random_float(r), c1 = random_float(r);
        a = c0, b = (long double)c0 + (long double)c1;
        break; }
    }
}

struct Tally {
    const char* name;
    uint64_t cases = 0, mismatches = 0;
    double seconds = 0;
};

void report_mismatch(Tally& t, const char* what, long double a, long double b) {
    if (++t.mismatches <= 5) {
        Extended sa = soft(a), sb = soft(b);
        std::printf("  %s %s: a = %04x:%016" PRIx64 " b = %04x:%016" PRIx64 "\n", t.name, what, sa.sign_exponent,
                    sa.significand, sb.sign_exponent, sb.significand);
        if (std::strcmp(t.name, "add") == 0 || std::strcmp(t.name, "mul") == 0) {
            const Extended h = soft(std::strcmp(t.name, "add") == 0 ? a + b : a * b);
            const Extended s = std::strcmp(t.name, "add") == 0 ? sa + sb : sa * sb;
            std::printf("    x87 %04x:%016" PRIx64 " soft %04x:%016" PRIx64 "\n", h.sign_exponent, h.significand,
                        s.sign_exponent, s.significand);
        }
    }
}

// The result of one operation both ways, and its roundings to float, double, int32_t.
void compare_result(Tally& t, long double a, long double b, long double h, Extended s) {
    ++t.cases;
    if (!same_bits(h, s)) return report_mismatch(t, "value", a, b);
    if (!same_bits((float)h, (float)s)) return report_mismatch(t, "float", a, b);
    if (!same_bits((double)h, (double)s)) return report_mismatch(t, "double", a, b);
    if ((int32_t)h != (int32_t)s) return report_mismatch(t, "int32", a, b);
}

template <class Run>
void timed(Tally& t, Run run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%-12s %12" PRIu64 " cases %6" PRIu64 " mismatches %8.1f s\n", t.name, t.cases, t.mismatches, t.seconds);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: extended_check COUNT [PAIR_BITS]\n");
        return 2;
    }
    const uint64_t count = std::strtoull(argv[1], nullptr, 10);
    const int pair_bits = argc == 3 ? std::atoi(argv[2]) : 9;
    uint16_t control;
    __asm__ volatile("fnstcw %0" : "=m"(control));
    if ((control & 0x0F00) != 0x0300) {
        std::fprintf(stderr, "the x87 unit does not round to nearest at 64 bits (control word %04x)\n", control);
        return 2;
    }
    Random r = make_random(20240515);
    Tally tallies[] = {{"add"}, {"sub"}, {"mul"}, {"div"}, {"compare"}, {"from_float"}, {"from_double"},
                       {"from_int32"}, {"from_uint32"}, {"from_uint64"}, {"round"}, {"count_pairs"}};
    Tally &add = tallies[0], &sub = tallies[1], &mul = tallies[2], &div = tallies[3], &cmp = tallies[4];
    Tally &ff = tallies[5], &fd = tallies[6], &fi = tallies[7], &fu = tallies[8], &fu64 = tallies[9];
    Tally &rounding = tallies[10], &pairs = tallies[11];
    long double a, b;

    timed(add, [&] {
        for (uint64_t i = 0; i < count; ++i) {
            pair_for_add(r, a, b);
            compare_result(add, a, b, a + b, soft(a) + soft(b));
            compare_result(add, a, b, a + b, extended_add(soft(a), soft(b)));
        }
    });
    timed(sub, [&] {
        for (uint64_t i = 0; i < count; ++i) {
            pair_for_add(r, a, b);
            if (below(r, 2)) b = -b;
            compare_result(sub, a, b, a - b, soft(a) - soft(b));
            compare_result(sub, a, b, a - b, extended_sub(soft(a), soft(b)));
        }
    });
    timed(mul, [&] {
        for (uint64_t i = 0; i < count; ++i) {
            pair_for_mul(r, a, b);
            compare_result(mul, a, b, a * b, soft(a) * soft(b));
            compare_result(mul, a, b, a * b, extended_mul(soft(a), soft(b)));
        }
    });
    timed(div, [&] {
        for (uint64_t i = 0; i < count; ++i) {
            pair_for_div(r, a, b);
            compare_result(div, a, b, a / b, soft(a) / soft(b));
            compare_result(div, a, b, a / b, extended_div(soft(a), soft(b)));
        }
    });
    timed(cmp, [&] {
        for (uint64_t i = 0; i < count; ++i) {
            a = random_ext(r);
            switch (below(r, 4)) {
            case 0: b = a; break;
            case 1: b = std::nextafter(a, below(r, 2) ? HUGE_VALL : -HUGE_VALL); break;
            case 2: b = -a; break;
            default: b = random_ext(r); break;
            }
            const Extended sa = soft(a), sb = soft(b);
            ++cmp.cases;
            const bool hard_results[6] = {a == b, a != b, a < b, a <= b, a > b, a >= b};
            const bool soft_results[6] = {sa == sb, sa != sb, sa < sb, sa <= sb, sa > sb, sa >= sb};
            if (std::memcmp(hard_results, soft_results, sizeof hard_results) != 0) report_mismatch(cmp, "order", a, b);
            else if (!same_bits(std::fabs(a), extended_abs(sa))) report_mismatch(cmp, "abs", a, b);
        }
    });
    timed(ff, [&] {
        for (uint64_t i = 0; i < count; ++i) {
            const float x = random_float(r);
            compare_result(ff, x, 0, (long double)x, Extended(x));
        }
    });
    timed(fd, [&] {
        for (uint64_t i = 0; i < count; ++i) {
            const double x = random_double(r);
            compare_result(fd, x, 0, (long double)x, Extended(x));
        }
    });
    timed(fi, [&] {
        for (uint64_t i = 0; i < count; ++i) {
            const int32_t x = below(r, 2) ? (int32_t)next(r) : (int32_t)below(r, 600) - 300;
            compare_result(fi, x, 0, (long double)x, Extended(x));
        }
    });
    timed(fu, [&] {
        for (uint64_t i = 0; i < count; ++i) {
            const uint32_t x = below(r, 2) ? (uint32_t)next(r) : below(r, 1u << below(r, 32));
            compare_result(fu, x, 0, (long double)x, Extended(x));
        }
    });
    timed(fu64, [&] {
        for (uint64_t i = 0; i < count; ++i) {
            const uint64_t x = next(r) >> below(r, 64);
            compare_result(fu64, x, 0, (long double)x, Extended(x));
        }
    });
    // Roundings of values near a float midpoint, near an integer, near the edges of
    // the int32_t range and of the float and double ranges.
    timed(rounding, [&] {
        for (uint64_t i = 0; i < count; ++i) {
            long double x;
            switch (below(r, 5)) {
            case 0: x = near_float_midpoint(r); break;
            case 1: x = std::nextafter((long double)(int32_t)next(r) + (below(r, 2) ? 0.5L : 0.0L),
                                       below(r, 2) ? HUGE_VALL : -HUGE_VALL); break;
            case 2: x = std::ldexp(near_float_midpoint(r), (int)below(r, 400) - 250); break;
            case 3: x = std::ldexp((long double)(next(r) | 1), (int)below(r, 2200) - 1200 - 64); break;
            default: x = random_ext(r); break;
            }
            compare_result(rounding, x, 0, x, soft(x));
        }
    });
    // Every count pair below 2^pair_bits, divided as the model divides counts.
    timed(pairs, [&] {
        const uint32_t limit = (uint32_t)1 << pair_bits;
        for (uint32_t c0 = 0; c0 < limit; ++c0) {
            for (uint32_t c1 = 0; c1 < limit; ++c1) {
                const long double h = (long double)c0 / (long double)(c0 + c1);
                const Extended s = Extended(c0) / Extended(c0 + c1);
                ++pairs.cases;
                if (!same_bits(h, s) || !same_bits((float)h, (float)s)) report_mismatch(pairs, "pair", c0, c1);
            }
        }
    });
    uint64_t total = 0;
    for (const Tally& t : tallies) total += t.mismatches;
    std::printf("%s\n", total == 0 ? "no mismatches" : "MISMATCHES");
    return total == 0 ? 0 : 1;
}
