// Limits: bad requests, slow and surplus connections, one address among many, clients that vanish.
#include <atomic>
#include <map>
#include <vector>

#include <arpa/inet.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include "platform/mci/node.hpp"
#include "registry_server_fixture.hpp"

namespace server_test
{
namespace
{

TEST_F(RegistryServerTest, BadRequestsGetTheirErrorAndOthersAreStillServed)
{
    server::ServerOptions options;
    options.maxHeaderBytes = 1024;
    options.maxBodyBytes = 256;
    StartServer(options);
    struct Row
    {
        std::string raw;
        unsigned status;
    };
    const Row rows[] = {
        {"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4096, 'a') + "\r\n\r\n", 431},
        {"PUT /api/v1/nodes/boards/cpu10/count HTTP/1.1\r\nHost: x\r\nContent-Length: "
         "1000\r\n\r\n" +
             std::string(1000, '1'),
         413},
        {"GARBAGE\r\n\r\n", 400},
        {"GET /api/v1/nodes/%zz HTTP/1.1\r\nHost: x\r\n\r\n", 400},
        {"DELETE /api/v1/nodes/boards HTTP/1.1\r\nHost: x\r\n\r\n", 405},
    };
    for (const Row& row : rows)
    {
        Client client(m_port);
        ASSERT_TRUE(client.SendRaw(row.raw));
        auto response = client.Read();
        ASSERT_TRUE(response) << row.raw.substr(0, 40);
        EXPECT_EQ(response->result_int(), row.status) << row.raw.substr(0, 40);
    }
    EXPECT_EQ(GetJson("/healthz")["status"], "ok");
}

TEST_F(RegistryServerTest, SlowAndSurplusConnectionsAreDropped)
{
    server::ServerOptions options;
    options.firstRequestTimeoutSeconds = 1;
    options.limits.total = 2;
    options.limits.reservedTrusted = 0;
    options.threads = 1;
    StartServer(options);
    auto first = std::make_unique<Client>(m_port);
    Client second(m_port);
    ASSERT_TRUE(second.Get("/healthz"));
    Client third(m_port);
    auto refused = third.Read();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result_int(), 503);
    EXPECT_EQ((*refused)["Retry-After"], "5");
    EXPECT_TRUE(third.ClosedWithin(std::chrono::seconds(3)));

    // A first request that never ends is dropped at its deadline.
    ASSERT_TRUE(first->SendRaw("GET /healthz HTTP/1.1\r\n"));
    EXPECT_TRUE(first->ClosedWithin(std::chrono::seconds(3)));
    first.reset();
    Client fourth(m_port);
    auto response = fourth.Get("/healthz");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200);
}

// A plain blocking socket from LOCAL to 127.0.0.1:PORT; -1 when it cannot connect.
int ConnectFrom(const std::string& local, unsigned short port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, local.c_str(), &address.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        ::close(fd);
        return -1;
    }
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The status code of the first answer on FD, 0 when none comes within LIMIT.
int ReadStatus(int fd, std::chrono::milliseconds limit)
{
    std::string received;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (received.find("\r\n") == std::string::npos)
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd waiting{fd, POLLIN, 0};
        char chunk[256];
        if (left.count() <= 0 || ::poll(&waiting, 1, static_cast<int>(left.count())) != 1)
        {
            return 0;
        }
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0)
        {
            return 0;
        }
        received.append(chunk, static_cast<std::size_t>(got));
    }
    return received.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(received.c_str() + 9) : 0;
}

// One address that opens 1,000 connections and asks for 300 event streams gets its share and
// a 503 for the rest; another address and a trusted one are served throughout.
TEST_F(RegistryServerTest, OnePeerLocksNobodyOut)
{
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 8192);
    ::setrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur < 4096)
    {
        GTEST_SKIP() << "needs 4096 descriptors";
    }
    server::ServerOptions options;
    options.trusted = {"127.0.0.1/32"};
    StartServer(options);
    const server::ConnectionLimits limits = options.limits;

    std::vector<int> hostile;
    for (int i = 0; i < 1000; ++i)
    {
        const int fd = ConnectFrom("127.0.0.3", m_port);
        ASSERT_GE(fd, 0) << "connection " << i;
        hostile.push_back(fd);
        const std::string request = i < 300 ? "GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n"
                                            : "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    }

    // The others are served while the hostile connections are open.
    for (const std::string local : {"127.0.0.2", "127.0.0.1"})
    {
        Client client(m_port, local);
        for (int i = 0; i < 20; ++i)
        {
            auto response = client.Get("/api/v1/nodes/boards/cpu1/sensors/ID_1/value");
            ASSERT_TRUE(response) << local;
            EXPECT_EQ(response->result_int(), 200) << local;
        }
    }
    Client trusted(m_port, "127.0.0.1");
    auto written = trusted.Send(verb::put, "/api/v1/nodes/boards/cpu10/count", R"({"value": 4})");
    ASSERT_TRUE(written);
    EXPECT_EQ(written->result_int(), 204);

    std::map<int, int> byStatus; // of the hostile connections
    for (const int fd : hostile)
    {
        ++byStatus[ReadStatus(fd, std::chrono::seconds(5))];
    }
    for (const int fd : hostile)
    {
        ::close(fd);
    }
    // Its share: the first PERPEER connections, STREAMSPERPEER of them streams (they asked
    // for streams first). Every other one a 503.
    EXPECT_EQ(byStatus[200], static_cast<int>(limits.streamsPerPeer));
    EXPECT_EQ(byStatus[503], 1000 - static_cast<int>(limits.streamsPerPeer));
    EXPECT_EQ(byStatus.size(), 2u);
}

// Clients that reset their connections while answers and events are being written to them:
// every socket stays with its own thread, so nothing races (run under ThreadSanitizer).
TEST_F(RegistryServerTest, ClientsThatCloseWhileTheServerWritesLeaveItServing)
{
    m_tree.label->m_value = std::string(256 * 1024, 'x'); // more than a socket takes at once
    server::ServerOptions options;
    options.threads = 4;
    StartServer(options);
    std::atomic<bool> emitting{true};
    std::thread emitter(
        [&]
        {
            const mci::Node value(m_tree.root, "boards/cpu1/sensors/ID_1/value");
            while (emitting.load())
            {
                value.Emit(0, istd::Any(std::string(1024, 'y')));
            }
        });
    std::vector<std::thread> clients;
    for (int t = 0; t < 4; ++t)
    {
        clients.emplace_back(
            [&, t]
            {
                for (int i = 0; i < 100; ++i)
                {
                    const int fd = ConnectFrom("127.0.0.1", m_port);
                    if (fd < 0)
                    {
                        continue;
                    }
                    const std::string request =
                        (i + t) % 2 == 0 ? "GET /api/v1/nodes/boards/cpu1/label HTTP/1.1\r\n\r\n"
                                         : "GET /api/v1/events HTTP/1.1\r\n\r\n";
                    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
                    char some[512];
                    ::recv(fd, some, sizeof some, 0);
                    const linger reset{1, 0};
                    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
                    ::close(fd);
                }
            });
    }
    for (auto& client : clients)
    {
        client.join();
    }
    emitting.store(false);
    emitter.join();
    EXPECT_EQ(GetJson("/healthz")["status"], "ok");
    EXPECT_EQ(GetJson("/api/v1/nodes/boards/cpu10/count")["value"], 3);
}

} // namespace
} // namespace server_test
