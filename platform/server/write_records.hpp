// How many records of refused writes each client address may put in the log, so a client that
// may connect cannot fill the disk: a few lines per second per address, and a count of what was
// held back ("... and 120345 more refused writes from 127.0.0.2 in 10 s"). Accepted writes are
// not its business: they are always recorded.
//
// Thread-safe: the I/O threads and the blocking pool ask at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace server
{

class WriteRecords
{
public:
    using Clock = std::chrono::steady_clock;

    // Each address may have c_burst records at once, and c_perSecond more each second.
    static constexpr double c_burst = 5;
    static constexpr double c_perSecond = 2;
    // How long records held back are counted before their count is written.
    static constexpr std::chrono::seconds c_countPeriod{10};
    // Addresses followed at once; the refused writes of further ones count together.
    static constexpr std::size_t c_maxAddresses = 4096;

    // Whether a refused write from PEER at NOW is recorded. COUNTS receives the count lines that
    // fell due (for PEER or any other address), to be logged first.
    bool AdmitRefused(const std::string& peer, Clock::time_point now,
                      std::vector<std::string>& counts);
    // The count lines that fell due by NOW though no refused write came since (a timer asks, so
    // a flood that ended is counted within a period, not at the next refusal or the stop).
    std::vector<std::string> Due(Clock::time_point now);
    // The counts of every address with records held back (the server stops).
    std::vector<std::string> Flush(Clock::time_point now);

private:
    struct Address
    {
        double allowance = c_burst;
        Clock::time_point refilled;
        std::size_t held = 0;
        Clock::time_point heldSince;
    };

    // Writes the counts held for a period by now, and forgets addresses back to a full
    // allowance; at most once a second.
    void Sweep(Clock::time_point now, std::vector<std::string>& counts);
    static void AppendCount(const std::string& peer, Address& address, Clock::time_point now,
                            std::vector<std::string>& counts);

    std::mutex m_mutex;
    std::unordered_map<std::string, Address> m_addresses;
    Clock::time_point m_nextSweep{};
};

} // namespace server
