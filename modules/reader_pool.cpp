// The reader threads of a worker.
#include "modules/reader_pool.hpp"

#include "platform/istd/thread_name.hpp"

// Runs queued tasks on threads started only on demand. Submit queues a task and may add a thread;
// each thread loops in ThreadBody, taking tasks from the front, until the destructor ends it.
ReaderPool::ReaderPool(std::string threadPrefix) : m_threadPrefix(std::move(threadPrefix)) {}

ReaderPool::~ReaderPool()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ending = true;
        // Tasks not yet started are dropped; running ones are waited for below, with the lock free
        // because the threads need it to finish.
        m_queue.clear();
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads)
    {
        thread.join();
    }
}

void ReaderPool::Submit(std::function<void()> task)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_queue.push_back(std::move(task));
        // Idle threads take the queued tasks first; only what they cannot take wants a thread.
        if (m_queue.size() > m_idle && m_threads.size() < c_maxThreads)
        {
            const std::string name = m_threadPrefix + "-" + std::to_string(m_threads.size());
            m_threads.emplace_back(
                [this, name]
                {
                    istd::NameThisThread(name);
                    ThreadBody();
                });
        }
    }
    m_wake.notify_one();
}

void ReaderPool::ThreadBody()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true)
    {
        ++m_idle;
        m_wake.wait(lock, [this] { return m_ending || !m_queue.empty(); });
        --m_idle;
        if (m_ending)
        {
            return;
        }
        std::function<void()> task = std::move(m_queue.front());
        m_queue.pop_front();
        // Running the task unlocked lets other threads take and queue work meanwhile.
        lock.unlock();
        task();
        lock.lock();
    }
}
