// Request reading, answer writing and the idle timer of one connection.
#include "platform/server/http_session.hpp"

#include <array>
#include <boost/asio/post.hpp>
#include <charconv>
#include <ctime>
#include <map>

#include <sys/socket.h>
#include <sys/uio.h>

#include "platform/metrics/metrics.hpp"
#include "platform/server/answers.hpp"
#include "platform/server/event_session.hpp"
#include "platform/server/request_target.hpp"
#include "platform/server/tls_context.hpp"

namespace server
{
namespace
{

constexpr unsigned char c_tlsHandshakeRecord = 0x16;

// ROUTE is a registered route path or null (none took the request), so the labels stay few.
// Runs on the io threads, each of which keeps a share of each counter it found: the family's own
// look-up builds the labels and takes a lock shared by every thread, and one count shared by the
// threads would move between their cores on every request.
void CountRequest(const std::string* route, int status)
{
    static metrics::CounterFamily& requests = metrics::Registry::Default().AddCounter(
        "talvor_http_requests_total", "HTTP requests answered, by route and status.",
        {"route", "status"});
    thread_local std::map<std::pair<const std::string*, int>, metrics::Counter::Share*> counters;
    // Under load one route and status follow each other: the last one needs no look-up.
    thread_local std::pair<const std::string*, int> lastKey{nullptr, 0};
    thread_local metrics::Counter::Share* last = nullptr;
    if (last == nullptr || lastKey != std::make_pair(route, status))
    {
        metrics::Counter::Share*& counter = counters[{route, status}];
        if (counter == nullptr)
        {
            counter =
                &requests.WithLabels({route ? *route : "none", std::to_string(status)}).NewShare();
        }
        lastKey = {route, status};
        last = counter;
    }
    last->Increment();
}

// The idle deadlines need no finer clock than the kernel's tick, which is read without the
// cost of a full clock read. The same clock as steady_clock, only coarser.
std::chrono::steady_clock::time_point CoarseNow()
{
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec)));
}

} // namespace
namespace http = boost::beast::http;

namespace
{

std::string_view View(boost::beast::string_view text)
{
    return {text.data(), text.size()};
}

void AppendHeaderText(std::string& out, std::string_view text)
{
    // By runs between line breaks (a search for either of two characters looks up the pair for
    // every byte).
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\r' || text[i] == '\n')
        {
            out.append(text.substr(start, i - start));
            start = i + 1;
        }
    }
    out.append(text.substr(start));
}

// The chunk of BODY: its size line into HEAD, its line end into TAIL; nothing for an empty body,
// whose chunk would end the answer.
void FrameChunk(std::string_view body, std::string& head, std::string& tail)
{
    if (body.empty())
    {
        return;
    }
    char size[24];
    head.append(size, std::to_chars(size, size + sizeof size, body.size(), 16).ptr);
    head += "\r\n";
    tail += "\r\n";
}

} // namespace

void SerializeResponseHead(const RouteResponse& response, unsigned version, bool keepAlive,
                           std::string& out, BodyFraming_e framing)
{
    out.clear();
    out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    char number[24];
    out.append(number, std::to_chars(number, number + sizeof number, response.status).ptr);
    out += ' ';
    const auto reason = http::obsolete_reason(static_cast<http::status>(response.status));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    // A 204 carries no body and therefore neither its type nor its length.
    if (response.status != 204)
    {
        if (!response.contentType.empty())
        {
            out += "Content-Type: ";
            AppendHeaderText(out, response.contentType);
            out += "\r\n";
        }
        if (framing == BodyFraming_e::eLength)
        {
            const std::size_t length =
                response.sharedBody ? response.sharedBody->size() : response.body.size();
            out += "Content-Length: ";
            out.append(number, std::to_chars(number, number + sizeof number, length).ptr);
            out += "\r\n";
        }
        else if (framing == BodyFraming_e::eChunked)
        {
            out += "Transfer-Encoding: chunked\r\n";
        }
    }
    if (!keepAlive)
    {
        out += "Connection: close\r\n";
    }
    else if (version == 10)
    {
        out += "Connection: keep-alive\r\n";
    }
    for (const auto& [name, value] : response.headers)
    {
        AppendHeaderText(out, name);
        out += ": ";
        AppendHeaderText(out, value);
        out += "\r\n";
    }
    out += "\r\n";
}

