// Admission by address: the counts of every address that holds a connection, under one lock.
#include "platform/server/peer_table.hpp"

#include <algorithm>

namespace server
{
namespace
{

// The address a limit counts: IPv4 (v4-mapped ones too) whole, IPv6 by its /64.
std::string PeerKey(const boost::asio::ip::address& address)
{
    if (address.is_v4())
    {
        return address.to_string();
    }
    const boost::asio::ip::address_v6 v6 = address.to_v6();
    // Mapped addresses share their first eight bytes, so without this step every IPv4 client seen
    // in that form would be counted under one /64.
    if (v6.is_v4_mapped())
    {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    }
    boost::asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return boost::asio::ip::address_v6(bytes).to_string() + "/64";
}

} // namespace

PeerSlot::PeerSlot(PeerTable& table, std::string key, bool trusted, bool reserved)
    : m_table(table), m_key(std::move(key)), m_trusted(trusted), m_reserved(reserved)
{
}

PeerSlot::~PeerSlot()
{
    // Passes the flags as they were when the counts were raised, so the same amounts come off even
    // if the limits have changed since.
    m_table.Release(m_key, m_stream, m_reserved);
}

bool PeerSlot::TakeStream()
{
    // A second call after a success takes nothing more; after a refusal it tries again.
    if (!m_stream)
    {
        m_stream = m_table.TakeStream(m_key, m_trusted);
    }
    return m_stream;
}

PeerTable::PeerTable(ConnectionLimits limits) : m_limits(limits) {}

std::unique_ptr<PeerSlot> PeerTable::Admit(const boost::asio::ip::address& address, bool trusted)
{
    std::string key = PeerKey(address);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The min keeps the unsigned subtraction from wrapping when the reserve exceeds the total. By
    // default 512 - 32 leaves 480 open slots.
    const std::size_t open = m_limits.total - std::min(m_limits.reservedTrusted, m_limits.total);
    // Depends on the total alone: with 480 connections in, the next one counts as reserved, so
    // trusted addresses use up open slots first.
    const bool reserved = m_total >= open;
    const auto found = m_peers.find(key);
    const Counts counts = found == m_peers.end() ? Counts{} : found->second;
    // In the reserve a trusted address must pass its own limit as well: a quarter of 32 is 8, so
    // its ninth reserved connection is refused.
    const bool refused =
        counts.connections >= (trusted ? m_limits.perTrustedPeer : m_limits.perPeer) ||
        (reserved &&
         (!trusted || m_total >= m_limits.total || counts.reserved >= m_limits.ReservedPerPeer()));
    if (refused)
    {
        return nullptr;
    }
    // The entry is made only after admission, so refused addresses leave nothing in the map.
    Counts& held = found == m_peers.end() ? m_peers[key] : found->second;
    ++held.connections;
    held.reserved += reserved ? 1 : 0;
    ++m_total;
    return std::make_unique<PeerSlot>(*this, std::move(key), trusted, reserved);
}

void PeerTable::SetLimits(ConnectionLimits limits)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Counts may now stand above lowered limits; the >= tests then refuse until enough slots are
    // given back.
    m_limits = limits;
}

std::size_t PeerTable::Connections() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_total;
}

void PeerTable::Release(const std::string& key, bool stream, bool reserved)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    --m_total;
    const auto it = m_peers.find(key);
    if (it == m_peers.end())
    {
        return;
    }
    --it->second.connections;
    it->second.streams -= stream ? 1 : 0;
    it->second.reserved -= reserved ? 1 : 0;
    // Streams and reserved slots belong to connections, so nothing is left to count once the last
    // one goes.
    if (it->second.connections == 0)
    {
        m_peers.erase(it);
    }
}

bool PeerTable::TakeStream(const std::string& key, bool trusted)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The calling slot holds a connection, so its address already has an entry here.
    Counts& counts = m_peers[key];
    if (counts.streams >= (trusted ? m_limits.streamsPerTrustedPeer : m_limits.streamsPerPeer))
    {
        return false;
    }
    ++counts.streams;
    return true;
}

} // namespace server
