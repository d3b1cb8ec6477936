// The accept loop.
#include "platform/server/listener.hpp"

#include <boost/asio/error.hpp>

#include "platform/server/http_session.hpp"

namespace server
{

Listener::Listener(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor acceptor,
                   ServerContext& context)
    : m_ioc(ioc), m_acceptor(std::move(acceptor)), m_backoff(ioc), m_context(context)
{
}

void Listener::DoAccept()
{
    m_acceptor.async_accept(
        m_ioc, [self = shared_from_this()](boost::system::error_code ec, HttpSession::Socket socket)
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
        std::make_shared<HttpSession>(std::move(socket), m_context)->Run();
    }
    DoAccept();
}

} // namespace server
