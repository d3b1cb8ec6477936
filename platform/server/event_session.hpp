// One Server-Sent Events stream: the notifications below a path, as they are emitted.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/mci/notification.hpp"
#include "platform/server/router.hpp"
#include "platform/server/server_context.hpp"

namespace server
{

// Notifications as a stream's queue holds them: in a few contiguous buffers (the paths one text,
// a number in its entry, other values apart), so queueing one writes a few bytes in sequence
// and a batch that is handed on and cleared keeps its storage for the next one.
class EventBatch
{
public:
    std::size_t Size() const { return m_items.size(); }
    bool Empty() const { return m_items.empty(); }
    // Fills OUT (a notification the caller reuses) from the I-th entry.
    void Get(std::size_t i, mci::Notification& out) const;
    std::string_view Path(std::size_t i) const;
    int Type(std::size_t i) const { return m_items[i].type; }

    void Append(const mci::Notification& notification);
    // The I-th entry takes the value and time of NOTIFICATION.
    void Replace(std::size_t i, const mci::Notification& notification);
    // Empties the batch; with KEEP entries at most kept for reuse (a flood's buffers go).
    void Clear(std::size_t keep);

private:
    struct Item
    {
        std::uint32_t pathBegin = 0;
        std::uint32_t pathSize = 0;
        int type = 0;
        std::uint32_t other = 0; // 0: the value is NUMBER; else 1 + its place in m_others
        double number = 0.0;
        std::int64_t microseconds = 0; // the time
    };
    void SetValue(Item& item, const istd::Any& value);

    std::vector<Item> m_items;
    std::string m_paths;
    std::vector<istd::Any> m_others;
};

// The bounded hand-over between an emitting worker and the stream's io thread. Push never
// blocks beyond a short lock. Once CAPACITY notifications wait, a new one for a path (and type)
// already waiting gives the last of those its newer value, so a slow client still gets each
// path's latest state, last; one that fits neither way overflows the queue for good, so the stream
// ends visibly instead of losing notifications silently. The queue and its consumer trade two
// batches that keep their storage, so a stream that keeps up allocates nothing per
// notification.
class EventQueue
{
public:
    explicit EventQueue(std::size_t capacity) : m_capacity(capacity) {}

    // Queues NOTIFICATIONS in order; calls WAKE (under the queue's lock, so Close can fence it
    // off) when the consumer has to be told; an empty WAKE holds that back for a later Wake.
    // False when one was refused (closed or overflowed).
    bool Push(const std::vector<const mci::Notification*>& notifications,
              const std::function<void()>& wake);
    bool Push(const mci::Notification& notification, const std::function<void()>& wake)
    {
        return Push(std::vector<const mci::Notification*>{&notification}, wake);
    }
    // Calls WAKE as Push would, when something waits and the consumer was not told yet.
    void Wake(const std::function<void()>& wake);
    // Takes everything queued: BATCH (the consumer's previous one, emptied here) and the
    // queue's trade places. OVERFLOWED tells whether anything was refused, COALESCED how many
    // notifications newer ones replaced since the last Take. Re-arms the wake.
    void Take(EventBatch& batch, bool& overflowed, std::size_t& coalesced);
    // No Push succeeds afterwards.
    void Close();
    bool IsClosed() const;

private:
    struct Key
    {
        std::string_view path; // in the batch's path text, which does not grow while full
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
    // With M_MUTEX held.
    void WakeLocked(const std::function<void()>& wake);

    mutable std::mutex m_mutex;
    EventBatch m_batch;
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
    // FORMAT writes each notification (empty: the registry's JSON form).
    static void Start(boost::asio::ip::tcp::socket socket, ServerContext& context,
                      std::unique_ptr<PeerSlot> slot, const std::string& prefix,
                      EventFormatter format = {});

    EventSession(boost::asio::ip::tcp::socket socket, ServerContext& context,
                 std::unique_ptr<PeerSlot> slot, std::string prefix, EventFormatter format);
    ~EventSession() override;

    // Emitting thread: queues and, when needed, wakes the io thread. Never blocks on the socket.
    void OnNotification(const mci::Notification& notification) override;
    // The same for a batch: one lock and at most one wake-up for all of it; none inside a
    // burst, whose end wakes the io thread once (OnBurstEnd).
    void OnNotifications(const std::vector<const mci::Notification*>& batch) override;
    void OnBurstEnd() override;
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
    // Posts OnWake to the io thread; called under the queue's lock.
    void PostWake();

    boost::asio::ip::tcp::socket m_socket;
    boost::asio::steady_timer m_heartbeat;
    ServerContext& m_context;
    std::unique_ptr<PeerSlot> m_slot;
    std::string m_prefix;
    EventFormatter m_format;
    EventQueue m_queue;
    EventBatch m_taken;            // the io thread's side of the queue's batches
    mci::Notification m_formatted; // the entry being written, reused
    // The time of the last notification written, and its text: a batch shares one time.
    istd::Time m_lastTime{0, 0};
    std::string m_lastTimeText;
    std::string m_writing; // the text being written
    std::string m_next;    // written once the current write completes
    bool m_writeInProgress = false;
    bool m_closeAfterWrite = false;
    bool m_closed = false;
    std::chrono::steady_clock::time_point m_writeStarted;
    char m_peerByte = 0;
};

} // namespace server
