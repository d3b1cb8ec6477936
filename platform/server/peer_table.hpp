// How many connections and event streams each client address holds, and who may open another:
// a limit per address (larger for trusted addresses) and a reserve of slots that only trusted
// addresses may take, a few each, so no one client locks the others out: not one that merely
// reaches the port, nor a runaway local process.
//
// Thread-safe: the listeners admit, the sessions release from their own threads.
#pragma once

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/server/accept_balance.hpp"

namespace server
{

struct ConnectionLimits
{
    std::size_t total = 512;          // connections, event streams included
    std::size_t reservedTrusted = 32; // of TOTAL, left to trusted addresses
    std::size_t perPeer = 32;         // connections of one untrusted address
    std::size_t streamsPerPeer = 8;   // event streams of one untrusted address
    std::size_t perTrustedPeer = 128; // connections of one trusted address
    std::size_t streamsPerTrustedPeer = 32;

    // Reserved slots one address may hold: a quarter of the reserve, at least one.
    std::size_t ReservedPerPeer() const { return std::max<std::size_t>(reservedTrusted / 4, 1); }
};

class PeerTable;

// One admitted connection's share of its address's counts, and of its thread's; given back
// when destroyed. Used by the one thread of its connection.
class PeerSlot
{
public:
    PeerSlot(PeerTable& table, std::string key, bool trusted, bool reserved);
    ~PeerSlot();
    PeerSlot(const PeerSlot&) = delete;
    PeerSlot& operator=(const PeerSlot&) = delete;

    // Makes the connection an event stream; false when its address holds its limit of them.
    bool TakeStream();
    void SetThreadShare(std::unique_ptr<AcceptBalance::Share> share)
    {
        m_threadShare = std::move(share);
    }

private:
    PeerTable& m_table;
    std::string m_key;
    bool m_trusted;
    bool m_reserved; // one of the trusted reserve
    bool m_stream = false;
    std::unique_ptr<AcceptBalance::Share> m_threadShare;
};

class PeerTable
{
public:
    explicit PeerTable(ConnectionLimits limits);

    // The slot of a new connection from ADDRESS, null when a limit refuses it. Addresses are
    // counted whole, IPv6 ones by their /64 (one host often holds a whole /64).
    std::unique_ptr<PeerSlot> Admit(const boost::asio::ip::address& address, bool trusted);
    std::size_t Connections() const;
    // New limits for the admissions from now on; connections already in are kept.
    void SetLimits(ConnectionLimits limits);

private:
    friend class PeerSlot;
    struct Counts
    {
        std::size_t connections = 0;
        std::size_t streams = 0;
        std::size_t reserved = 0; // connections in the trusted reserve
    };
    void Release(const std::string& key, bool stream, bool reserved);
    bool TakeStream(const std::string& key, bool trusted);

    ConnectionLimits m_limits; // guarded by m_mutex
    mutable std::mutex m_mutex;
    std::map<std::string, Counts> m_peers; // addresses that hold a connection
    std::size_t m_total = 0;
};

} // namespace server
