// One HTTP/1.1 connection: reads requests, hands them to the router, writes the answers, keeps
// the connection alive; the routes themselves live in router.hpp and registry_routes.hpp.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "platform/server/server_context.hpp"
#include "platform/server/session_stream.hpp"

namespace server
{

// How the end of a body is told.
enum class BodyFraming_e
{
    eLength,  // Content-Length (none for a 204)
    eChunked, // Transfer-Encoding: chunked
    eClose    // the connection's close (HTTP/1.0 with a body of unknown length)
};

// The status line and the headers; the body goes out as it is, apart. Header values lose any CR
// or LF, so no route can split the answer.
void SerializeResponseHead(const RouteResponse& response, unsigned version, bool keepAlive,
                           std::string& out, BodyFraming_e framing = BodyFraming_e::eLength);

class HttpSession : public std::enable_shared_from_this<HttpSession>
{
public:
    using Socket = SessionStream::Socket;

    using Timer =
        boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                          boost::asio::wait_traits<std::chrono::steady_clock>,
                                          boost::asio::io_context::executor_type>;

    // SLOT: the connection's admission (see PeerTable); TRUSTED: PEER is a trusted address.
    HttpSession(Socket socket, ServerContext& context, std::unique_ptr<PeerSlot> slot,
                const boost::asio::ip::address& peer, bool trusted);
    void Run();

private:
    // With TLS on: a connection whose first byte opens a TLS handshake becomes HTTPS.
    void DetectTls();
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    // Starts the next request: parses what the buffer holds, reads from the socket when that is
    // not a whole request.
    void DoRead();
    void ParseBuffered();
    void ReadMore();
    void OnReadSome(boost::beast::error_code ec, std::size_t bytes);
    void OnRead(boost::beast::error_code ec);
    // The router's view of REQUEST in M_ROUTED; false for a target that does not decode.
    bool MakeRouteRequest(Request& request);
    // Runs JOB on the blocking pool and answers with its result back on this thread.
    void RunBlocking(const std::string& key, std::function<RouteResponse()> job);
    void StartEventStream(const std::string& prefix, EventFormatter format);
    void Respond(RouteResponse response);
    // Writes M_OUT, the body and M_TAIL.
    void Send();
    // The next piece of a streamed body, made on the blocking pool.
    void RequestPiece();
    void SendPiece(std::string piece, bool more);
    // Sends what the socket takes without waiting; true when that was the whole answer.
    bool SendAtOnce(std::size_t& sent);
    void OnWrite(boost::beast::error_code ec);
    // Answers a request that could not be read, then closes.
    void SendError(int status, const std::string& text);
    void Touch();
    void DoIdleCheck();
    void Close();

    SessionStream m_stream;
    Timer m_timer;
    boost::beast::flat_buffer m_buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
    RouteRequest m_routed; // kept between requests, so its strings keep their room
    std::string m_out;     // the head of the answer being written (or of its next chunk)
    std::string m_body;    // its body (or the chunk's piece), unless shared:
    std::shared_ptr<const std::string> m_sharedBody;
    std::string m_tail; // what follows the body: a chunk's end, the last chunk
    // The rest of a streamed body, null when none; M_LASTPIECE: the piece being written is its
    // last.
    std::shared_ptr<BodyStream> m_pieces;
    std::string m_piecesKey;
    bool m_lastPiece = false;
    bool m_chunked = false;            // its pieces go in chunks
    std::optional<Timer> m_pieceRetry; // made when the pool was once too busy for a piece
    // Of the request being answered.
    unsigned m_version = 11;
    bool m_keepAlive = true;
    bool m_headOnly = false;
    const std::string* m_route = nullptr; // the route that took it, for the request counter
    bool m_closed = false;
    std::chrono::steady_clock::time_point m_lastActivity;
    std::chrono::seconds m_idleLimit; // the first request's deadline, then the idle time
    ServerContext& m_context;
    IoOutbox& m_outbox; // of this session's io_context
    std::unique_ptr<PeerSlot> m_slot;
    std::string m_peer;
    // By address or client certificate; a token may still make a request trusted.
    bool m_peerTrusted = false;
};

} // namespace server
