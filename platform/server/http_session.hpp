// One HTTP/1.1 connection: reads requests, answers them, keeps the connection alive.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "platform/server/server_context.hpp"

namespace server
{

using Request = boost::beast::http::request<boost::beast::http::string_body>;

// An answer, written by hand rather than by the generic serializer (the GET path is hot).
struct Response
{
    boost::beast::http::status status = boost::beast::http::status::ok;
    unsigned version = 11;
    bool keepAlive = true;
    std::string contentType; // none when empty
    std::string body;
    std::string extraHeaders; // whole "Name: value\r\n" lines
};

// The status line, the headers (Content-Length but for a 204) and the body.
void SerializeResponse(const Response& response, std::string& out);

// Answers REQUEST from PEER (everything but the event stream); runs on a request thread.
Response HandleRequest(ServerContext& context, const Request& request,
                       const boost::asio::ip::address& peer);

class HttpSession : public std::enable_shared_from_this<HttpSession>
{
public:
    // Runs on the context's one thread: the plain executor avoids the type-erased one's cost.
    using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                                    boost::asio::io_context::executor_type>;

    HttpSession(Socket socket, ServerContext& context);
    ~HttpSession();
    void Run();

private:
    using Timer =
        boost::asio::basic_waitable_timer<std::chrono::steady_clock,
                                          boost::asio::wait_traits<std::chrono::steady_clock>,
                                          boost::asio::io_context::executor_type>;

    void DoRead();
    void OnRead(boost::beast::error_code ec, std::size_t bytes);
    void Respond(const Response& response);
    void OnWrite(boost::beast::error_code ec, std::size_t bytes);
    // Answers a request that could not be read, then closes.
    void SendError(boost::beast::http::status status, const std::string& text);
    void Touch();
    void DoIdleCheck();
    void Close();

    Socket m_socket;
    Timer m_timer;
    boost::beast::flat_buffer m_buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
    std::string m_out;
    bool m_keepAlive = true;
    bool m_closed = false;
    std::chrono::steady_clock::time_point m_lastActivity;
    ServerContext& m_context;
    boost::asio::ip::address m_peer;
};

} // namespace server
