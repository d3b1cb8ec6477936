// One thread's accept loop: admission by address, the refusals, the thread's own sessions.
#include "platform/server/listener.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "platform/server/http_session.hpp"

namespace server
{
namespace
{

// Refused connections kept until their client has read the answer; beyond that many the
// answer is written and the connection closed at once (a request that arrives after the close
// then resets it, and a client may lose the answer).
constexpr std::size_t c_maxLingeringRefusals = 4096;
constexpr std::chrono::seconds c_refusalLinger{1};

const std::string& RefusalAnswer()
{
    static const std::string c_answer = []
    {
        const std::string body = "{\"error\":\"too many connections; try again later\"}\n";
        return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
               "Content-Length: " +
               std::to_string(body.size()) + "\r\nRetry-After: 5\r\nConnection: close\r\n\r\n" +
               body;
    }();
    return c_answer;
}

// A connection over a limit: told so with a 503, then closed once the client has had the
// answer (closing with its request unread would reset the connection and lose the answer).
class Refusal : public std::enable_shared_from_this<Refusal>
{
public:
    Refusal(HttpSession::Socket socket, std::atomic<std::size_t>& refusals)
        : m_socket(std::move(socket)), m_timer(m_socket.get_executor()), m_refusals(refusals)
    {
    }
    ~Refusal() { m_refusals.fetch_sub(1, std::memory_order_relaxed); }

    void Run()
    {
        m_timer.expires_after(c_refusalLinger);
        m_timer.async_wait(
            [self = shared_from_this()](boost::system::error_code ec)
            {
                if (!ec)
                {
                    self->Close();
                }
            });
        boost::asio::async_write(
            m_socket, boost::asio::buffer(RefusalAnswer()),
            [self = shared_from_this()](boost::system::error_code ec, std::size_t)
            {
                boost::system::error_code ignored;
                self->m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
                if (ec)
                {
                    self->Close();
                    return;
                }
                self->Drain();
            });
    }

private:
    void Drain()
    {
        m_socket.async_read_some(
            boost::asio::buffer(m_discard),
            [self = shared_from_this()](boost::system::error_code ec, std::size_t)
            {
                if (ec)
                {
                    self->Close();
                    return;
                }
                self->Drain();
            });
    }
    void Close()
    {
        boost::system::error_code ignored;
        m_timer.cancel();
        m_socket.close(ignored);
    }

    HttpSession::Socket m_socket;
    HttpSession::Timer m_timer;
    std::atomic<std::size_t>& m_refusals;
    char m_discard[512];
};

void Refuse(HttpSession::Socket socket, std::atomic<std::size_t>& refusals)
{
    if (refusals.fetch_add(1, std::memory_order_relaxed) >= c_maxLingeringRefusals)
    {
        refusals.fetch_sub(1, std::memory_order_relaxed);
        // A new connection's send buffer takes the whole answer without waiting; what the
        // client sent so far is read, so the close sends no reset for it.
        boost::system::error_code ignored;
        socket.non_blocking(true, ignored);
        socket.write_some(boost::asio::buffer(RefusalAnswer()), ignored);
        socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
        char discard[1024];
        for (int read = 0; read < 8 && socket.read_some(boost::asio::buffer(discard), ignored) > 0;
             ++read)
        {
        }
        socket.close(ignored);
        return;
    }
    std::make_shared<Refusal>(std::move(socket), refusals)->Run();
}

} // namespace

Listener::Listener(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor acceptor,
                   ServerContext& context, AcceptBalance& balance, std::size_t thread)
    : m_ioc(ioc), m_acceptor(std::move(acceptor)), m_backoff(ioc), m_context(context),
      m_balance(balance), m_thread(thread)
{
}

void Listener::DoAccept()
{
    // The peer's address comes with the accept, not from a call of its own.
    m_acceptor.async_accept(
        m_ioc, m_peer,
        [self = shared_from_this()](boost::system::error_code ec, HttpSession::Socket socket)
        { self->OnAccept(ec, std::move(socket)); });
}

void Listener::AcceptWhenDue()
{
    // The resume comes from whichever thread's change made this one least loaded.
    const auto resume = [self = shared_from_this()]
    {
        boost::asio::post(self->m_acceptor.get_executor(), [self] { self->DoAccept(); });
    };
    if (m_balance.MayAccept(m_thread, resume))
    {
        DoAccept();
    }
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
    const boost::asio::ip::address peer = m_peer.address();
    const bool trusted = m_context.access.IsTrusted(peer);
    std::unique_ptr<PeerSlot> slot = m_context.peers.Admit(peer, trusted);
    if (!slot)
    {
        Refuse(std::move(socket), m_context.refusals);
        DoAccept();
        return;
    }
    slot->SetThreadShare(m_balance.Take(m_thread));
    std::make_shared<HttpSession>(std::move(socket), m_context, std::move(slot), peer, trusted)
        ->Run();
    AcceptWhenDue();
}

} // namespace server
