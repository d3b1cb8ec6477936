// The accept loop and the round-robin hand-off of accepted connections.
#include "platform/server/listener.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <stdexcept>

#include "platform/server/http_session.hpp"

namespace server
{

ContextRing::ContextRing(std::vector<boost::asio::io_context*> contexts)
    : m_contexts(std::move(contexts))
{
    if (m_contexts.empty())
    {
        throw std::invalid_argument("context ring needs a context");
    }
}

boost::asio::io_context& ContextRing::Next()
{
    return *m_contexts[m_next.fetch_add(1, std::memory_order_relaxed) % m_contexts.size()];
}

Listener::Listener(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor acceptor,
                   ServerContext& context, ContextRing& ring)
    : m_acceptor(std::move(acceptor)), m_backoff(ioc), m_context(context), m_ring(ring)
{
}

void Listener::DoAccept()
{
    // The socket is opened on its serving context right away, so no descriptor changes reactor.
    m_acceptor.async_accept(m_ring.Next(), [self = shared_from_this()](boost::system::error_code ec,
                                                                       HttpSession::Socket socket)
                            { self->OnAccept(ec, std::move(socket)); });
}

void Listener::OnAccept(boost::system::error_code ec, HttpSession::Socket socket)
{
    if (ec == boost::asio::error::operation_aborted || !m_acceptor.is_open())
    {
        return;
    }
    if (ec)
    {
        // EMFILE and friends: accepting again at once would spin on the same error.
        m_backoff.expires_after(std::chrono::milliseconds(100));
        m_backoff.async_wait(
            [self = shared_from_this()](boost::system::error_code waitEc)
            {
                if (!waitEc)
                {
                    self->DoAccept();
                }
            });
        return;
    }
    if (m_context.connections.load(std::memory_order_relaxed) >= m_context.options.maxConnections)
    {
        boost::system::error_code ignored;
        socket.close(ignored);
    }
    else
    {
        // Made here so the connection counts at once; it runs only on its own context's thread.
        const auto executor = socket.get_executor();
        auto session = std::make_shared<HttpSession>(std::move(socket), m_context);
        boost::asio::post(executor, [session = std::move(session)] { session->Run(); });
    }
    DoAccept();
}

} // namespace server
