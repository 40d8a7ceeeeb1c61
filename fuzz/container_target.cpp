// Fuzz target of the block container's reader: the first input byte chooses the
// number of workers (1..4), the rest is read as a compressed file. Every input must
// end as restored, damaged or refused, allocate nothing beyond its block size and
// touch nothing outside its buffers.
#include <cstdlib>

#include "fuzz_input.h"
#include "io/memory_io.h"
#include "tarvik.h"

namespace {

int discard(void*, const unsigned char*, size_t) { return 0; }

}  // namespace

void fuzz_one(const unsigned char* data, size_t size) {
    if (size == 0) return;
    MemorySource in = memory_source(data + 1, size - 1);
    tarvik_totals totals;
    const tarvik_status status =
        tarvik_decompress_workers(1 + data[0] % 4, source_of(in), {nullptr, discard}, nullptr, &totals);
    if (status != TARVIK_OK && status != TARVIK_DAMAGED && status != TARVIK_UNKNOWN_FORMAT) std::abort();
    if (status == TARVIK_DAMAGED && totals.damaged_block != TARVIK_NO_BLOCK && totals.damaged_to < totals.damaged_from)
        std::abort();
}
