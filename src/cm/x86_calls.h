// x86_calls.h: the transform of x86 relative calls and jumps.
//
// Code calls the same function from many places, each with a different relative
// displacement; made absolute (displacement plus the position after it), the targets
// repeat and the models see them. At every byte E8 (call) or E9 (jump) with four
// bytes after it, those four bytes are a little-endian displacement; one whose top
// byte is 00 or FF (within +-16 MiB) becomes its target, kept to 25 bits with bit 24
// spread over the top byte again (00 or FF), so that the inverse can tell it from
// one that was left alone. Both directions step over the four bytes after every E8
// and E9, changed or not, so they find the same opcodes.
#pragma once

#include <cstddef>

// x86_calls_worthwhile: whether the bytes look like x86 code: at least 16
// displacements that would change, and more than a quarter of all E8 and E9.
bool x86_calls_worthwhile(const unsigned char* bytes, size_t size);

// x86_calls_forward and x86_calls_inverse: the transform in place, and its inverse.
void x86_calls_forward(unsigned char* bytes, size_t size);
void x86_calls_inverse(unsigned char* bytes, size_t size);
