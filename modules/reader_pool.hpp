// The threads a worker reads its boards on: a task per board read, run as soon as a thread is
// free. A thread is added while none is idle, up to c_maxThreads, and stays for the worker's
// life; a read that waits on a slow BMC holds only its own thread.
//
// Threads: Submit is called by the owning worker's thread; the tasks run on the pool's threads,
// named PREFIX-N ("rd-monitor-0").
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ReaderPool
{
public:
    static constexpr std::size_t c_maxThreads = 16;

    explicit ReaderPool(std::string threadPrefix);
    // Waits for the running tasks, drops the queued ones and joins the threads.
    ~ReaderPool();
    ReaderPool(const ReaderPool&) = delete;
    ReaderPool& operator=(const ReaderPool&) = delete;

    // Runs TASK on a pool thread; it waits for one when c_maxThreads are busy. TASK must not
    // throw.
    void Submit(std::function<void()> task);

private:
    void ThreadBody();

    std::string m_threadPrefix;
    std::mutex m_mutex;
    std::condition_variable m_wake; // a task came, or the pool ends
    std::deque<std::function<void()>> m_queue;
    std::size_t m_idle = 0;
    bool m_ending = false;
    std::vector<std::thread> m_threads;
};
