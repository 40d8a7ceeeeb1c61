// The container's worker threads.
#include "container/worker_pool.h"

#include <system_error>

// Workers and callers share one mutex that guards the queue, the stopping flag and each job's done
// flag; work_ready wakes workers, job_done wakes waiters, and the work itself runs unlocked.
static void run_worker(WorkerPool& pool) {
    for (;;) {
        PoolJob* job;
        {
            std::unique_lock<std::mutex> lock(pool.mutex);
            pool.work_ready.wait(lock, [&pool] { return pool.stopping || !pool.queue.empty(); });
            // Empty here implies stopping, the only other way out of the wait.
            if (pool.queue.empty()) return;
            job = pool.queue.front();
            pool.queue.pop_front();
        }
        pool.work(*job);
        {
            std::lock_guard<std::mutex> lock(pool.mutex);
            job->done = true;
        }
        // Waiters for different jobs share job_done, so all must wake and recheck their own.
        pool.job_done.notify_all();
    }
}

int start_workers(WorkerPool& pool, int workers, std::function<void(PoolJob&)> work) {
    // Set before any thread starts, because workers read it without the lock.
    pool.work = std::move(work);
    try {
        pool.threads.reserve((size_t)workers);
        for (int i = 0; i < workers; ++i) pool.threads.emplace_back(run_worker, std::ref(pool));
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    // If the third of four threads is refused, two keep running and 2 is returned.
    return (int)pool.threads.size();
}

WorkerPool::~WorkerPool() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
        // Otherwise workers would finish every queued job before exiting.
        queue.clear();
    }
    work_ready.notify_all();
    for (std::thread& t : threads) t.join();
}

void submit_job(WorkerPool& pool, PoolJob* job) {
    {
        std::lock_guard<std::mutex> lock(pool.mutex);
        pool.queue.push_back(job);
    }
    pool.work_ready.notify_one();
}

void wait_for_job(WorkerPool& pool, PoolJob* job) {
    std::unique_lock<std::mutex> lock(pool.mutex);
    pool.job_done.wait(lock, [job] { return job->done; });
}
