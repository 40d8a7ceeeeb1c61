// Fuzz target of the decoder: the first input byte chooses the speed setting (0..3),
// the rest follows a valid header of that setting at memory level 0. Every input must
// end, with or without the damage report, and touch nothing outside its stores.
#include <cstdlib>

#include "fuzz_input.h"
#include "stream/stream_header.h"
#include "tarvik.h"

void fuzz_one(const unsigned char* data, size_t size) {
    if (size == 0) return;
    // The header of the speed digit at memory level 0, as the encoder writes it.
    const ContainerHeader header = make_header(settings_for(data[0] % 4, 0));
    std::vector<unsigned char> packed(header.bytes, header.bytes + sizeof header.bytes);
    packed.insert(packed.end(), data + 1, data + size);
    unsigned char* restored = nullptr;
    size_t restored_size = 0;
    const tarvik_status status = tarvik_decompress_buffer(packed.data(), packed.size(), &restored, &restored_size);
    if (status != TARVIK_OK && status != TARVIK_DAMAGED) std::abort();  // the header is valid
    tarvik_free(restored);
}
