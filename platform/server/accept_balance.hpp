// How many connections each I/O thread serves, and which threads may accept the next one: only
// the least loaded, so the threads' shares stay even however the connections arrive and
// whichever thread the kernel wakes first. Every thread accepts on its own copy of the
// listening socket and serves what it accepted.
//
// Thread-safe: each thread asks for itself; shares are given back from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace server
{

class AcceptBalance
{
public:
    // One connection's count on its thread, given back when destroyed.
    class Share
    {
    public:
        Share(AcceptBalance& balance, std::size_t thread) : m_balance(balance), m_thread(thread) {}
        ~Share() { m_balance.Release(m_thread); }
        Share(const Share&) = delete;
        Share& operator=(const Share&) = delete;

    private:
        AcceptBalance& m_balance;
        std::size_t m_thread;
    };

    explicit AcceptBalance(std::size_t threads);

    std::unique_ptr<Share> Take(std::size_t thread);
    // True when THREAD serves no more connections than any other. Otherwise RESUME is kept and
    // called once it does (from the thread whose change made it so), unless Stop came first.
    bool MayAccept(std::size_t thread, std::function<void()> resume);
    // Drops the kept resumes; none is called from now on (their threads are going away).
    void Stop();

private:
    void Release(std::size_t thread);
    // Under the lock: the resumes of threads that are among the least loaded now.
    std::vector<std::function<void()>> TakeDueResumes();

    std::mutex m_mutex;
    std::vector<std::size_t> m_connections;                   // per thread
    std::vector<std::vector<std::function<void()>>> m_parked; // per thread
    bool m_stopped = false;
};

} // namespace server
