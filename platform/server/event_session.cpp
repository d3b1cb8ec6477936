// Event streams: bounded hand-over from the emitters, then plain writes on the io thread.
#include "platform/server/event_session.hpp"

#include <algorithm>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "platform/metrics/metrics.hpp"
#include "platform/server/node_json.hpp"

namespace server
{
namespace
{

constexpr std::chrono::seconds c_heartbeatPeriod{15};
// Queue entries a stream keeps for reuse in each of its two buffers (about 100 bytes each).
constexpr std::size_t c_keptEntries = 4096;

// Made at start, so a scrape shows them before the first stream.
metrics::Gauge& g_subscribers =
    metrics::Registry::Default().AddGauge("talvor_event_subscribers", "Open event streams.").Get();
metrics::Counter& g_droppedEvents =
    metrics::Registry::Default()
        .AddCounter("talvor_events_dropped_total",
                    "Notifications an event stream lost because its client read too slowly.")
        .Get();

} // namespace

bool EventQueue::Push(const std::vector<const mci::Notification*>& notifications,
                      const std::function<void()>& wake)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_closed || m_overflowed)
    {
        return false;
    }
    bool held = true;
    for (const mci::Notification* notification : notifications)
    {
        held = PushOne(*notification) && held;
    }
    WakeLocked(wake);
    return held;
}

void EventQueue::Wake(const std::function<void()>& wake)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    WakeLocked(wake);
}

void EventQueue::WakeLocked(const std::function<void()>& wake)
{
    if (wake && !m_closed && !m_wakePending && (m_used > 0 || m_overflowed))
    {
        m_wakePending = true;
        wake();
    }
}

bool EventQueue::PushOne(const mci::Notification& notification)
{
    if (m_overflowed)
    {
        return false;
    }
    if (m_used < m_capacity)
    {
        if (m_used == m_items.size())
        {
            m_items.push_back(notification);
        }
        else
        {
            mci::CopyInPlace(m_items[m_used], notification);
        }
        ++m_used;
        return true;
    }
    if (m_waiting.empty())
    {
        // Into the last of namesakes, so the newest value is also the last one sent.
        for (std::size_t i = 0; i < m_used; ++i)
        {
            m_waiting[Key{m_items[i].path, m_items[i].type}] = i;
        }
    }
    const auto it = m_waiting.find(Key{notification.path, notification.type});
    if (it == m_waiting.end())
    {
        m_overflowed = true;
        return false;
    }
    mci::Notification& waiting = m_items[it->second];
    mci::SetValueInPlace(waiting.value, notification.value);
    waiting.time = notification.time;
    ++m_coalesced;
    return true;
}

std::span<const mci::Notification> EventQueue::Take(std::vector<mci::Notification>& storage,
                                                    bool& overflowed, std::size_t& coalesced)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    storage.swap(m_items);
    const std::size_t used = m_used;
    m_used = 0;
    m_waiting.clear();
    overflowed = m_overflowed;
    coalesced = m_coalesced;
    m_coalesced = 0;
    m_wakePending = false;
    return {storage.data(), used};
}

void EventQueue::Close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    m_items.clear();
    m_used = 0;
    m_waiting.clear();
}

bool EventQueue::IsClosed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
}

void EventSession::Start(boost::asio::ip::tcp::socket socket, ServerContext& context,
                         std::unique_ptr<PeerSlot> slot, const std::string& prefix)
{
    auto session =
        std::make_shared<EventSession>(std::move(socket), context, std::move(slot), prefix);
    {
        std::lock_guard<std::mutex> lock(context.eventMutex);
        if (context.stopping)
        {
            return;
        }
        auto& sessions = context.eventSessions;
        sessions.erase(std::remove_if(sessions.begin(), sessions.end(),
                                      [](const auto& weak) { return weak.expired(); }),
                       sessions.end());
        sessions.push_back(session);
    }
    // Subscribed before the header goes out: a client that has the header misses nothing.
    mci::NotificationHub::Instance().Subscribe(prefix, session);
    session->Begin();
}

EventSession::EventSession(boost::asio::ip::tcp::socket socket, ServerContext& context,
                           std::unique_ptr<PeerSlot> slot, std::string prefix)
    : m_socket(std::move(socket)), m_heartbeat(m_socket.get_executor()), m_context(context),
      m_slot(std::move(slot)), m_prefix(std::move(prefix)),
      m_queue(context.options.eventQueueLength)
{
    // A small kernel buffer: a client that stops reading holds little memory, and is found
    // out soon.
    boost::system::error_code ignored;
    m_socket.set_option(boost::asio::socket_base::send_buffer_size(
                            static_cast<int>(context.options.eventSendBufferBytes)),
                        ignored);
    g_subscribers.Add(1);
}

EventSession::~EventSession()
{
    g_subscribers.Add(-1);
}

