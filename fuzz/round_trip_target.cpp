// Fuzz target of the whole codec: the first input byte chooses the setting (0..3, the
// single stream; 4, the strongest setting in the block container, blocks of 2^16
// bytes, two workers); the rest is compressed and restored in this process and must
// come back byte for byte, with no damage reported.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "tarvik.h"

namespace {

struct Memory {
    const unsigned char* data = nullptr;
    size_t size = 0, at = 0;
    std::vector<unsigned char> out;
};

ptrdiff_t read_memory(void* context, unsigned char* buffer, size_t size) {
    Memory& m = *static_cast<Memory*>(context);
    const size_t n = size < m.size - m.at ? size : m.size - m.at;
    std::memcpy(buffer, m.data + m.at, n);
    m.at += n;
    return (ptrdiff_t)n;
}

int write_memory(void* context, const unsigned char* data, size_t size) {
    static_cast<Memory*>(context)->out.insert(static_cast<Memory*>(context)->out.end(), data, data + size);
    return 0;
}

// -x: through the block container and back.
void strongest_round_trip(const unsigned char* data, size_t size) {
    Memory plain{data, size, 0, {}};
    if (tarvik_compress_blocks(TARVIK_STRONGEST, 0, 16, 2, {&plain, read_memory}, {&plain, write_memory}, nullptr,
                               nullptr) != TARVIK_OK)
        std::abort();
    Memory packed{plain.out.data(), plain.out.size(), 0, {}};
    if (tarvik_decompress_workers(2, {&packed, read_memory}, {&packed, write_memory}, nullptr, nullptr) != TARVIK_OK)
        std::abort();
    if (packed.out.size() != size || (size != 0 && std::memcmp(packed.out.data(), data, size) != 0)) std::abort();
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
