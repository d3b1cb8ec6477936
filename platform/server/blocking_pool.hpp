// The threads that make the calls which may block (board reads and writes), so that no I/O
// thread ever waits on a board. Jobs of one key (one BMC) run one after another: a frozen board
// holds one thread and its own queue, never the others.
//
// Thread-safe. Jobs must not throw (one that does is dropped and its thread goes on).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

namespace server
{

class BlockingPool
{
public:
    // THREADS workers (at least 1); at most MAXQUEUED jobs waiting in all, MAXPERKEY for one key.
    BlockingPool(std::size_t threads, std::size_t maxQueued, std::size_t maxPerKey);
    ~BlockingPool(); // Stop
    BlockingPool(const BlockingPool&) = delete;
    BlockingPool& operator=(const BlockingPool&) = delete;

    // Queues JOB behind the other jobs of KEY ("": beside anything). False, and JOB dropped, when
    // a limit is reached or the pool stopped: the caller answers "try again later". With
    // WAKELATER no thread is woken until WakeOwed: a caller that submits a batch wakes once.
    bool Submit(const std::string& key, std::function<void()> job, bool wakeLater = false);
    // Wakes the threads that the submissions since the last call need.
    void WakeOwed();
    // From a job: runs ACTION once the thread ends its run of jobs (before it waits, moves to
    // another key, or after a few jobs), so a batch of jobs hands its results on at once.
    // Elsewhere: runs ACTION at once.
    static void AtBatchEnd(std::function<void()> action);
    // Waits for the running jobs, drops the waiting ones; idempotent. Not from a job.
    void Stop();

private:
    // The jobs of one key; a worker that takes a lane keeps it while it has jobs.
    struct Lane
    {
        std::deque<std::function<void()>> jobs;
        bool taken = false; // ready or held by a worker
    };

    void Work();
    // With M_MUTEX held by LOCK: runs what the thread's jobs left for the end of their batch.
    static void EndBatch(std::unique_lock<std::mutex>& lock);
    // With M_MUTEX held: the next job for a worker that holds LANE (null: none), or false.
    bool Next(std::unique_lock<std::mutex>& lock, Lane*& lane, std::size_t& run,
              std::function<void()>& job);

    const std::size_t m_maxQueued;
    const std::size_t m_maxPerKey;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::unordered_map<std::string, Lane> m_lanes;
    std::deque<Lane*> m_ready;                   // lanes with jobs and no worker
    std::deque<std::function<void()>> m_unkeyed; // jobs of key ""
    std::size_t m_queued = 0;
    std::size_t m_idle = 0;
    std::size_t m_owedWakes = 0;
    bool m_stopping = false;
    std::vector<std::thread> m_threads;
};

} // namespace server