void EventSession::OnNotification(const mci::Notification& notification)
{
    OnNotifications({&notification});
}

void EventSession::OnNotifications(const std::vector<const mci::Notification*>& batch)
{
    const bool queued = mci::NotificationHub::InBurst()
                            ? m_queue.Push(batch, {})
                            : m_queue.Push(batch, [this] { PostWake(); });
    if (!queued && !m_queue.IsClosed())
    {
        g_droppedEvents.Increment();
    }
}

void EventSession::OnBurstEnd()
{
    m_queue.Wake([this] { PostWake(); });
}

void EventSession::PostWake()
{
    boost::asio::post(m_socket.get_executor(), [self = shared_from_this()] { self->OnWake(); });
}

void EventSession::Detach()
{
    m_queue.Close();
    mci::NotificationHub::Instance().Unsubscribe(shared_from_this());
}

void EventSession::Begin()
{
    m_next = "HTTP/1.1 200 OK\r\n"
             "Content-Type: text/event-stream\r\n"
             "Cache-Control: no-cache\r\n"
             "Connection: keep-alive\r\n"
             "\r\n"
             ": subscribed\n\n";
    DoWrite();
    DoReadPeer();
    DoHeartbeat();
}

void EventSession::OnWake()
{
    if (m_closed || m_writeInProgress)
    {
        return; // OnWrite drains the queue when the write in progress ends
    }
    bool overflowed = false;
    std::size_t coalesced = 0;
    const std::span<const mci::Notification> items = m_queue.Take(m_taken, overflowed, coalesced);
    if (coalesced > 0)
    {
        // A comment, which clients skip: the stream fell behind and kept only latest values.
        m_next += ": " + std::to_string(coalesced) + " older values replaced by newer ones\n\n";
    }
    for (const mci::Notification& notification : items)
    {
        if (m_lastTimeText.empty() || !(notification.time == m_lastTime))
        {
            m_lastTime = notification.time;
            m_lastTimeText = notification.time.ToString();
        }
        m_next += "data: ";
        AppendNotificationJson(m_next, notification, m_lastTimeText);
        m_next += "\n\n";
    }
    if (m_taken.size() > c_keptEntries)
    {
        // After a flood: the buffer goes back to what a pass over a large rack needs.
        m_taken.resize(c_keptEntries);
        m_taken.shrink_to_fit();
    }
    if (overflowed)
    {
        m_next += "event: overflow\n"
                  "data: {\"error\":\"notifications were lost: the client read too slowly\"}\n\n";
        m_closeAfterWrite = true;
    }
    DoWrite();
}

void EventSession::DoWrite()
{
    if (m_closed || m_writeInProgress || m_next.empty())
    {
        return;
    }
    m_writing.swap(m_next);
    m_next.clear();
    m_writeInProgress = true;
    m_writeStarted = std::chrono::steady_clock::now();
    boost::asio::async_write(m_socket, boost::asio::buffer(m_writing),
                             [self = shared_from_this()](boost::system::error_code ec, std::size_t)
                             { self->OnWrite(ec); });
}

void EventSession::OnWrite(boost::system::error_code ec)
{
    m_writeInProgress = false;
    if (ec || m_closeAfterWrite)
    {
        Close();
        return;
    }
    OnWake();
}

void EventSession::DoReadPeer()
{
    // The peer sends nothing on a stream; a read that ends tells that it went away.
    m_socket.async_read_some(boost::asio::buffer(&m_peerByte, 1),
                             [self = shared_from_this()](boost::system::error_code ec, std::size_t)
                             {
                                 if (ec)
                                 {
                                     self->Close();
                                     return;
                                 }
                                 self->DoReadPeer();
                             });
}

void EventSession::DoHeartbeat()
{
    const auto stall = std::chrono::seconds(m_context.options.eventStallSeconds);
    m_heartbeat.expires_after(
        std::clamp<std::chrono::seconds>(stall / 2, std::chrono::seconds(1), c_heartbeatPeriod));
    m_heartbeat.async_wait(
        [self = shared_from_this()](boost::system::error_code ec)
        {
            if (ec || self->m_closed)
            {
                return;
            }
            if (self->m_writeInProgress)
            {
                // A client that stopped reading holds the write; past the stall time it goes.
                if (std::chrono::steady_clock::now() - self->m_writeStarted >=
                    std::chrono::seconds(self->m_context.options.eventStallSeconds))
                {
                    self->Close();
                    return;
                }
            }
            else
            {
                self->m_next += ": keep-alive\n\n";
                self->DoWrite();
            }
            self->DoHeartbeat();
        });
}

void EventSession::Close()
{
    if (m_closed)
    {
        return;
    }
    m_closed = true;
    Detach();
    boost::system::error_code ignored;
    m_heartbeat.cancel();
    m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    m_socket.close(ignored);
}

} // namespace server
