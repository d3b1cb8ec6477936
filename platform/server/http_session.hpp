// One HTTP/1.1 connection: reads requests, answers them, keeps the connection alive.
#pragma once

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <memory>
#include <optional>

#include "platform/server/server_context.hpp"

namespace server
{

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Answers REQUEST from PEER (everything but the event stream); runs on a request thread.
Response HandleRequest(ServerContext& context, const Request& request,
                       const boost::asio::ip::address& peer);

class HttpSession : public std::enable_shared_from_this<HttpSession>
{
public:
    HttpSession(boost::asio::ip::tcp::socket socket, ServerContext& context);
    ~HttpSession();
    void Run() { DoRead(); }

private:
    void DoRead();
    void OnRead(boost::beast::error_code ec, std::size_t bytes);
    void DoWrite();
    void OnWrite(boost::beast::error_code ec, std::size_t bytes);
    // Answers a request that could not be read, then closes.
    void SendError(boost::beast::http::status status, const std::string& text);
    void Close();

    boost::beast::tcp_stream m_stream;
    boost::beast::flat_buffer m_buffer;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> m_parser;
    Response m_response;
    ServerContext& m_context;
    boost::asio::ip::address m_peer;
};

} // namespace server
