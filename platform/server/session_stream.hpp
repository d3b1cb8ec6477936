// The byte stream of one connection: the plain TCP socket, or TLS over it once the client's
// first byte opened a TLS handshake (HTTP and HTTPS share the port).
//
// Lives on its connection's io thread; not thread-safe. A TLS stream keeps the context it began
// with, so a context replaced meanwhile (SIGHUP) stays alive for it.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <optional>

namespace server
{

class SessionStream
{
public:
    // Runs on the context's one thread: the plain executor avoids the type-erased one's cost.
    using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp,
                                                    boost::asio::io_context::executor_type>;
    using TlsStream = boost::asio::ssl::stream<Socket>;

    explicit SessionStream(Socket socket) : m_plain(std::move(socket)) {}
    SessionStream(SessionStream&&) = default;
    SessionStream& operator=(SessionStream&&) = delete;
    SessionStream(const SessionStream&) = delete;
    SessionStream& operator=(const SessionStream&) = delete;

    // The TCP socket under the stream, for its options, its descriptor and closing it.
    Socket& Tcp() { return m_tls ? m_tls->next_layer() : *m_plain; }
    bool IsTls() const { return m_tls.has_value(); }
    // From now on TLS with CONTEXT; the handshake comes next (AsyncHandshake).
    void StartTls(std::shared_ptr<boost::asio::ssl::context> context)
    {
        m_context = std::move(context);
        m_tls.emplace(std::move(*m_plain), *m_context);
        m_plain.reset();
    }
    template <typename Handler> void AsyncHandshake(Handler&& handler)
    {
        m_tls->async_handshake(boost::asio::ssl::stream_base::server,
                               std::forward<Handler>(handler));
    }
    // The TLS session, null for a plain stream.
    SSL* Tls() { return m_tls ? m_tls->native_handle() : nullptr; }

    template <typename Buffers, typename Handler>
    void AsyncReadSome(const Buffers& buffers, Handler&& handler)
    {
        if (m_tls)
        {
            m_tls->async_read_some(buffers, std::forward<Handler>(handler));
            return;
        }
        m_plain->async_read_some(buffers, std::forward<Handler>(handler));
    }
    template <typename Buffers, typename Handler>
    void AsyncWrite(const Buffers& buffers, Handler&& handler)
    {
        if (m_tls)
        {
            boost::asio::async_write(*m_tls, buffers, std::forward<Handler>(handler));
            return;
        }
        boost::asio::async_write(*m_plain, buffers, std::forward<Handler>(handler));
    }

private:
    std::optional<Socket> m_plain;
    std::shared_ptr<boost::asio::ssl::context> m_context;
    std::optional<TlsStream> m_tls;
};

} // namespace server
