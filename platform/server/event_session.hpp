// One Server-Sent Events stream: the notifications below a path, as they are emitted.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/mci/notification.hpp"
#include "platform/server/server_context.hpp"

namespace server
{

// The bounded hand-over between an emitting worker and the stream's io thread. Push never
// blocks beyond a short lock. Once CAPACITY notifications wait, a new one for a path (and type)
// already waiting gives the last of those its newer value, so a slow client still gets each
// path's latest state, last; one that fits neither way overflows the queue for good, so the stream
// ends visibly instead of losing notifications silently.
class EventQueue
{
public:
    explicit EventQueue(std::size_t capacity) : m_capacity(capacity) {}

    // Queues NOTIFICATIONS in order; calls WAKE (under the queue's lock, so Close can fence it
    // off) when the consumer has to be told. False when one was refused (closed or overflowed).
    bool Push(const std::vector<const mci::Notification*>& notifications,
              const std::function<void()>& wake);
    bool Push(const mci::Notification& notification, const std::function<void()>& wake)
    {
        return Push(std::vector<const mci::Notification*>{&notification}, wake);
    }
    // Takes everything queued; OVERFLOWED tells whether anything was refused, COALESCED how many
    // notifications newer ones replaced since the last Take. Re-arms the wake.
    std::deque<mci::Notification> Take(bool& overflowed, std::size_t& coalesced);
    // No Push succeeds afterwards.
    void Close();
    bool IsClosed() const;

private:
    struct Key
    {
        std::string_view path; // of the queued notification, which stays in place
        int type;
        bool operator==(const Key& other) const { return type == other.type && path == other.path; }
    };
    struct KeyHash
    {
        std::size_t operator()(const Key& key) const
        {
            return std::hash<std::string_view>()(key.path) ^ static_cast<std::size_t>(key.type);
        }
    };
    // With M_MUTEX held: queues NOTIFICATION or merges it into its waiting namesake.
    bool PushOne(const mci::Notification& notification);

    mutable std::mutex m_mutex;
    std::deque<mci::Notification> m_items;
    // Built when the queue fills, so a queue with room hashes nothing.
    std::unordered_map<Key, std::size_t, KeyHash> m_waiting;
    std::size_t m_capacity;
    std::size_t m_coalesced = 0;
    bool m_overflowed = false;
    bool m_wakePending = false;
    bool m_closed = false;
};

class EventSession : public mci::NotificationSubscriber,
                     public std::enable_shared_from_this<EventSession>
{
public:
    // Subscribes, then answers the request with the stream's header; runs on SOCKET's thread.
    // SLOT is the connection's admission, its stream already taken.
    static void Start(boost::asio::ip::tcp::socket socket, ServerContext& context,
                      std::unique_ptr<PeerSlot> slot, const std::string& prefix);

    EventSession(boost::asio::ip::tcp::socket socket, ServerContext& context,
                 std::unique_ptr<PeerSlot> slot, std::string prefix);
    ~EventSession() override;

    // Emitting thread: queues and, when needed, wakes the io thread. Never blocks on the socket.
    void OnNotification(const mci::Notification& notification) override;
    // The same for a batch: one lock and at most one wake-up for all of it.
    void OnNotifications(const std::vector<const mci::Notification*>& batch) override;
    // Any thread: stops taking notifications and leaves the hub (the server is stopping).
    void Detach();

private:
    void Begin();
    void OnWake();
    void DoWrite();
    void OnWrite(boost::system::error_code ec);
    void DoReadPeer();
    void DoHeartbeat();
    void Close();

    boost::asio::ip::tcp::socket m_socket;
    boost::asio::steady_timer m_heartbeat;
    ServerContext& m_context;
    std::unique_ptr<PeerSlot> m_slot;
    std::string m_prefix;
    EventQueue m_queue;
    std::string m_writing; // the text being written
    std::string m_next;    // written once the current write completes
    bool m_writeInProgress = false;
    bool m_closeAfterWrite = false;
    bool m_closed = false;
    std::chrono::steady_clock::time_point m_writeStarted;
    char m_peerByte = 0;
};

} // namespace server
