// The server itself: binding, added routes beside the registry's, health and dump, stopping.
#include <map>
#include <mutex>
#include <vector>

#include "platform/mci/node.hpp"
#include "registry_server_fixture.hpp"

namespace server_test
{
namespace
{

TEST_F(RegistryServerTest, GroupReadableTokenFileFailsBind)
{
    server::ServerOptions options;
    options.listen = {"127.0.0.1"};
    options.port = 0;
    // TokenFile leaves the mode at 0600; the chmod that follows adds group read, the one thing
    // wrong with this setup. The constructor is expected to accept the options, and the failure to
    // come from Bind.
    options.tokenFile = TokenFile("tok-123");
    ::chmod(options.tokenFile.c_str(), 0640);
    server::RegistryServer registry(m_tree.root, options);
    EXPECT_THROW(registry.Bind(), istd::Exception);
}

TEST_F(RegistryServerTest, PortInUseFailsBind)
{
    StartServer();
    server::ServerOptions options;
    options.listen = {"127.0.0.1"};
    // Reuses the port the first server was given, which is still listening, so the second Bind
    // must collide.
    options.port = m_port;
    server::RegistryServer second(m_tree.root, options);
    try
    {
        second.Bind();
        // FAIL returns from the test rather than throwing std::runtime_error, so the handler below
        // does not swallow it.
        FAIL() << "second server shares the port";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_NE(
            std::string(e.what()).find("cannot listen on 127.0.0.1:" + std::to_string(m_port)),
            std::string::npos)
            << e.what();
    }
}

TEST_F(RegistryServerTest, AddedRoutesAreServedBesideTheRegistry)
{
    std::vector<server::RouteRequest> seen;
    std::mutex seenMutex;
    // Builds handlers that record their request and answer with their own name. The name is
    // captured by value because the factory's parameter is gone once the handler is returned,
    // while seen and its mutex are shared by reference.
    const auto echo = [&](const std::string& name)
    {
        return [&, name](const server::RouteRequest& request)
        {
            std::lock_guard<std::mutex> lock(seenMutex);
            seen.push_back(request);
            server::RouteResponse response;
            response.contentType = "text/plain";
            response.body = name;
            // Puts a line break into a header value. The check in the loop expects the break to be
            // dropped, giving "pageX-Injected: 1" as one value instead of a second header.
            response.headers.emplace_back("X-Route", name + "\r\nX-Injected: 1");
            return response;
        };
    };
    server::ServerOptions options;
    options.tokenFile = TokenFile("tok-9");
    options.trusted = {"127.0.0.1/32"};
    options.listen = {"127.0.0.1"};
    options.port = 0;
    m_server = std::make_unique<server::RegistryServer>(m_tree.root, options);
    // The "/" prefix would match every path, so the rows also show that exact routes and the
    // registry's own paths win over it.
    m_server->AddRoute("/", server::RouteMatch::Prefix, echo("page"));
    m_server->AddRoute("/api/v1/history", server::RouteMatch::Exact, echo("history"), true);
    m_server->AddRoute("/metrics", server::RouteMatch::Exact,
                       [](const server::RouteRequest&) -> server::RouteResponse
                       { throw std::runtime_error("exposition failed"); });
    // Registering a path a second time is an error rather than a replacement.
    EXPECT_THROW(m_server->AddRoute("/metrics", server::RouteMatch::Exact, echo("again")),
                 std::logic_error);
    m_server->Bind();
    m_server->Start();
    m_port = m_server->BoundPort();
    // The set of routes is fixed once the server runs.
    EXPECT_THROW(m_server->AddRoute("/late", server::RouteMatch::Exact, echo("late")),
                 std::logic_error);

    struct Row
    {
        std::string target;
        std::string localAddress;
        std::string authorization;
        unsigned status;
        std::string body; // "" when not checked
    };
    // The third path merely begins with the exact history route, so it must fall through to the
    // page. The fourth belongs to the registry and reaches no added handler. The fifth shows that
    // an exception in a handler becomes a 500 with its text as a JSON error.
    const Row rows[] = {
        {"/api/v1/history?sensor=a%20b&n=5", "127.0.0.1", "", 200, "history"},
        {"/index.html", "127.0.0.2", "", 200, "page"},
        {"/api/v1/historyx", "127.0.0.2", "Bearer tok-9", 200, "page"},
        {"/api/v1/nodes/boards/cpu10/count", "127.0.0.1", "", 200, ""},
        {"/metrics", "127.0.0.1", "", 500, "{\"error\":\"exposition failed\"}\n"},
    };
    for (const Row& row : rows)
    {
        Client client(m_port, row.localAddress);
        auto response =
            client.Send(verb::get, row.target, "", "application/json", row.authorization);
        ASSERT_TRUE(response) << row.target;
        EXPECT_EQ(response->result_int(), row.status) << row.target;
        if (!row.body.empty())
        {
            EXPECT_EQ(response->body(), row.body) << row.target;
        }
        // Picks the rows answered by echo: the registry row has no expected body and the metrics
        // row is a 500, so neither carries X-Route.
        if (row.status == 200 && row.body != "")
        {
            EXPECT_EQ((*response)["X-Route"], row.body + "X-Injected: 1");
        }
    }
    // Of five requests, three reach echo. They are sent one after another, so seen follows the
    // order of the rows.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, "/api/v1/history");
    // Query values arrive percent-decoded: "a%20b" becomes "a b".
    EXPECT_EQ(seen[0].query, (std::map<std::string, std::string>{{"n", "5"}, {"sensor", "a b"}}));
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].host, "127.0.0.1");
    EXPECT_EQ(seen[0].peer, "127.0.0.1");
    EXPECT_TRUE(seen[0].trusted);
    EXPECT_EQ(seen[1].path, "/index.html");
    EXPECT_FALSE(seen[1].trusted);
    EXPECT_TRUE(seen[2].trusted); // by its token
}

