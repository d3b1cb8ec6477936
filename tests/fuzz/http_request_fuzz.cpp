// Fuzzes whole requests through the registry server itself: each input is written to a new
// loopback connection of a running server (listener, session, parser, routes, node answers),
// which must answer with HTTP or close, and must go on serving.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/istd/log.hpp"
#include "platform/server/registry_server.hpp"
#include "tests/platform/server/test_tree.hpp"

namespace
{

struct Server
{
    testtree::Tree tree;
    std::unique_ptr<server::RegistryServer> registry;

    Server()
    {
        server::ServerOptions options;
        options.listen = {"127.0.0.1"};
        options.port = 0;
        options.threads = 1;
        options.idleTimeoutSeconds = 1;
        registry = std::make_unique<server::RegistryServer>(tree.root, options);
        registry->Bind();
        registry->Start();
    }
};

Server& TheServer()
{
    static Server server;
    return server;
}

int Connect(unsigned short port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Thousands of connections a second use up the loopback's ports for a moment; only a server
    // that stays unreachable is a fault.
    for (int attempt = 0; attempt < 200; ++attempt)
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0 &&
            ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        {
            // An event stream never ends by itself: a short wait for the answer is enough.
            const timeval wait{0, 200 * 1000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            // Closed with a reset, so no connection lingers in TIME_WAIT.
            const linger reset{1, 0};
            ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            return fd;
        }
        std::perror("connect");
        if (fd >= 0)
        {
            ::close(fd);
        }
        ::usleep(10 * 1000);
    }
    std::abort(); // the server stopped accepting
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    istd::Log::m_enabled = false;
    TheServer();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const int fd = Connect(TheServer().registry->BoundPort());
    std::size_t sent = 0;
    while (sent < size)
    {
        const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
        if (n <= 0)
        {
            break; // the server answered and closed before reading everything
        }
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    for (;;)
    {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
        {
            break;
        }
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!answer.empty() && answer.compare(0, 7, "HTTP/1.") != 0)
    {
        std::abort(); // bytes that are no HTTP answer
    }
    return 0;
}
