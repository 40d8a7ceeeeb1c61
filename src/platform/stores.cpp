// Stores: the models' large tables, mapped straight from the kernel.
//
// Each store is its own anonymous mapping, aligned to 2 MiB for huge pages, with
// one page in front of it that records the mapping. Mapping rather than the heap
// matters when stores come and go (a fresh stream per block of the container): the
// heap would keep a released store's pages, touched ones included, for the next
// request, and its free lists grow with every block size in play; a mapping gives
// every page back when the store is released, and its pages cost nothing until
// they are first touched.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

#include "platform/platform.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

constexpr size_t huge_page = (size_t)1 << 21;

namespace {
// The page in front of a store: where its mapping starts and how long it is.
struct StoreMapping {
    void* start;
    size_t length;
};
}  // namespace

static size_t page_size() {
    const long page = sysconf(_SC_PAGESIZE);
    return page > 0 ? (size_t)page : 4096;
}

void advise_huge_pages(void* block, size_t bytes) {
#ifdef MADV_HUGEPAGE
    madvise(block, bytes, MADV_HUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

void advise_small_pages(void* block, size_t bytes) {
#ifdef MADV_NOHUGEPAGE
    madvise(block, bytes, MADV_NOHUGEPAGE);
#else
    (void)block;
    (void)bytes;
#endif
}

void* obtain_store(size_t bytes) {
    const size_t page = page_size();
    if (bytes > SIZE_MAX - 2 * huge_page - page) return nullptr;
    const size_t rounded = (bytes + huge_page - 1) / huge_page * huge_page;
    // Room for the record page and for moving the start to a 2 MiB boundary.
    const size_t length = rounded + huge_page + page;
    void* mapped = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    const uintptr_t base = reinterpret_cast<uintptr_t>(mapped);
    const uintptr_t block = (base + page + huge_page - 1) / huge_page * huge_page;
    const uintptr_t start = block - page, end = block + rounded;
    // Give back what the alignment left over on either side.
    if (start > base) munmap(mapped, start - base);
    if (base + length > end) munmap(reinterpret_cast<void*>(end), base + length - end);
    StoreMapping* record = reinterpret_cast<StoreMapping*>(block) - 1;
    *record = {reinterpret_cast<void*>(start), end - start};
    advise_huge_pages(reinterpret_cast<void*>(block), rounded);
#if defined(__SANITIZE_ADDRESS__)
    // The rounding's slack is not the caller's: an access past `bytes` is an overrun.
    ASAN_POISON_MEMORY_REGION(reinterpret_cast<char*>(block) + bytes, rounded - bytes);
#endif
    return reinterpret_cast<void*>(block);
}

void release_store(void* block) {
    if (block == nullptr) return;
    const StoreMapping record = *(static_cast<StoreMapping*>(block) - 1);
#if defined(__SANITIZE_ADDRESS__)
    // A later mapping at these addresses must not inherit the poison.
    ASAN_UNPOISON_MEMORY_REGION(record.start, record.length);
#endif
    munmap(record.start, record.length);
}