TEST_F(RegistryServerTest, HealthAndDump)
{
    StartServer();
    // The provider is set while the server is already running. Its object is merged with the
    // server's own "status" field.
    m_server->SetHealthProvider([] { return json{{"workers", {{"monitor", "running"}}}}; });
    const json health = GetJson("/healthz");
    EXPECT_EQ(health["status"], "ok");
    EXPECT_EQ(health["workers"]["monitor"], "running");

    Client client(m_port);
    auto dump = client.Get("/api/v1/dump?path=boards/cpu10&depth=1");
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->result_int(), 200);
    // Compares with a direct dump of the same node at depth 1; the literal below then pins the
    // text itself, so a change in DumpSubTree cannot pass unnoticed on both sides.
    EXPECT_EQ(dump->body(),
              mci::Node(m_tree.root, "boards/cpu10").DumpSubTree(1, 0, mci::c_defMaxValueLen));
    EXPECT_EQ(dump->body(), "cpu10\n  count = 3\n");
    dump = client.Get("/api/v1/dump?path=none");
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->result_int(), 404);

    // Replaces the first provider. An exception from it turns the health answer into a 500 that
    // carries the message.
    m_server->SetHealthProvider([]() -> json { throw std::runtime_error("worker table gone"); });
    const json failed = GetJson("/healthz", 500);
    EXPECT_EQ(failed["error"], "worker table gone");
}

TEST_F(RegistryServerTest, StopEndsOpenConnectionsAndIsIdempotent)
{
    StartServer();
    Client stream(m_port);
    ASSERT_TRUE(stream.SendRaw("GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string received;
    ASSERT_TRUE(stream.ReadUntil(": subscribed\n\n", received));
    Client idle(m_port);
    // A completed request proves the server has taken this connection, so Stop meets one open
    // stream and one idle keep-alive connection.
    ASSERT_TRUE(idle.Get("/healthz"));
    m_server->Stop();
    // The second call must do nothing harmful; TearDown stops the same server once more.
    m_server->Stop();
    // Checked without waiting: the stream's subscription has to be gone by the time Stop returns.
    EXPECT_FALSE(mci::NotificationHub::Instance().HasSubscribers());
    EXPECT_TRUE(stream.ClosedWithin(std::chrono::seconds(2)));
    EXPECT_TRUE(idle.ClosedWithin(std::chrono::seconds(2)));
    // Emitting after the stop reaches nobody and does not crash.
    mci::Node(m_tree.root, "boards/cpu10/count").Emit(0, istd::Any(1));
}

} // namespace
} // namespace server_test