HttpSession::HttpSession(Socket socket, ServerContext& context, std::unique_ptr<PeerSlot> slot,
                         const boost::asio::ip::address& peer, bool trusted)
    : m_stream(std::move(socket)), m_timer(m_stream.Tcp().get_executor()),
      m_idleLimit(context.options.firstRequestTimeoutSeconds), m_context(context),
      m_outbox(*context.outboxes.at(&m_stream.Tcp().get_executor().context())),
      m_slot(std::move(slot)), m_peer(peer.to_string()), m_peerTrusted(trusted)
{
    // No delay comes with the socket, from the listening socket (OpenAcceptor).
}

void HttpSession::Run()
{
    Touch();
    DoIdleCheck();
    if (m_context.tls)
    {
        DetectTls();
        return;
    }
    DoRead();
}

void HttpSession::DetectTls()
{
    // The first byte tells: 0x16 opens a TLS handshake record, an HTTP request starts with a
    // letter. It is looked at, not taken, so either reader gets it.
    m_stream.Tcp().async_wait(
        boost::asio::socket_base::wait_read,
        [self = shared_from_this()](boost::system::error_code ec)
        {
            if (ec || self->m_closed)
            {
                self->Close();
                return;
            }
            unsigned char first = 0;
            const ssize_t got =
                ::recv(self->m_stream.Tcp().native_handle(), &first, 1, MSG_PEEK | MSG_DONTWAIT);
            if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
            {
                self->DetectTls();
                return;
            }
            if (got <= 0)
            {
                self->Close();
                return;
            }
            if (first != c_tlsHandshakeRecord)
            {
                self->DoRead();
                return;
            }
            self->m_stream.StartTls(self->m_context.tls->Current());
            self->m_stream.AsyncHandshake(
                [self](boost::system::error_code handshake)
                {
                    if (handshake || self->m_closed)
                    {
                        self->Close();
                        return;
                    }
                    // A certificate of the configured CA writes as a trusted address does.
                    self->m_peerTrusted =
                        self->m_peerTrusted || HasVerifiedClientCertificate(self->m_stream.Tls());
                    self->DoRead();
                });
        });
}

void HttpSession::Touch()
{
    m_lastActivity = CoarseNow();
}

void HttpSession::DoIdleCheck()
{
    // One timer per connection, re-armed from the last activity, instead of one per operation:
    // arming a timer for every read and write costs more than the request itself.
    m_timer.expires_at(m_lastActivity + m_idleLimit);
    m_timer.async_wait(
        [self = shared_from_this()](boost::system::error_code ec)
        {
            if (ec || self->m_closed)
            {
                return;
            }
            if (std::chrono::steady_clock::now() - self->m_lastActivity >= self->m_idleLimit)
            {
                self->Close();
                return;
            }
            self->DoIdleCheck();
        });
}

void HttpSession::DoRead()
{
    Touch();
    m_parser.emplace();
    m_parser->eager(true);
    m_parser->header_limit(static_cast<std::uint32_t>(m_context.options.maxHeaderBytes));
    m_parser->body_limit(m_context.options.maxBodyBytes);
    ParseBuffered();
}

void HttpSession::ParseBuffered()
{
    // A pipelined request may already be here; only a request not yet whole reads the socket.
    while (!m_parser->is_done())
    {
        if (m_buffer.size() == 0)
        {
            ReadMore();
            return;
        }
        boost::beast::error_code ec;
        const std::size_t used = m_parser->put(m_buffer.data(), ec);
        m_buffer.consume(used);
        if (ec == http::error::need_more || (!ec && used == 0))
        {
            ReadMore();
            return;
        }
        if (ec)
        {
            OnRead(ec);
            return;
        }
    }
    OnRead({});
}

