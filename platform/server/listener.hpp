// Accepts connections on one I/O thread for that thread, and admits them by address.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "platform/server/accept_balance.hpp"
#include "platform/server/http_session.hpp"
#include "platform/server/server_context.hpp"

namespace server
{

// Lives on one io_context and accepts for it: its acceptor is that thread's own descriptor of
// a listening socket every thread accepts on, and every connection it takes is served on its
// thread. A thread busier than another leaves the next connections to it (AcceptBalance).
class Listener : public std::enable_shared_from_this<Listener>
{
public:
    Listener(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor acceptor,
             ServerContext& context, AcceptBalance& balance, std::size_t thread);
    void Run() { DoAccept(); }

private:
    void DoAccept();
    void OnAccept(boost::system::error_code ec, HttpSession::Socket socket);
    // Accepts again now, or once this thread is among the least loaded.
    void AcceptWhenDue();

    boost::asio::io_context& m_ioc;
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_backoff; // out of descriptors: wait before accepting again
    ServerContext& m_context;
    AcceptBalance& m_balance;
    std::size_t m_thread;
    boost::asio::ip::tcp::endpoint m_peer; // of the connection being accepted
};

} // namespace server
