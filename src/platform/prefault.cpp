// The prefault thread: populates its block in steps, as far as the writer asks.
#include "platform/prefault.h"

#include <pthread.h>
#include <sys/mman.h>

#include <atomic>
#include <new>

namespace {
constexpr size_t prefault_step = (size_t)1 << 20;     // pages taken per request to the kernel
constexpr size_t prefault_lead = (size_t)8 << 20;     // at most this far ahead of the writer
constexpr size_t prefault_start = (size_t)1 << 20;    // the thread starts once the writer is this far
constexpr size_t prefault_stack = (size_t)64 << 10;
}  // namespace

struct Prefault {
    unsigned char* block = nullptr;
    size_t bytes = 0;
    // The writer's side.
    size_t asked = 0;       // the target last handed over
    bool running = false;   // the thread was started
    bool failed = false;    // it could not be: nothing more is tried
    pthread_t thread{};
    // Shared.
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t wake = PTHREAD_COND_INITIALIZER;
    size_t target = 0;  // under the mutex: populate up to here
    std::atomic<bool> stopping{false};
};

static void* run_prefault(void* context) {
    Prefault& p = *static_cast<Prefault*>(context);
    size_t done = 0;
    pthread_mutex_lock(&p.mutex);
    for (;;) {
        while (!p.stopping.load() && done >= p.target) pthread_cond_wait(&p.wake, &p.mutex);
        if (p.stopping.load()) break;
        const size_t upto = p.target;
        pthread_mutex_unlock(&p.mutex);
        bool refused = false;
        while (done < upto && !refused && !p.stopping.load(std::memory_order_relaxed)) {
            const size_t n = upto - done < prefault_step ? upto - done : prefault_step;
#ifdef MADV_POPULATE_WRITE
            refused = madvise(p.block + done, n, MADV_POPULATE_WRITE) != 0;
#else
            refused = true;
#endif
            done += n;
        }
        pthread_mutex_lock(&p.mutex);
        if (refused) break;  // the kernel cannot: the writer takes its own faults
    }
    pthread_mutex_unlock(&p.mutex);
    return nullptr;
}

static bool start_thread(Prefault& p) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return false;
    pthread_attr_setstacksize(&attr, prefault_stack);
    const bool started = pthread_create(&p.thread, &attr, run_prefault, &p) == 0;
    pthread_attr_destroy(&attr);
    return started;
}

Prefault* start_prefault(void* block, size_t bytes) {
    Prefault* p = new (std::nothrow) Prefault;
    if (p == nullptr) return nullptr;
    p->block = static_cast<unsigned char*>(block);
    p->bytes = bytes;
    return p;
}

void prefault_to(Prefault* prefault, size_t offset) {
    if (prefault == nullptr) return;
    Prefault& p = *prefault;
    // Ahead by as much as has been written, up to the lead: a small input takes no
    // pages it will not use, and no thread at all.
    if (p.failed || p.asked >= p.bytes || offset < prefault_start || offset > p.bytes) return;
    const size_t lead = offset < prefault_lead ? offset : prefault_lead;
    if (offset + lead / 2 < p.asked) return;  // still well ahead
    const size_t target = p.bytes - offset > lead ? offset + lead : p.bytes;
    if (!p.running) {
        p.running = start_thread(p);
        p.failed = !p.running;
        if (p.failed) return;
    }
    p.asked = target;
    pthread_mutex_lock(&p.mutex);
    p.target = target;
    pthread_mutex_unlock(&p.mutex);
    pthread_cond_signal(&p.wake);
}

void stop_prefault(Prefault* prefault) {
    if (prefault == nullptr) return;
    if (prefault->running) {
        pthread_mutex_lock(&prefault->mutex);
        prefault->stopping.store(true);
        pthread_mutex_unlock(&prefault->mutex);
        pthread_cond_signal(&prefault->wake);
        pthread_join(prefault->thread, nullptr);
    }
    pthread_mutex_destroy(&prefault->mutex);
    pthread_cond_destroy(&prefault->wake);
    delete prefault;
}
