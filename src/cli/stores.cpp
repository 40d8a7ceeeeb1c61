/*
 * Hands out large memory blocks aligned and sized for huge pages.
 */
#include "cli/stores.h"

#include <sys/mman.h>

#include <cstdlib>

constexpr size_t huge_page = (size_t)1 << 21;

void advise_huge_pages(void* block, size_t bytes) {
#ifdef MADV_HUGEPAGE
    madvise(block, bytes, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

void* obtain_store(size_t bytes) {
    // aligned_alloc wants a multiple of the alignment, so 3 MiB becomes 4 MiB.
    const size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
    void* block = std::aligned_alloc(huge_page, rounded);
    if (block != nullptr) advise_huge_pages(block, rounded);
    return block;
}