void HttpSession::ReadMore()
{
    const std::size_t size = boost::beast::read_size(m_buffer, 65536);
    if (size == 0)
    {
        OnRead(http::error::buffer_overflow);
        return;
    }
    m_stream.AsyncReadSome(
        m_buffer.prepare(size),
        [self = shared_from_this()](boost::beast::error_code ec, std::size_t bytes)
        { self->OnReadSome(ec, bytes); });
}

void HttpSession::OnReadSome(boost::beast::error_code ec, std::size_t bytes)
{
    m_buffer.commit(bytes);
    if (ec == boost::asio::error::eof)
    {
        // Between requests the peer merely closed; within one the request is cut short.
        if (!m_parser->got_some())
        {
            OnRead(http::error::end_of_stream);
            return;
        }
        boost::beast::error_code end;
        m_parser->put_eof(end);
        OnRead(end);
        return;
    }
    if (ec)
    {
        OnRead(ec);
        return;
    }
    ParseBuffered();
}

void HttpSession::OnRead(boost::beast::error_code ec)
{
    if (m_closed)
    {
        return;
    }
    if (ec == http::error::header_limit)
    {
        SendError(431, "request header too large");
        return;
    }
    if (ec == http::error::body_limit)
    {
        SendError(413, "request body too large");
        return;
    }
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
    {
        SendError(400, "malformed request: " + ec.message());
        return;
    }
    if (ec)
    {
        // The peer closed, went quiet past the idle timeout, or the server is stopping.
        Close();
        return;
    }
    Request request = m_parser->release();
    m_idleLimit = std::chrono::seconds(m_context.options.idleTimeoutSeconds);
    m_version = request.version();
    m_keepAlive = request.keep_alive();
    m_headOnly = request.method() == http::verb::head;
    if (!MakeRouteRequest(request))
    {
        Respond(JsonError(400, "bad escape in the request target"));
        return;
    }
    if (m_routed.secretsRefused &&
        (!request[http::field::authorization].empty() || !m_routed.authToken.empty()))
    {
        // It crossed the network in clear already; refusing it tells the client to stop.
        Respond(JsonError(403, "credentials are refused over plain HTTP from this address; use "
                               "https:// on the same port"));
        return;
    }
    Dispatch dispatch = m_context.router.Plan(std::move(m_routed));
    m_route = dispatch.route;
    switch (dispatch.kind)
    {
    case Dispatch::Kind_e::eAnswer:
        Respond(std::move(dispatch.answer));
        return;
    case Dispatch::Kind_e::eBlocking:
        RunBlocking(dispatch.serialKey, std::move(dispatch.job));
        return;
    case Dispatch::Kind_e::eEventStream:
        StartEventStream(dispatch.streamPrefix, std::move(dispatch.streamFormat));
        return;
    }
}

bool HttpSession::MakeRouteRequest(Request& request)
{
    RouteRequest& routed = m_routed;
    routed.query.clear();
    if (!ParseTarget(View(request.target()), routed.path, routed.query))
    {
        return false;
    }
    routed.method.assign(m_headOnly ? std::string_view("GET") : View(request.method_string()));
    routed.body = std::move(request.body());
    routed.contentType.assign(View(request[http::field::content_type]));
    routed.origin.assign(View(request[http::field::origin]));
    routed.host.assign(View(request[http::field::host]));
    routed.acceptEncoding.assign(View(request[http::field::accept_encoding]));
    routed.peer = m_peer;
    routed.authToken.assign(View(request["X-Auth-Token"]));
    routed.access = &m_context.access;
    routed.secretsRefused = m_context.tls && !m_stream.IsTls() && !m_peerTrusted;
    routed.writeRecords = &m_context.writeRecords;
    routed.writesRefused = m_context.refuseWrites.load(std::memory_order_relaxed);
    // A browser's page (it sends an Origin) writes as its trusted address only when it reached
    // the server by a name the server knows: any other may be a site rebound to this address.
    const bool trustedPage = routed.origin.empty() || m_context.access.IsKnownHost(routed.host);
    routed.trusted = (m_peerTrusted && trustedPage) ||
                     m_context.access.HasValidToken(View(request[http::field::authorization]));
    return true;
}

