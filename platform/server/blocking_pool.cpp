// Keyed lanes of jobs over a fixed set of threads; a thread is woken only when a lane needs one.
#include "platform/server/blocking_pool.hpp"

#include <algorithm>
#include <string>

#include "platform/istd/thread_name.hpp"

namespace server
{
namespace
{

// Jobs a worker runs from one lane before it lets a waiting lane go first and ends its batch.
constexpr std::size_t c_lanePatience = 32;

// The AtBatchEnd actions of the worker running on this thread; null on other threads.
thread_local std::vector<std::function<void()>>* t_batchEnd = nullptr;

} // namespace

BlockingPool::BlockingPool(std::size_t threads, std::size_t maxQueued, std::size_t maxPerKey)
    : m_maxQueued(std::max<std::size_t>(maxQueued, 1)),
      m_maxPerKey(std::max<std::size_t>(maxPerKey, 1))
{
    threads = std::max<std::size_t>(threads, 1);
    for (std::size_t t = 0; t < threads; ++t)
    {
        m_threads.emplace_back(
            [this, t]
            {
                istd::NameThisThread("pool-" + std::to_string(t));
                Work();
            });
    }
}

BlockingPool::~BlockingPool()
{
    Stop();
}

bool BlockingPool::Submit(const std::string& key, std::function<void()> job, bool wakeLater)
{
    bool wake = false;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping || m_queued >= m_maxQueued)
        {
            return false;
        }
        if (key.empty())
        {
            m_unkeyed.push_back(std::move(job));
            wake = true;
        }
        else
        {
            Lane& lane = m_lanes[key];
            if (lane.jobs.size() >= m_maxPerKey)
            {
                return false;
            }
            lane.jobs.push_back(std::move(job));
            // A lane that a worker holds is drained by it: no wake-up per job under load.
            if (!lane.taken)
            {
                lane.taken = true;
                m_ready.push_back(&lane);
                wake = true;
            }
        }
        ++m_queued;
        if (wake && wakeLater)
        {
            ++m_owedWakes;
            wake = false;
        }
        wake = wake && m_idle > 0;
    }
    if (wake)
    {
        m_wake.notify_one();
    }
    return true;
}

void BlockingPool::WakeOwed()
{
    std::size_t wakes = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        wakes = std::min(m_owedWakes, m_idle);
        m_owedWakes = 0;
    }
    for (; wakes > 0; --wakes)
    {
        m_wake.notify_one();
    }
}

void BlockingPool::AtBatchEnd(std::function<void()> action)
{
    if (t_batchEnd == nullptr)
    {
        action();
        return;
    }
    t_batchEnd->push_back(std::move(action));
}

void BlockingPool::EndBatch(std::unique_lock<std::mutex>& lock)
{
    if (t_batchEnd->empty())
    {
        return;
    }
    std::vector<std::function<void()>> actions;
    actions.swap(*t_batchEnd);
    lock.unlock();
    for (auto& action : actions)
    {
        try
        {
            action();
        }
        catch (...)
        {
            // As for jobs: one that fails leaves the others to run.
        }
    }
    actions.clear();
    lock.lock();
}

void BlockingPool::Stop()
{
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    for (std::thread& thread : threads)
    {
        thread.join();
    }
    // Dropped outside the lock: a job's destruction may release what it held.
    std::unordered_map<std::string, Lane> lanes;
    std::deque<std::function<void()>> unkeyed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        lanes.swap(m_lanes);
        unkeyed.swap(m_unkeyed);
        m_ready.clear();
        m_queued = 0;
    }
}

void BlockingPool::Work()
{
    std::vector<std::function<void()>> batchEnd;
    t_batchEnd = &batchEnd;
    std::unique_lock<std::mutex> lock(m_mutex);
    Lane* lane = nullptr;
    std::size_t run = 0;
    std::function<void()> job;
    while (Next(lock, lane, run, job))
    {
        lock.unlock();
        try
        {
            job();
        }
        catch (...)
        {
            // A job must not throw; if one does, the others still run.
        }
        job = nullptr;
        lock.lock();
    }
    if (lane != nullptr)
    {
        lane->taken = false;
    }
    EndBatch(lock);
    t_batchEnd = nullptr;
}

bool BlockingPool::Next(std::unique_lock<std::mutex>& lock, Lane*& lane, std::size_t& run,
                        std::function<void()>& job)
{
    for (;;)
    {
        if (m_stopping)
        {
            return false;
        }
        if (lane != nullptr)
        {
            if (!lane->jobs.empty() && run < c_lanePatience)
            {
                job = std::move(lane->jobs.front());
                lane->jobs.pop_front();
                --m_queued;
                ++run;
                return true;
            }
            // The run ends: its results go out, then a lane that waits goes first.
            EndBatch(lock);
            run = 0;
            if (lane->jobs.empty())
            {
                lane->taken = false;
            }
            else if (m_ready.empty() && m_unkeyed.empty())
            {
                continue;
            }
            else
            {
                m_ready.push_back(lane); // still taken: its turn comes again
            }
            lane = nullptr;
        }
        if (!m_unkeyed.empty())
        {
            if (run >= c_lanePatience)
            {
                EndBatch(lock);
                run = 0;
                continue;
            }
            ++run;
            job = std::move(m_unkeyed.front());
            m_unkeyed.pop_front();
            --m_queued;
            return true;
        }
        if (!m_ready.empty())
        {
            lane = m_ready.front();
            m_ready.pop_front();
            run = 0;
            continue;
        }
        EndBatch(lock);
        if (!m_ready.empty() || !m_unkeyed.empty() || m_stopping)
        {
            continue; // work came while the batch ended
        }
        ++m_idle;
        m_wake.wait(lock);
        --m_idle;
    }
}

} // namespace server
