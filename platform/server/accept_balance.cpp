// The per-thread connection counts and the acceptors parked until their thread is least loaded.
#include "platform/server/accept_balance.hpp"

#include <algorithm>
#include <stdexcept>

namespace server
{

// Keeps one connection count per thread and tells a thread it may accept only while its count
// equals the minimum. Take raises a count and hands out a Share whose destructor calls Release;
// both then run the resumes that MayAccept parked and that have become due. One mutex guards the
// counts, the parked resumes and the stop flag. Zero threads is refused because the minimum of an
// empty list could not be dereferenced.
AcceptBalance::AcceptBalance(std::size_t threads) : m_connections(threads), m_parked(threads)
{
    if (threads == 0)
    {
        throw std::invalid_argument("accept balance needs a thread");
    }
}

std::unique_ptr<AcceptBalance::Share> AcceptBalance::Take(std::size_t thread)
{
    std::vector<std::function<void()>> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++m_connections.at(thread);
        // Raising a count can raise the minimum: from counts 1 and 0, Take(1) gives 1 and 1, so a
        // parked thread 0 becomes due.
        due = TakeDueResumes();
    }
    // Run after the lock is dropped, since a resume that asks MayAccept again locks the same
    // mutex.
    for (auto& resume : due)
    {
        resume();
    }
    return std::make_unique<Share>(*this, thread);
}

bool AcceptBalance::MayAccept(std::size_t thread, std::function<void()> resume)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::size_t least = *std::min_element(m_connections.begin(), m_connections.end());
    if (m_connections.at(thread) <= least)
    {
        return true;
    }
    if (!m_stopped)
    {
        m_parked[thread].push_back(std::move(resume));
    }
    return false;
}

void AcceptBalance::Stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    // Keeps one empty list per thread, so indexing by thread stays valid.
    m_parked.assign(m_parked.size(), {});
}

void AcceptBalance::Release(std::size_t thread)
{
    std::vector<std::function<void()>> due;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_connections[thread];
        due = TakeDueResumes();
    }
    for (auto& resume : due)
    {
        resume();
    }
}

std::vector<std::function<void()>> AcceptBalance::TakeDueResumes()
{
    std::vector<std::function<void()>> due;
    const std::size_t least = *std::min_element(m_connections.begin(), m_connections.end());
    for (std::size_t t = 0; t < m_parked.size(); ++t)
    {
        if (!m_parked[t].empty() && m_connections[t] <= least)
        {
            std::move(m_parked[t].begin(), m_parked[t].end(), std::back_inserter(due));
            m_parked[t].clear();
        }
    }
    return due;
}

} // namespace server
