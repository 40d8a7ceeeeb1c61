// logistic.h: the logistic domain the mixing model works in. Probabilities are
// 12-bit (1/4096 units, of a 1 bit); a stretched probability st = ln(p / (1 - p))
// is in 1/256 units, -2047 .. 2047. squash and stretch are each other's inverse on
// integers, built from one table of 33 points, so every build has the same values.
#pragma once

#include <cstdint>

// squash(d) = 4096 / (1 + e^(-d/256)), d clamped to -2047 .. 2047, interpolated
// between the 33 points d = -2048, -1920, .., 2048 (rounded).
inline int squash(int d) {
    static const int16_t points[33] = {1,    2,    4,    6,    10,   17,   27,   45,   74,   120,  194,
                                       311,  488,  747,  1102, 1546, 2048, 2550, 2994, 3349, 3608, 3785,
                                       3902, 3976, 4022, 4051, 4069, 4079, 4086, 4090, 4092, 4094, 4095};
    if (d > 2047) d = 2047;
    if (d < -2047) d = -2047;
    const int w = d & 127;
    const int i = (d >> 7) + 16;
    return (points[i] * (128 - w) + points[i + 1] * w + 64) >> 7;
}

// StretchTable: stretch(p) for p = 0 .. 4095, the smallest d whose squash(d) reaches p
// (the inverse of squash on its range).
struct StretchTable {
    int16_t st[4096];
};

inline StretchTable build_stretch_table() {
    StretchTable t{};
    int p = 0;
    for (int d = -2047; d <= 2047; ++d) {
        const int v = squash(d);
        for (int k = p; k <= v; ++k) t.st[k] = (int16_t)d;
        p = v + 1;
    }
    for (int k = p; k < 4096; ++k) t.st[k] = 2047;
    return t;
}

extern const StretchTable stretch_table;
inline int stretch(int p) { return stretch_table.st[p]; }
