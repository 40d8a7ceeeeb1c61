#include <sys/mman.h>

#include <cstdlib>

#include "platform/platform.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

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
    const size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
    void* block = std::aligned_alloc(huge_page, rounded);
    if (block == nullptr) return nullptr;
    advise_huge_pages(block, rounded);
#if defined(__SANITIZE_ADDRESS__)
    // The rounding's slack is not the caller's: an access past `bytes` is an overrun.
    ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + bytes, rounded - bytes);
#endif
    return block;
}

void release_store(void* block) { std::free(block); }
