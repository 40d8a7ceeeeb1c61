// Fuzz target of the whole codec: the first input byte chooses the setting (0..3, the
// single stream; 4, the strongest setting in the block container, blocks of 2^16
// bytes, two workers); the rest is compressed and restored in this process and must
// come back byte for byte, with no damage reported.
#include <cstdlib>
#include <cstring>

#include "fuzz_input.h"
#include "io/memory_io.h"
#include "tarvik.h"

namespace {

// -x: through the block container and back.
void strongest_round_trip(const unsigned char* data, size_t size) {
    MemorySource plain = memory_source(data, size);
    MemorySink packed;
    if (tarvik_compress_blocks(TARVIK_STRONGEST, 0, 16, 2, source_of(plain), sink_of(packed), nullptr, nullptr) !=
        TARVIK_OK)
        std::abort();
    MemorySource code = memory_source(packed.data, packed.size);
    MemorySink restored;
    if (tarvik_decompress_workers(2, source_of(code), sink_of(restored), nullptr, nullptr) != TARVIK_OK) std::abort();
    if (restored.size != size || (size != 0 && std::memcmp(restored.data, data, size) != 0)) std::abort();
    std::free(packed.data);
    std::free(restored.data);
}

}  // namespace

void fuzz_one(const unsigned char* data, size_t size) {
    if (size == 0) return;
    if (data[0] % 5 == 4) {
        strongest_round_trip(data + 1, size - 1);
        return;
    }
    unsigned char* packed = nullptr;
    size_t packed_size = 0;
    if (tarvik_compress_buffer(data[0] % 5, 0, data + 1, size - 1, &packed, &packed_size) != TARVIK_OK) std::abort();
    unsigned char* restored = nullptr;
    size_t restored_size = 0;
    if (tarvik_decompress_buffer(packed, packed_size, &restored, &restored_size) != TARVIK_OK) std::abort();
    if (restored_size != size - 1 || std::memcmp(restored, data + 1, size - 1) != 0) std::abort();
    tarvik_free(packed);
    tarvik_free(restored);
}
