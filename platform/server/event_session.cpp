// Event streams: pieces of the shared log, formatted and written on the io thread.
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
// What a stream takes from the log before it writes: a stalled stream holds about this much.
constexpr std::size_t c_pieceEntries = 64;
constexpr std::size_t c_pieceBytes = 8 * 1024;
constexpr std::size_t c_entryBytes = 160; // the text of one notification, about, at most

// Made at start, so a scrape shows them before the first stream.
metrics::Gauge& g_subscribers =
    metrics::Registry::Default().AddGauge("talvor_event_subscribers", "Open event streams.").Get();
metrics::Counter& g_droppedEvents =
    metrics::Registry::Default()
        .AddCounter("talvor_events_dropped_total",
                    "Notifications an event stream lost because its client read too slowly.")
        .Get();

} // namespace

void EventSession::Start(SessionStream stream, ServerContext& context,
                         std::unique_ptr<PeerSlot> slot, const std::string& prefix,
                         EventFormatter format)
{
    // Opened before the header goes out: a client that has the header misses nothing.
    const std::optional<EventLog::Reader> reader = context.eventLog->Open();
    if (!reader)
    {
        return; // the server is stopping
    }
    std::make_shared<EventSession>(std::move(stream), context, std::move(slot),
                                   mci::SubscriptionPath(prefix), std::move(format), *reader)
        ->Begin();
}

EventSession::EventSession(SessionStream stream, ServerContext& context,
                           std::unique_ptr<PeerSlot> slot, std::string prefix,
                           EventFormatter format, EventLog::Reader reader)
    : m_stream(std::move(stream)), m_heartbeat(m_stream.Tcp().get_executor()), m_context(context),
      m_slot(std::move(slot)), m_prefix(std::move(prefix)), m_format(std::move(format)),
      m_reader(reader)
{
    // A small kernel buffer: a client that stops reading holds little memory, and is found
    // out soon.
    boost::system::error_code ignored;
    m_stream.Tcp().set_option(boost::asio::socket_base::send_buffer_size(
                                  static_cast<int>(context.options.eventSendBufferBytes)),
                              ignored);
    g_subscribers.Add(1);
}

EventSession::~EventSession()
{
    g_subscribers.Add(-1);
    m_context.eventLog->Close(m_reader);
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
    m_waiting = false;
    if (m_closed || m_writeInProgress)
    {
        return; // OnWrite reads on when the write in progress ends
    }
    // One io thread formats one stream at a time: the taken notifications wait in its batch.
    thread_local EventBatch t_taken;
    if (m_next.capacity() < c_pieceBytes)
    {
        // What a piece grows to, at once rather than by doublings.
        m_next.reserve(c_pieceBytes + c_pieceEntries * c_entryBytes);
    }
    while (m_next.size() < c_pieceBytes && !m_waiting && !m_closeAfterWrite)
    {
        t_taken.Clear(c_pieceEntries);
        std::size_t replaced = 0;
        const auto wake = [weak = weak_from_this()]
        {
            if (auto self = weak.lock())
            {
                boost::asio::post(self->m_stream.Tcp().get_executor(), [self] { self->OnWake(); });
            }
        };
        switch (
            m_context.eventLog->Read(m_reader, m_prefix, c_pieceEntries, t_taken, replaced, wake))
        {
        case EventLog::ReadResult_e::eWaiting:
            m_waiting = true;
            break;
        case EventLog::ReadResult_e::eLost:
            g_droppedEvents.Increment();
            m_next += "event: overflow\n"
                      "data: {\"error\":\"notifications were lost: the client read too "
                      "slowly\"}\n\n";
            m_closeAfterWrite = true;
            break;
        case EventLog::ReadResult_e::eTaken:
            break;
        }
        if (replaced > 0)
        {
            // A comment, which clients skip: the stream fell behind and got latest values.
            m_next += ": " + std::to_string(replaced) + " older values replaced by newer ones\n\n";
        }
        for (std::size_t i = 0; i < t_taken.Size(); ++i)
        {
            t_taken.Get(i, m_formatted);
            if (m_format)
            {
                m_format(m_formatted, m_next);
                continue;
            }
            if (m_lastTimeText.empty() || !(m_formatted.time == m_lastTime))
            {
                m_lastTime = m_formatted.time;
                m_lastTimeText = m_formatted.time.ToRfc3339();
            }
            m_next += "data: ";
            AppendNotificationJson(m_next, m_formatted, m_lastTimeText);
            m_next += "\n\n";
        }
    }
    DoWrite();
}

void EventSession::DoWrite()
{
    if (m_closed || m_writeInProgress || m_next.empty())
    {
        return;
    }
    // The next piece gets a buffer of its own when it comes: a stalled stream holds only the
    // piece it is writing.
    m_writing = std::move(m_next);
    m_next = std::string();
    m_writeInProgress = true;
    m_writeStarted = std::chrono::steady_clock::now();
    m_stream.AsyncWrite(boost::asio::buffer(m_writing),
                        [self = shared_from_this()](boost::system::error_code ec, std::size_t)
                        { self->OnWrite(ec); });
}

void EventSession::OnWrite(boost::system::error_code ec)
{
    // Must come before OnWake, which returns at once while a write is marked as in progress.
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
    m_stream.AsyncReadSome(boost::asio::buffer(&m_peerByte, 1),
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
    // Half the stall time, kept between 1 and 15 seconds: a stall of 20 gives a check every 10
    // seconds, 60 gives 15, and 1 gives 1.
    m_heartbeat.expires_after(
        std::clamp<std::chrono::seconds>(stall / 2, std::chrono::seconds(1), c_heartbeatPeriod));
    m_heartbeat.async_wait(
        [self = shared_from_this()](boost::system::error_code ec)
        {
            // The flag is tested beside the error because a timer that had already expired when
            // Close cancelled it still arrives without one.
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
    boost::system::error_code ignored;
    m_heartbeat.cancel();
    m_stream.Tcp().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
    m_stream.Tcp().close(ignored);
}

} // namespace server
