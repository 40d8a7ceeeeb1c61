// stores.h: obtaining the large model stores.
#pragma once

#include <cstddef>

// obtain_store: a block of `bytes` (aligned to 2 MiB, offered to the kernel for huge
// pages), or nullptr. The contents are undefined.
void* obtain_store(size_t bytes);

// advise_huge_pages: asks the kernel to back [block, block + bytes) with huge pages.
// A hint only: nothing changes if the kernel declines.
void advise_huge_pages(void* block, size_t bytes);
