// Accepts connections on one bound acceptor and hands each to an HTTP session.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "platform/server/http_session.hpp"
#include "platform/server/server_context.hpp"

namespace server
{

// Lives on one io_context; all its work runs on that context's single thread.
class Listener : public std::enable_shared_from_this<Listener>
{
public:
    Listener(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor acceptor,
             ServerContext& context);
    void Run() { DoAccept(); }

private:
    void DoAccept();
    void OnAccept(boost::system::error_code ec, HttpSession::Socket socket);

    boost::asio::io_context& m_ioc;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_backoff; // out of descriptors: wait before accepting again
    ServerContext& m_context;
};

} // namespace server
