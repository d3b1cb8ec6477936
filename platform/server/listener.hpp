// Accepts connections on one bound acceptor and deals them out to the serving io_contexts.
#pragma once

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <vector>

#include "platform/server/http_session.hpp"
#include "platform/server/server_context.hpp"

namespace server
{

// The serving io_contexts, handed out in turn: every thread gets an equal share of the
// connections whatever their addresses (a kernel hash over per-thread acceptors does not).
// Next is safe from any thread; the contexts outlive the ring.
class ContextRing
{
public:
    explicit ContextRing(std::vector<boost::asio::io_context*> contexts);
    boost::asio::io_context& Next();

private:
    std::vector<boost::asio::io_context*> m_contexts;
    std::atomic<std::size_t> m_next{0};
};

// Lives on one io_context; all its work runs on that context's single thread. An accepted
// socket belongs to the context RING named for it, and its session runs there: the listener's
// context must therefore be destroyed before the others.
class Listener : public std::enable_shared_from_this<Listener>
{
public:
    Listener(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor acceptor,
             ServerContext& context, ContextRing& ring);
    void Run() { DoAccept(); }

private:
    void DoAccept();
    void OnAccept(boost::system::error_code ec, HttpSession::Socket socket);

    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_backoff; // out of descriptors: wait before accepting again
    ServerContext& m_context;
    ContextRing& m_ring;
};

} // namespace server
