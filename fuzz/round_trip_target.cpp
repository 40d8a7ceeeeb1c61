// Fuzz target of the whole codec: the first input byte chooses the speed setting
// (0..3); the rest is compressed and restored in this process and must come back
// byte for byte, with no damage reported.
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "tarvik.h"

void fuzz_one(const unsigned char* data, size_t size) {
    if (size == 0) return;
    unsigned char* packed = nullptr;
    size_t packed_size = 0;
    if (tarvik_compress_buffer(data[0] % 4, 0, data + 1, size - 1, &packed, &packed_size) != TARVIK_OK) std::abort();
    unsigned char* restored = nullptr;
    size_t restored_size = 0;
    if (tarvik_decompress_buffer(packed, packed_size, &restored, &restored_size) != TARVIK_OK) std::abort();
    if (restored_size != size - 1 || std::memcmp(restored, data + 1, size - 1) != 0) std::abort();
    tarvik_free(packed);
    tarvik_free(restored);
}
