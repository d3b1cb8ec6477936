// One Server-Sent Events stream: the notifications below a path, as they are emitted.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <string>

#include "platform/mci/notification.hpp"
#include "platform/server/event_log.hpp"
#include "platform/server/router.hpp"
#include "platform/server/server_context.hpp"
#include "platform/server/session_stream.hpp"

namespace server
{

// Reads the shared event log (EventLog) at its own pace and writes what it takes, a bounded
// piece at a time: a stream whose client stops reading holds one piece and a position.
class EventSession : public std::enable_shared_from_this<EventSession>
{
public:
    // Opens its reader, then answers the request with the stream's header; runs on STREAM's
    // thread. SLOT is the connection's admission, its stream already taken.
    // FORMAT writes each notification (empty: the registry's JSON form).
    static void Start(SessionStream stream, ServerContext& context, std::unique_ptr<PeerSlot> slot,
                      const std::string& prefix, EventFormatter format = {});

    EventSession(SessionStream stream, ServerContext& context, std::unique_ptr<PeerSlot> slot,
                 std::string prefix, EventFormatter format, EventLog::Reader reader);
    ~EventSession();

private:
    void Begin();
    // Takes the next piece from the log and writes it; with nothing new, waits for the log.
    void OnWake();
    void DoWrite();
    void OnWrite(boost::system::error_code ec);
    void DoReadPeer();
    void DoHeartbeat();
    void Close();

    SessionStream m_stream;
    boost::asio::steady_timer m_heartbeat;
    ServerContext& m_context;
    std::unique_ptr<PeerSlot> m_slot;
    std::string m_prefix; // as a subscription holds it
    EventFormatter m_format;
    EventLog::Reader m_reader;
    bool m_waiting = false;        // a wake is kept by the log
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
