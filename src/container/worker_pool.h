// worker_pool.h: a fixed set of threads that take jobs in the order given.
//
// The calling thread submits jobs and waits for each in turn; a worker runs the
// pool's `work` on a job and marks it done. Destroying the pool drops the jobs not
// yet started and waits for those running, so the jobs must outlive it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

// A job of the pool; a record of the caller's begins with it.
struct PoolJob {
    bool done = false;  // written under the pool's lock when `work` has returned
};

struct WorkerPool {
    std::function<void(PoolJob&)> work;  // must not throw
    std::vector<std::thread> threads;
    std::mutex mutex;
    std::condition_variable work_ready, job_done;
    std::deque<PoolJob*> queue;
    bool stopping = false;

    WorkerPool() = default;
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;
    ~WorkerPool();
};

// start_workers: starts up to `workers` threads running `work`; returns how many
// started (fewer when the system refuses a thread; 0 when it refuses every one).
int start_workers(WorkerPool& pool, int workers, std::function<void(PoolJob&)> work);

// submit_job: queues `job` for the next free worker.
void submit_job(WorkerPool& pool, PoolJob* job);

// wait_for_job: returns when `job` is done.
void wait_for_job(WorkerPool& pool, PoolJob* job);
