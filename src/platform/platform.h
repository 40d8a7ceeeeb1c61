// platform.h: what every subsystem takes from the machine: the extended-precision
// number type the model computes with (and a test for a double that stands in for
// one of its values), and the large blocks its stores live in.
#pragma once

#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>

// The model computes with x87 extended precision (64-bit significand, round to
// nearest even). A build with TARVIK_SOFT_EXTENDED (every build for a processor
// other than x86-64) computes it in software with Extended, which gives the same
// bits; otherwise the x87 unit's long double does, and a compiler whose long double
// lacks the 64-bit significand would write different files.
// ext_in_software says which: a shortcut that forms a value in double where that
// provably gives the same float pays only where extended arithmetic is slow.
#if TARVIK_SOFT_EXTENDED
#include "platform/extended.h"
using ext = Extended;
inline ext ext_abs(ext x) { return extended_abs(x); }
constexpr bool ext_in_software = true;
#else
static_assert(LDBL_MANT_DIG == 64, "extended precision (64-bit significand) is required");
using ext = long double;
inline ext ext_abs(ext x) { return std::fabs(x); }
constexpr bool ext_in_software = false;
#endif

// rounds_as_extended: whether v, a double within `error` (from 0) of its ulps of an
// exact value x (and the extended form of x within a 2^-11 part of that), rounds to
// the same float as both: v lies more than error x 1.001 + 2 ulps (midpoint_window,
// in whole ulps) from the nearest float midpoint, measured in the 29 bits below the
// float's last bit (v from 2^-126 to below 2^127, where those floats are normal), so
// x and the extended value lie on its side of it. near_float_midpoint is that
// measure on v's bits; a form in SSE lanes uses the same window and patterns.
constexpr uint32_t below_float_bits = 0x1FFFFFFFu;  // the 29 bits below a float's last bit
constexpr uint32_t float_midpoint_bits = 0x10000000u;  // ... at a float midpoint: 1 and 28 zeros
constexpr uint32_t midpoint_window(double error) { return (uint32_t)(error * 1.001 + 2); }  // error below 2^30
inline bool near_float_midpoint(uint64_t bits, uint32_t window) {
    // |the 29 bits - the midpoint's| <= window, in unsigned arithmetic.
    return (uint32_t)((bits & below_float_bits) - (float_midpoint_bits - window)) <= 2 * window;
}
inline bool rounds_as_extended(double v, double error) {
    if (!(v >= 0x1p-126 && v < 0x1p127) || !(error >= 0 && error < 0x1p30)) return false;
    uint64_t bits;
    __builtin_memcpy(&bits, &v, sizeof bits);
    return !near_float_midpoint(bits, midpoint_window(error));
}

// obtain_store: a block of `bytes` (aligned to 2 MiB, offered to the kernel for huge
// pages), or nullptr. It reads as zero until written; its pages are taken only as
// they are first touched. release_store gives it back (nullptr is allowed).
void* obtain_store(size_t bytes);
void release_store(void* block);

// advise_huge_pages: asks the kernel to back [block, block + bytes) with huge pages.
// A hint only: nothing changes if the kernel declines.
void advise_huge_pages(void* block, size_t bytes);

// advise_small_pages: asks the kernel to keep [block, block + bytes) on small pages
// (for memory written once in order, where a fresh huge page costs more to get than
// its translations save). A hint only.
void advise_small_pages(void* block, size_t bytes);
