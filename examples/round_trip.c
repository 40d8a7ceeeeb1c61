/*
 * Compresses a string in memory, restores it from the packed bytes alone, and exits 0 only when
 * both copies match.
 */
#include <stdio.h>
#include <string.h>
#include <tarvik.h>

int main(void) {
    const char text[] = "Every file back, bit for bit, years later: every file back, bit for bit.";
    unsigned char *packed, *restored;
    size_t packed_size, restored_size;
    if (tarvik_compress_buffer(1, 0, text, sizeof text, &packed, &packed_size) != TARVIK_OK ||
        tarvik_decompress_buffer(packed, packed_size, &restored, &restored_size) != TARVIK_OK) return 1;
    /* Sizes are compared first, so memcmp never reads past the end of a shorter result. */
    int same = restored_size == sizeof text && memcmp(text, restored, sizeof text) == 0;
    printf("%zu bytes -> %zu -> %zu, %s\n", sizeof text, packed_size, restored_size, same ? "identical" : "DIFFERENT");
    tarvik_free(packed);
    tarvik_free(restored);
    return !same;
}
