// How many connections and event streams each client address holds, and who may open another:
// a per-address limit for untrusted addresses and slots that only trusted addresses may take,
// so no client that merely reaches the port locks the others out.
//
// Thread-safe: the listeners admit, the sessions release from their own threads.
#pragma once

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
};

class PeerTable;

// One admitted connection's share of its address's counts, and of its thread's; given back
// when destroyed. Used by the one thread of its connection.
class PeerSlot
{
public:
    PeerSlot(PeerTable& table, std::string key, bool trusted);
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
    bool m_stream = false;
    std::unique_ptr<AcceptBalance::Share> m_threadShare;
};

class PeerTable
{
public:
    explicit PeerTable(ConnectionLimits limits);

    // The slot of a new connection from ADDRESS, null when a limit refuses it. Untrusted
    // addresses are counted per address, IPv6 ones per /64 (one host often holds a whole /64).
    std::unique_ptr<PeerSlot> Admit(const boost::asio::ip::address& address, bool trusted);
    std::size_t Connections() const;

private:
    friend class PeerSlot;
    struct Counts
    {
        std::size_t connections = 0;
        std::size_t streams = 0;
    };
    void Release(const std::string& key, bool stream);
    bool TakeStream(const std::string& key, bool trusted);

    const ConnectionLimits m_limits;
    mutable std::mutex m_mutex;
    std::map<std::string, Counts> m_peers; // untrusted addresses that hold a connection
    std::size_t m_total = 0;
};

} // namespace server
