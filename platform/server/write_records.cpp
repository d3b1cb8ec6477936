// The budget of refused-write records per client address.
#include "platform/server/write_records.hpp"

#include <algorithm>
#include <cmath>

namespace server
{

namespace
{
// The key under which the addresses beyond the table's bound count together.
const std::string c_otherAddresses = "other addresses";

// Negative when TO is the earlier one, which can happen between threads that read the clock before
// taking the lock.
double SecondsBetween(WriteRecords::Clock::time_point from, WriteRecords::Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}
} // namespace

// Each address has an allowance that refills with time and pays 1 per record. Of eight refusals at
// once from a new address, five are recorded and three held; half a second later the allowance is
// back at 1 and the next is recorded.
bool WriteRecords::AdmitRefused(const std::string& peer, Clock::time_point now,
                                std::vector<std::string>& counts)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Comes before the lookup, because Sweep may erase the very entry that would be found.
    Sweep(now, counts);
    auto found = m_addresses.find(peer);
    if (found == m_addresses.end())
    {
        // Once the table holds 4096 entries, new addresses share one extra entry; try_emplace
        // leaves it unchanged when it exists.
        const std::string& key = m_addresses.size() < c_maxAddresses ? peer : c_otherAddresses;
        found = m_addresses.try_emplace(key, Address{c_burst, now, 0, now}).first;
    }
    Address& address = found->second;
    address.allowance =
        std::min(c_burst, address.allowance + SecondsBetween(address.refilled, now) * c_perSecond);
    address.refilled = now;
    // Sweep does nothing within a second of its last run, so this address is checked here too.
    if (address.held > 0 && now - address.heldSince >= c_countPeriod)
    {
        AppendCount(found->first, address, now, counts);
    }
    if (address.allowance >= 1)
    {
        address.allowance -= 1;
        return true;
    }
    // The period runs from the first refusal held since the last count.
    if (address.held++ == 0)
    {
        address.heldSince = now;
    }
    return false;
}

std::vector<std::string> WriteRecords::Due(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> counts;
    Sweep(now, counts);
    return counts;
}

std::vector<std::string> WriteRecords::Flush(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<std::string> counts;
    for (auto& [peer, address] : m_addresses)
    {
        AppendCount(peer, address, now, counts);
    }
    m_addresses.clear();
    return counts;
}

// The caller must hold m_mutex.
void WriteRecords::Sweep(Clock::time_point now, std::vector<std::string>& counts)
{
    if (now < m_nextSweep)
    {
        return;
    }
    m_nextSweep = now + std::chrono::seconds(1);
    for (auto it = m_addresses.begin(); it != m_addresses.end();)
    {
        Address& address = it->second;
        if (address.held > 0 && now - address.heldSince >= c_countPeriod)
        {
            AppendCount(it->first, address, now, counts);
        }
        // Computed but not stored. An entry with a full allowance and nothing held equals a new
        // one, so erasing it loses nothing; from 0.5 that takes 2.25 s.
        const double allowance =
            address.allowance + SecondsBetween(address.refilled, now) * c_perSecond;
        it = address.held == 0 && allowance >= c_burst ? m_addresses.erase(it) : std::next(it);
    }
}

void WriteRecords::AppendCount(const std::string& peer, Address& address, Clock::time_point now,
                               std::vector<std::string>& counts)
{
    if (address.held == 0)
    {
        return;
    }
    // Rounded to whole seconds and at least 1: refusals held for 0.3 s read "in 1 s".
    const long long seconds = std::llround(SecondsBetween(address.heldSince, now));
    counts.push_back("... and " + std::to_string(address.held) + " more refused write" +
                     (address.held == 1 ? "" : "s") + " from " + peer + " in " +
                     std::to_string(std::max(seconds, 1LL)) + " s");
    address.held = 0;
}

} // namespace server
