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
// Queue entries a stream keeps for reuse in each of its two batches (some 80 bytes each, with
// their paths).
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

void EventBatch::Get(std::size_t i, mci::Notification& out) const
{
    const Item& item = m_items[i];
    out.path.assign(Path(i));
    out.type = item.type;
    if (item.other == 0)
    {
        mci::SetDouble(out.value, item.number);
    }
    else
    {
        out.value = m_others[item.other - 1];
    }
    out.time = istd::Time::FromMicroseconds(item.microseconds);
}

std::string_view EventBatch::Path(std::size_t i) const
{
    return std::string_view(m_paths).substr(m_items[i].pathBegin, m_items[i].pathSize);
}

void EventBatch::Append(const mci::Notification& notification)
{
    Item& item = m_items.emplace_back();
    item.pathBegin = static_cast<std::uint32_t>(m_paths.size());
    item.pathSize = static_cast<std::uint32_t>(notification.path.size());
    m_paths += notification.path;
    item.type = notification.type;
    SetValue(item, notification.value);
    item.microseconds = notification.time.Microseconds();
}

void EventBatch::Replace(std::size_t i, const mci::Notification& notification)
{
    Item& item = m_items[i];
    SetValue(item, notification.value);
    item.microseconds = notification.time.Microseconds();
}

void EventBatch::SetValue(Item& item, const istd::Any& value)
{
    if (const double* number = boost::any_cast<double>(&value))
    {
        item.number = *number;
        item.other = 0;
        return;
    }
    if (item.other != 0)
    {
        m_others[item.other - 1] = value;
        return;
    }
    m_others.push_back(value);
    item.other = static_cast<std::uint32_t>(m_others.size());
}

void EventBatch::Clear(std::size_t keep)
{
    m_items.clear();
    m_paths.clear();
    m_others.clear();
    if (m_items.capacity() > keep)
    {
        // After a flood: back to what a pass over a large rack needs.
        m_items.shrink_to_fit();
        m_paths.shrink_to_fit();
        m_others.shrink_to_fit();
    }
}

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
    if (wake && !m_closed && !m_wakePending && (!m_batch.Empty() || m_overflowed))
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
    if (m_batch.Size() < m_capacity)
    {
        m_batch.Append(notification);
        return true;
    }
    if (m_waiting.empty())
    {
        // Into the last of namesakes, so the newest value is also the last one sent.
        for (std::size_t i = 0; i < m_batch.Size(); ++i)
        {
            m_waiting[Key{m_batch.Path(i), m_batch.Type(i)}] = i;
        }
    }
    const auto it = m_waiting.find(Key{notification.path, notification.type});
    if (it == m_waiting.end())
    {
        m_overflowed = true;
        return false;
    }
    m_batch.Replace(it->second, notification);
    ++m_coalesced;
    return true;
}

void EventQueue::Take(EventBatch& batch, bool& overflowed, std::size_t& coalesced)
{
    batch.Clear(c_keptEntries);
    std::lock_guard<std::mutex> lock(m_mutex);
    std::swap(batch, m_batch);
    m_waiting.clear();
    overflowed = m_overflowed;
    coalesced = m_coalesced;
    m_coalesced = 0;
    m_wakePending = false;
}

void EventQueue::Close()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_closed = true;
    m_batch.Clear(0);
    m_waiting.clear();
}

bool EventQueue::IsClosed() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_closed;
}

void EventSession::Start(boost::asio::ip::tcp::socket socket, ServerContext& context,
                         std::unique_ptr<PeerSlot> slot, const std::string& prefix,
                         EventFormatter format)
{
    auto session = std::make_shared<EventSession>(std::move(socket), context, std::move(slot),
                                                  prefix, std::move(format));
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
                           std::unique_ptr<PeerSlot> slot, std::string prefix,
                           EventFormatter format)
    : m_socket(std::move(socket)), m_heartbeat(m_socket.get_executor()), m_context(context),
      m_slot(std::move(slot)), m_prefix(std::move(prefix)), m_format(std::move(format)),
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
    m_queue.Take(m_taken, overflowed, coalesced);
    if (coalesced > 0)
    {
        // A comment, which clients skip: the stream fell behind and kept only latest values.
        m_next += ": " + std::to_string(coalesced) + " older values replaced by newer ones\n\n";
    }
    for (std::size_t i = 0; i < m_taken.Size(); ++i)
    {
        m_taken.Get(i, m_formatted);
        if (m_format)
        {
            m_format(m_formatted, m_next);
            continue;
        }
        if (m_lastTimeText.empty() || !(m_formatted.time == m_lastTime))
        {
            m_lastTime = m_formatted.time;
            m_lastTimeText = m_formatted.time.ToString();
        }
        m_next += "data: ";
        AppendNotificationJson(m_next, m_formatted, m_lastTimeText);
        m_next += "\n\n";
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
