// simd.h: which form of the few vectorised per-bit steps a build compiles.
//
// The x86-64 build computes them with SSE (four or two values at a time); every
// other build, and an x86-64 build with the CMake option TARVIK_PORTABLE, computes
// them one value at a time in plain C++. Each pair of forms performs the same IEEE
// single and double operations, lane for lane, so both give the same floats and
// integers, and the same compressed bytes.
#pragma once

#include <cfloat>

#if defined(__SSE4_1__) && !defined(TARVIK_PORTABLE)
#define TARVIK_SSE 1
#else
#define TARVIK_SSE 0
// The scalar forms rely on float and double expressions being evaluated in their
// own precision, as SSE registers hold them (never in a wider format).
static_assert(FLT_EVAL_METHOD == 0, "float and double expressions must be evaluated in their own precision");
#endif