void HttpSession::RunBlocking(const std::string& key, std::function<RouteResponse()> job)
{
    const bool queued = m_context.pool->Submit(
        key,
        [self = shared_from_this(), job = std::move(job)]() mutable
        {
            RouteResponse response = job();
            // The session goes with the answer, so it ends on its own thread.
            IoOutbox& outbox = self->m_outbox;
            outbox.Push([self = std::move(self), response = std::move(response)]() mutable
                        { self->Respond(std::move(response)); });
        },
        true);
    if (!queued)
    {
        Respond(Unavailable("too many requests wait for this board; try again shortly", 1));
        return;
    }
    // The pool is woken once the requests that arrived together are all queued: under load one
    // wake-up serves a whole batch.
    static thread_local bool wakePosted = false;
    if (!wakePosted)
    {
        wakePosted = true;
        boost::asio::post(m_stream.Tcp().get_executor(),
                          [pool = m_context.pool.get()]
                          {
                              wakePosted = false;
                              pool->WakeOwed();
                          });
    }
}

void HttpSession::StartEventStream(const std::string& prefix, EventFormatter format)
{
    if (m_headOnly)
    {
        RouteResponse response;
        response.contentType = "text/event-stream";
        Respond(response);
        return;
    }
    if (!m_slot->TakeStream())
    {
        Respond(Unavailable("too many event streams from this address; try again later", 5));
        return;
    }
    CountRequest(m_route, 200);
    m_closed = true; // the socket is the stream's now
    boost::system::error_code ignored;
    m_timer.cancel(ignored);
    EventSession::Start(std::move(m_stream), m_context, std::move(m_slot), prefix,
                        std::move(format));
}

void HttpSession::Respond(RouteResponse response)
{
    CountRequest(m_route, response.status);
    m_route = nullptr;
    if (m_closed)
    {
        return; // closed by the idle timer while a board call ran
    }
    // The head alone is serialised; the body goes out as it is, so a large one (a scrape of a
    // big rack) is not copied.
    BodyFraming_e framing = BodyFraming_e::eLength;
    if (response.stream)
    {
        // An HTTP/1.0 client knows no chunks: the close ends its body.
        framing = m_version == 10 ? BodyFraming_e::eClose : BodyFraming_e::eChunked;
        m_keepAlive = m_keepAlive && framing == BodyFraming_e::eChunked;
    }
    SerializeResponseHead(response, m_version, m_keepAlive, m_out, framing);
    m_tail.clear();
    m_sharedBody.reset();
    if (m_headOnly)
    {
        m_body.clear();
    }
    else if (response.sharedBody)
    {
        m_sharedBody = std::move(response.sharedBody);
        m_body.clear();
    }
    else
    {
        m_body = std::move(response.body);
    }
    if (response.stream && !m_headOnly)
    {
        m_pieces = std::move(response.stream);
        m_piecesKey = std::move(response.streamKey);
        m_lastPiece = false;
        m_chunked = framing == BodyFraming_e::eChunked;
        if (m_chunked)
        {
            FrameChunk(m_body, m_out, m_tail);
        }
    }
    Send();
}

void HttpSession::Send()
{
    Touch();
    std::size_t sent = 0;
    if (SendAtOnce(sent))
    {
        // The next read starts once the other connections' ready work is done: by then the
        // client has mostly sent its next request, which a read at once would find missing
        // (a wasted receive per request). A pipelined request waits its turn likewise, so a
        // client that sends many keeps nobody else waiting.
        boost::asio::post(m_stream.Tcp().get_executor(),
                          [self = shared_from_this()] { self->OnWrite({}); });
        return;
    }
    const std::string_view body = m_sharedBody ? std::string_view(*m_sharedBody) : m_body;
    std::size_t skip = sent;
    std::array<boost::asio::const_buffer, 3> rest{boost::asio::buffer(m_out),
                                                  boost::asio::buffer(body.data(), body.size()),
                                                  boost::asio::buffer(m_tail)};
    for (boost::asio::const_buffer& part : rest)
    {
        const std::size_t taken = std::min(skip, part.size());
        part += taken;
        skip -= taken;
    }
    m_stream.AsyncWrite(rest, [self = shared_from_this()](boost::system::error_code ec, std::size_t)
                        { self->OnWrite(ec); });
}

