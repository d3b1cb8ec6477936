// A test HTTP client whose every step is bounded in time.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <string>

namespace testhttp
{

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;
using Response = http::response<http::string_body>;

// Each step starts one asynchronous operation and lets Run drive it to its end or its time limit,
// so calls block but cannot hang. One operation is under way at a time.
class Client
{
public:
    // Connects to 127.0.0.1:PORT, from LOCAL when given (e.g. "127.0.0.2").
    explicit Client(unsigned short port, const std::string& local = "") : m_socket(m_ioc)
    {
        // bind needs an open socket, so it is opened here and not left to async_connect.
        m_socket.open(tcp::v4());
        if (!local.empty())
        {
            // Port 0 lets the system pick a free local port.
            m_socket.bind(tcp::endpoint(boost::asio::ip::make_address(local), 0));
        }
        // would_block marks an operation as unfinished: the handler overwrites it, and Run takes a
        // value still unchanged as a time-out.
        boost::system::error_code ec = boost::asio::error::would_block;
        m_socket.async_connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port),
                               [&](boost::system::error_code e) { ec = e; });
        Run(ec);
        if (ec)
        {
            throw std::runtime_error("connect: " + ec.message());
        }
    }

    // Sends raw bytes; false on error.
    bool SendRaw(const std::string& bytes)
    {
        boost::system::error_code ec = boost::asio::error::would_block;
        // The buffer only refers to the bytes. That holds because Run returns only after the
        // handler has run.
        boost::asio::async_write(m_socket, boost::asio::buffer(bytes),
                                 [&](boost::system::error_code e, std::size_t) { ec = e; });
        Run(ec);
        return !ec;
    }

    // Reads one response; empty when the server closed or the time ran out.
    std::optional<Response> Read()
    {
        Response response;
        boost::system::error_code ec = boost::asio::error::would_block;
        // Bytes received beyond this response stay in m_buffer, and the next Read starts with
        // them.
        http::async_read(m_socket, m_buffer, response,
                         [&](boost::system::error_code e, std::size_t) { ec = e; });
        Run(ec);
        if (ec)
        {
            return std::nullopt;
        }
        return response;
    }

    // Writes one request and reads its response; empty if either step fails or times out.
    std::optional<Response> Send(http::verb method, const std::string& target,
                                 const std::string& body = "",
                                 const std::string& contentType = "application/json",
                                 const std::string& authorization = "")
    {
        // 11 means HTTP/1.1, where the connection stays open by default and can carry further
        // requests.
        http::request<http::string_body> request{method, target, 11};
        request.set(http::field::host, "127.0.0.1");
        if (!body.empty())
        {
            request.set(http::field::content_type, contentType);
            request.body() = body;
        }
        if (!authorization.empty())
        {
            request.set(http::field::authorization, authorization);
        }
        // Must follow the body, since it derives Content-Length from it.
        request.prepare_payload();
        boost::system::error_code ec = boost::asio::error::would_block;
        http::async_write(m_socket, request,
                          [&](boost::system::error_code e, std::size_t) { ec = e; });
        Run(ec);
        if (ec)
        {
            return std::nullopt;
        }
        return Read();
    }

    std::optional<Response> Get(const std::string& target) { return Send(http::verb::get, target); }

    // Reads until TEXT has arrived (raw stream data); false on close or time-out.
    bool ReadUntil(const std::string& text, std::string& received,
                   std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        // One deadline for all reads together, so data trickling in cannot stretch the limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Searches everything collected, so a text split over two chunks is found, and one already
        // in RECEIVED returns true without reading.
        while (received.find(text) == std::string::npos)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                return false;
            }
            char chunk[4096];
            std::size_t got = 0;
            boost::system::error_code ec = boost::asio::error::would_block;
            m_socket.async_read_some(boost::asio::buffer(chunk),
                                     [&](boost::system::error_code e, std::size_t n)
                                     {
                                         ec = e;
                                         got = n;
                                     });
            Run(ec, std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
            // Appended before the error is looked at: a read that finishes just as Run cancels it
            // still delivers its bytes. On a plain failure got is 0.
            received.append(chunk, got);
            if (ec)
            {
                return received.find(text) != std::string::npos;
            }
        }
        return true;
    }

    // True when the server closed the connection within LIMIT.
    bool ClosedWithin(std::chrono::milliseconds limit)
    {
        std::string ignored;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        // Data that still arrives is dropped and the wait goes on; only an error ends it early.
        while (std::chrono::steady_clock::now() < deadline)
        {
            char chunk[256];
            boost::system::error_code ec = boost::asio::error::would_block;
            m_socket.async_read_some(boost::asio::buffer(chunk),
                                     [&](boost::system::error_code e, std::size_t) { ec = e; });
            Run(ec, std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now()));
            // Run's own time-out means the connection was still open.
            if (ec == boost::asio::error::timed_out)
            {
                return false;
            }
            // Any other error, such as end of file or a reset, counts as closed.
            if (ec)
            {
                return true;
            }
        }
        return false;
    }

private:
    // Returns with EC set to the operation's result, or to timed_out. The handler has run by then,
    // which callers need because it writes to their local variables.
    void Run(boost::system::error_code& ec,
             std::chrono::milliseconds limit = std::chrono::seconds(5))
    {
        // A context that ran out of work stays stopped until restarted, and run_for would return
        // at once.
        m_ioc.restart();
        // Returns as soon as the handler has run; the limit is only the longest wait. A remaining
        // time of zero or less becomes 1 ms.
        m_ioc.run_for(std::max(limit, std::chrono::milliseconds(1)));
        if (ec == boost::asio::error::would_block)
        {
            // Cancelling and running again makes the pending handler finish now, while the
            // variables it refers to still exist.
            m_socket.cancel();
            m_ioc.restart();
            m_ioc.run();
            // Set last, because the cancelled handler has just written its own code to EC.
            ec = boost::asio::error::timed_out;
        }
    }

    // Declared before the socket, which is built on it and must be destroyed first.
    boost::asio::io_context m_ioc;
    tcp::socket m_socket;
    boost::beast::flat_buffer m_buffer;
};

} // namespace testhttp
