// The HTTP transport of talvor-reg: a small client whose network waits all have a deadline.
#include "tools/http_transport.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <string_view>

namespace tools
{
namespace
{

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

// One HTTP answer reduced to what the callers judge: the numeric status and the whole body, not
// yet parsed.
struct Reply
{
    unsigned status = 0;
    std::string body;
};

// Percent-encodes a node path for the request target. Slashes stay as they are, so the path keeps
// its segments; a space (0x20) becomes %20, its high and low four bits each picking a digit from
// c_hex.
std::string EncodePath(const std::string& path)
{
    static const char c_hex[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned char because std::isalnum needs a non-negative value and
    // c_hex must not be indexed with a negative one.
    for (unsigned char c : path)
    {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
        {
            out += static_cast<char>(c);
        }
        else
        {
            out += '%';
            out += c_hex[c >> 4];
            out += c_hex[c & 0xf];
        }
    }
    return out;
}

// Picks the best message an error answer offers: the string "error" of a JSON object, else the raw
// body, else the standard reason phrase of the status.
std::string ErrorText(const Reply& reply)
{
    // With exceptions turned off, a body that is not JSON gives a discarded value, which is not an
    // object and so falls through to the plain text below.
    const json body = json::parse(reply.body, nullptr, false);
    if (body.is_object() && body.contains("error") && body["error"].is_string())
    {
        return body["error"].get<std::string>();
    }
    return reply.body.empty()
               ? http::obsolete_reason(static_cast<http::status>(reply.status)).to_string()
               : reply.body;
}

// The lines of an event stream as they come in pieces: each data line goes to ON_EVENT.
class EventStreamReader
{
public:
    explicit EventStreamReader(const std::function<bool(const std::string&)>& onEvent)
        : m_onEvent(onEvent)
    {
    }

    // Takes the next piece; false once ON_EVENT asked to stop. Throws when the daemon said that
    // notifications were lost.
    bool Take(std::string_view piece)
    {
        // A piece may end in the middle of a line, so the unfinished rest waits here for the next
        // call: "data: a" followed by "bc\n" yields the single line "data: abc".
        m_pending.append(piece);
        std::size_t end = 0;
        while ((end = m_pending.find('\n')) != std::string::npos)
        {
            std::string line = m_pending.substr(0, end);
            m_pending.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r')
            {
                line.pop_back();
            }
            if (!TakeLine(line))
            {
                return false;
            }
        }
        return true;
    }

private:
    // Handles one complete line without its line end. Lines with other prefixes, such as comments
    // that start with a colon, are skipped and reading goes on.
    bool TakeLine(const std::string& line)
    {
        if (line.rfind("event: ", 0) == 0)
        {
            m_event = line.substr(7);
        }
        else if (line.rfind("data: ", 0) == 0)
        {
            // The event name has to come before its data line for this test to work; the exception
            // is thrown at the data line, not at the name.
            if (m_event == "overflow")
            {
                throw std::runtime_error("the daemon closed the stream: notifications were lost "
                                         "(this client read too slowly)");
            }
            return m_onEvent(line.substr(6));
        }
        else if (line.empty())
        {
            // A blank line ends an event, so its name must not carry over to the next one.
            m_event.clear();
        }
        return true;
    }

    // Held by reference: the function given to the constructor must outlive the reader.
    const std::function<bool(const std::string&)>& m_onEvent;
    std::string m_pending;
    std::string m_event; // the "event:" of the event being read, "" for a plain one
};

// A blocking client built on asynchronous operations, since those can be given a deadline. Each
// step starts one operation whose handler stores its result in a local error code, then calls Run,
// which returns when the operation has ended or its time is up. Socket and buffer are shared by
// all requests, so only one request or stream can be in progress at a time.
class Client
{
public:
    Client(std::string host, unsigned short port, std::chrono::seconds timeout, std::string token)
        : m_host(std::move(host)), m_port(port), m_timeout(timeout), m_token(std::move(token)),
          m_socket(m_ioc)
    {
    }

    // Does one request on a new connection. The timeout applies to each of the four steps
    // (resolve, connect, write, read), so with 5 seconds a call can take close to 20. An HTTP
    // error status is returned, not thrown; only a failed exchange throws.
    Reply Send(http::verb method, const std::string& target, const std::string& body = "")
    {
        Connect();
        Write(MakeRequest(method, target, body));
        http::response<http::string_body> response;
        // The value would_block means "handler not run yet"; Run relies on it to tell a late
        // operation from a finished one.
        boost::system::error_code ec = asio::error::would_block;
        http::async_read(m_socket, m_buffer, response,
                         [&](boost::system::error_code e, std::size_t) { ec = e; });
        Run(ec, m_timeout);
        if (ec)
        {
            throw std::runtime_error("no answer from " + Where() + ": " + ec.message());
        }
        return Reply{response.result_int(), std::move(response.body())};
    }

    // Opens the event stream below PATH and calls ON_EVENT with each data line; ON_EVENT returns
    // false to stop. Returns normally when stopped, throws when the stream ends or fails.
    void Watch(const std::string& path, const std::function<bool(const std::string&)>& onEvent)
    {
        Connect();
        Write(MakeRequest(http::verb::get, "/api/v1/events?path=" + EncodePath(path), ""));
        OpenStream(path);
        EventStreamReader reader(onEvent);
        // Reading the header may have pulled in the first events as well. They are handed over
        // before the socket is read directly, or they would be lost.
        const std::string early = boost::beast::buffers_to_string(m_buffer.data());
        m_buffer.consume(m_buffer.size());
        if (!reader.Take(early))
        {
            return;
        }
        for (;;)
        {
            char chunk[4096];
            std::size_t got = 0;
            // Set again on each round, or Run would take the previous read's result for this
            // one's. The wait is the larger of the timeout and 60 seconds: 5 gives 60, 90 gives
            // 90.
            boost::system::error_code ec = asio::error::would_block;
            m_socket.async_read_some(asio::buffer(chunk),
                                     [&](boost::system::error_code e, std::size_t n)
                                     {
                                         ec = e;
                                         got = n;
                                     });
            // The daemon sends a keep-alive comment every 15 s: silence past a minute is a loss.
            Run(ec, std::max(m_timeout, std::chrono::seconds(60)));
            // An orderly close by the daemon arrives here too, as end of file, so it is reported
            // like a broken connection.
            if (ec)
            {
                throw std::runtime_error("event stream from " + Where() +
                                         " ended: " + ec.message());
            }
            if (!reader.Take(std::string_view(chunk, got)))
            {
                return;
            }
        }
    }

private:
    std::string Where() const { return m_host + ":" + std::to_string(m_port); }

    // The stream's header; an answer other than 200 is thrown with its message.
    void OpenStream(const std::string& path)
    {
        // Only the header is parsed, because the body of a good answer is the endless stream
        // itself. For an error answer the parser can still be turned into one with a string body,
        // as no body has been read yet.
        http::response_parser<http::empty_body> header;
        boost::system::error_code ec = asio::error::would_block;
        http::async_read_header(m_socket, m_buffer, header,
                                [&](boost::system::error_code e, std::size_t) { ec = e; });
        Run(ec, m_timeout);
        if (ec)
        {
            throw std::runtime_error("no answer from " + Where() + ": " + ec.message());
        }
        if (header.get().result_int() == 200)
        {
            return;
        }
        // The body of an error answer is short; read it for its message.
        http::response_parser<http::string_body> rest(std::move(header));
        ec = asio::error::would_block;
        http::async_read(m_socket, m_buffer, rest,
                         [&](boost::system::error_code e, std::size_t) { ec = e; });
        Run(ec, m_timeout);
        throw std::runtime_error(path + ": " +
                                 ErrorText(Reply{rest.get().result_int(), rest.get().body()}));
    }

    http::request<http::string_body> MakeRequest(http::verb method, const std::string& target,
                                                 const std::string& body)
    {
        // The 11 stands for HTTP/1.1.
        http::request<http::string_body> request{method, target, 11};
        request.set(http::field::host, m_host);
        request.set(http::field::user_agent, "talvor-reg");
        if (!m_token.empty())
        {
            request.set(http::field::authorization, "Bearer " + m_token);
        }
        if (!body.empty())
        {
            request.set(http::field::content_type, "application/json");
            request.body() = body;
        }
        // Must follow the setting of the body, since it derives the Content-Length from it.
        request.prepare_payload();
        return request;
    }

    // Resolves the host and tries its addresses in turn until one accepts. The connect operation
    // closes the socket before an attempt, so the same member serves one request after another.
    void Connect()
    {
        tcp::resolver resolver(m_ioc);
        boost::system::error_code ec = asio::error::would_block;
        tcp::resolver::results_type endpoints;
        resolver.async_resolve(m_host, std::to_string(m_port),
                               [&](boost::system::error_code e, tcp::resolver::results_type r)
                               {
                                   ec = e;
                                   endpoints = std::move(r);
                               });
        // The resolver is passed along because cancelling the socket would not stop a pending
        // lookup.
        Run(ec, m_timeout, &resolver);
        if (ec)
        {
            throw std::runtime_error("cannot resolve " + m_host + ": " + ec.message());
        }
        ec = asio::error::would_block;
        asio::async_connect(m_socket, endpoints,
                            [&](boost::system::error_code e, const tcp::endpoint&) { ec = e; });
        Run(ec, m_timeout);
        if (ec)
        {
            throw std::runtime_error("cannot connect to " + Where() + ": " + ec.message() +
                                     " (is talvor-platformd running?)");
        }
    }

    void Write(const http::request<http::string_body>& request)
    {
        boost::system::error_code ec = asio::error::would_block;
        // The request is not copied by the write, so it has to live until Run returns; the
        // callers' temporary does.
        http::async_write(m_socket, request,
                          [&](boost::system::error_code e, std::size_t) { ec = e; });
        Run(ec, m_timeout);
        if (ec)
        {
            throw std::runtime_error("cannot send to " + Where() + ": " + ec.message());
        }
    }

    // Runs the pending operation for at most LIMIT; a late one ends as timed_out.
    void Run(boost::system::error_code& ec, std::chrono::seconds limit,
             tcp::resolver* resolver = nullptr)
    {
        // An io_context that ran out of work stays stopped, and would run nothing more without
        // this.
        m_ioc.restart();
        m_ioc.run_for(limit);
        if (ec == asio::error::would_block)
        {
            if (resolver != nullptr)
            {
                resolver->cancel();
            }
            // The handlers refer to locals of the calling method. After the cancel they get up to
            // a second to run while those locals still exist; the error is set afterwards,
            // replacing the "aborted" they store.
            boost::system::error_code ignored;
            m_socket.cancel(ignored);
            m_ioc.restart();
            m_ioc.run_for(std::chrono::seconds(1));
            ec = asio::error::timed_out;
        }
    }

    std::string m_host;
    unsigned short m_port;
    std::chrono::seconds m_timeout;
    std::string m_token;
    // Declared before the socket, which is constructed from it.
    asio::io_context m_ioc;
    tcp::socket m_socket;
    boost::beast::flat_buffer m_buffer;
};

// The HTTP API behind the transport interface.
class HttpTransport : public RegistryTransport
{
public:
    HttpTransport(const std::string& host, unsigned short port, std::chrono::seconds timeout,
                  const std::string& token)
        : m_client(host, port, timeout, token)
    {
    }

    // Depth 0 is left out of the request. The body is parsed before the status is judged, since a
    // failed read can still bring a node: a 502 with a "path" is returned, a 404 is thrown as
    // RefusedError.
    json GetNode(const std::string& path, int depth) override
    {
        std::string target = "/api/v1/nodes/" + EncodePath(path);
        if (depth != 0)
        {
            target += "?depth=" + std::to_string(depth);
        }
        const Reply reply = m_client.Send(http::verb::get, target);
        json node = json::parse(reply.body, nullptr, false);
        // A node whose read failed comes with 502 or 503 and its "error": the caller tells it.
        const bool failedRead = (reply.status == 502 || reply.status == 503) && node.is_object() &&
                                node.contains("path");
        if (reply.status != 200 && !failedRead)
        {
            throw RefusedError(reply.status, ErrorText(reply));
        }
        // Reached with status 200 when the body is not JSON, or is JSON of another kind, such as
        // an array.
        if (node.is_discarded() || !node.is_object())
        {
            throw std::runtime_error("the daemon's answer is not a node");
        }
        return node;
    }

    void Set(const std::string& path, const json& value) override
    {
        // The braces make an object with one member: 3000 is sent as {"value":3000}.
        const json body = {{"value", value}};
        const Reply reply =
            m_client.Send(http::verb::put, "/api/v1/nodes/" + EncodePath(path), body.dump());
        if (reply.status != 204 && reply.status != 200)
        {
            // The status is added to the text here, as in "read only (403)".
            throw RefusedError(reply.status,
                               ErrorText(reply) + " (" + std::to_string(reply.status) + ")");
        }
    }

    std::string Dump(const std::string& path) override
    {
        const Reply reply = m_client.Send(http::verb::get, "/api/v1/dump?path=" + EncodePath(path));
        if (reply.status != 200)
        {
            throw RefusedError(reply.status, ErrorText(reply));
        }
        return reply.body;
    }

    // Blocks until ON_EVENT returns false or an exception ends it. ON_EVENT must not call this
    // transport again, as a new request would take over the stream's socket.
    void Watch(const std::string& path,
               const std::function<bool(const std::string&)>& onEvent) override
    {
        m_client.Watch(path, onEvent);
    }

private:
    Client m_client;
};

} // namespace

// Nothing is connected here; an unknown host or a stopped daemon shows at the first request.
std::unique_ptr<RegistryTransport> MakeHttpTransport(const std::string& host, unsigned short port,
                                                     std::chrono::seconds timeout,
                                                     const std::string& token)
{
    return std::make_unique<HttpTransport>(host, port, timeout, token);
}

} // namespace tools