void HttpSession::RequestPiece()
{
    // The piece is made into the last one's buffer, which keeps its room.
    m_body.clear();
    const bool queued = m_context.pool->Submit(
        m_piecesKey,
        [self = shared_from_this(), pieces = m_pieces, piece = std::move(m_body)]() mutable
        {
            const bool more = pieces->Next(piece);
            IoOutbox& outbox = self->m_outbox;
            outbox.Push([self = std::move(self), piece = std::move(piece), more]() mutable
                        { self->SendPiece(std::move(piece), more); });
        });
    if (queued)
    {
        return;
    }
    // Half an answer cannot turn into a 503: the piece waits until the pool has room.
    if (!m_pieceRetry)
    {
        m_pieceRetry.emplace(m_stream.Tcp().get_executor());
    }
    m_pieceRetry->expires_after(std::chrono::milliseconds(10));
    m_pieceRetry->async_wait(
        [self = shared_from_this()](boost::system::error_code ec)
        {
            if (!ec && !self->m_closed)
            {
                self->RequestPiece();
            }
        });
}

void HttpSession::SendPiece(std::string piece, bool more)
{
    if (m_closed)
    {
        return;
    }
    m_body = std::move(piece);
    m_lastPiece = !more;
    m_out.clear();
    m_tail.clear();
    if (m_chunked)
    {
        FrameChunk(m_body, m_out, m_tail);
        if (m_lastPiece)
        {
            m_tail += "0\r\n\r\n";
        }
    }
    Send();
}

bool HttpSession::SendAtOnce(std::size_t& sent)
{
    if (m_stream.IsTls())
    {
        sent = 0; // the record layer writes it
        return false;
    }
    // Mostly the socket takes the whole answer in one send, without an asynchronous write's
    // operation and its completion.
    const std::string_view body = m_sharedBody ? std::string_view(*m_sharedBody) : m_body;
    std::array<iovec, 3> parts{};
    std::size_t count = 0;
    for (const std::string_view part : {std::string_view(m_out), body, std::string_view(m_tail)})
    {
        if (!part.empty())
        {
            parts[count++] = iovec{const_cast<char*>(part.data()), part.size()};
        }
    }
    msghdr message{};
    message.msg_iov = parts.data();
    message.msg_iovlen = count;
    const ssize_t written =
        ::sendmsg(m_stream.Tcp().native_handle(), &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    // On an error the asynchronous write meets it again and closes.
    sent = written > 0 ? static_cast<std::size_t>(written) : 0;
    return sent == m_out.size() + body.size() + m_tail.size();
}

void HttpSession::OnWrite(boost::beast::error_code ec)
{
    if (ec)
    {
        Close();
        return;
    }
    if (m_pieces)
    {
        if (!m_lastPiece)
        {
            RequestPiece();
            return;
        }
        m_pieces.reset();
    }
    m_sharedBody.reset();
    if (!m_keepAlive)
    {
        Close();
        return;
    }
    DoRead();
}

void HttpSession::SendError(int status, const std::string& text)
{
    m_version = 11;
    m_keepAlive = false;
    m_headOnly = false;
    Respond(JsonError(status, text));
}

void HttpSession::Close()
{
    if (m_closed)
    {
        return;
    }
    m_closed = true;
    boost::system::error_code ignored;
    m_timer.cancel(ignored);
    m_stream.Tcp().shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    m_stream.Tcp().close(ignored);
}

} // namespace server
