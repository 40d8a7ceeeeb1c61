// prefault.h: a thread that takes a mapping's pages ahead of the one writing it.
//
// Memory written once, in order (the duplicate window of the container), costs its
// writer a page fault per page, most of it the kernel finding and clearing the page.
// A Prefault takes those pages on another processor, a few MiB ahead of the writer,
// so that the writer finds them ready. It only asks the kernel to populate the pages
// (their contents are not touched: zero until written), so it may run beside the
// writer at any time. Where the kernel cannot populate pages on request, or no thread
// can be started, it does nothing and the writer takes its own faults, as without it.
#pragma once

#include <cstddef>

struct Prefault;

// start_prefault: a record for populating the block [block, block + bytes), which
// must stay mapped until stop_prefault returns; nullptr when it cannot be had (the
// calls below then do nothing). Nothing is populated and no thread runs before the
// writer passes 1 MiB.
Prefault* start_prefault(void* block, size_t bytes);

// prefault_to: the writer has reached `offset` in the block; pages beyond it are
// taken ahead, as far as it has written but at most 8 MiB (never beyond the block).
// Called by the writer only.
void prefault_to(Prefault* prefault, size_t offset);

// stop_prefault: ends the thread (waiting for a request in progress) and frees it.
void stop_prefault(Prefault* prefault);
