// platform.h: what every subsystem takes from the machine: the extended-precision
// number type the model computes with, and the large blocks its stores live in.
#pragma once

#include <cfloat>
#include <cstddef>

// The model computes with x87 extended precision; a build without a 64-bit
// significand would write different files.
static_assert(LDBL_MANT_DIG == 64, "extended precision (64-bit significand) is required");
using ext = long double;

// obtain_store: a block of `bytes` (aligned to 2 MiB, offered to the kernel for huge
// pages), or nullptr. The contents are undefined. release_store gives it back
// (nullptr is allowed).
void* obtain_store(size_t bytes);
void release_store(void* block);

// advise_huge_pages: asks the kernel to back [block, block + bytes) with huge pages.
// A hint only: nothing changes if the kernel declines.
void advise_huge_pages(void* block, size_t bytes);
