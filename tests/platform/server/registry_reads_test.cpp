// Reading nodes: a leaf, listings to a depth, failing reads, HEAD, and a board that stops
// answering.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "platform/mci/node.hpp"
#include "registry_server_fixture.hpp"

namespace server_test
{
namespace
{

// Holds every caller until opened: a board that stopped answering.
class Gate
{
public:
    void Pass()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_open; });
    }
    bool WaitForWaiting(int count)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(5),
                                  [&] { return m_waiting >= count; });
    }
    void Open()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_open = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_waiting = 0;
    bool m_open = false;
};

class FrozenLeaf : public ireg::RegNode
{
public:
    FrozenLeaf(std::string name, Gate& gate) : ireg::RegNode(std::move(name), 2), m_gate(gate) {}
    using ireg::RegNode::OnGet;
    int OnGetValueType(const std::string&) const override { return mci::c_typeInt; }
    std::size_t OnGet(int* value, std::size_t, std::size_t) const override
    {
        m_gate.Pass();
        *value = 1;
        return 1;
    }

private:
    Gate& m_gate;
};

// A leaf that waits on no device, so the server may read it on its I/O thread.
class QuickLeaf : public fakes::IntLeaf
{
public:
    using fakes::IntLeaf::IntLeaf;
    bool AnswersAtOnce() const override { return true; }
};

TEST_F(RegistryServerTest, GetLeafGivesItsValueAndDescription)
{
    StartServer();
    const json node = GetJson("/api/v1/nodes/boards/cpu1/sensors/ID_1/value");
    EXPECT_EQ(node["path"], "boards/cpu1/sensors/ID_1/value");
    EXPECT_EQ(node["name"], "value");
    EXPECT_EQ(node["flags"], 6);
    EXPECT_EQ(node["writable"], true);
    EXPECT_EQ(node["type"], "double");
    EXPECT_EQ(node["value"], 41.5);
    EXPECT_EQ(node["children"], json::array());
    EXPECT_FALSE(node.contains("error"));

    const json label = GetJson("/api/v1/nodes/boards/cpu1/label");
    EXPECT_EQ(label["type"], "text");
    EXPECT_EQ(label["value"], "CPU \"one\"");
    EXPECT_EQ(GetJson("/api/v1/nodes/boards/cpu10/count")["value"], 3);
}

TEST_F(RegistryServerTest, ContainerListsChildrenInOrderOrToADepth)
{
    StartServer();
    const json root = GetJson("/api/v1/nodes");
    EXPECT_EQ(root["path"], "");
    EXPECT_TRUE(root["type"].is_null());
    EXPECT_EQ(root["children"], json::array({"boards"}));
    EXPECT_EQ(GetJson("/api/v1/nodes/")["children"], json::array({"boards"}));

    const json sensor = GetJson("/api/v1/nodes/boards/cpu1/sensors/ID_1");
    EXPECT_EQ(sensor["children"], json::array({"value", "valid", "broken", "nan"}));

    const json deep = GetJson("/api/v1/nodes/boards?depth=2");
    ASSERT_EQ(deep["children"].size(), 2u);
    EXPECT_EQ(deep["children"][0]["name"], "cpu1");
    EXPECT_EQ(deep["children"][0]["children"][0]["name"], "sensors");
    EXPECT_EQ(deep["children"][0]["children"][0]["children"], json::array({"ID_1"}));
    EXPECT_EQ(deep["children"][1]["children"][0]["value"], 3);

    GetJson("/api/v1/nodes/boards?depth=two", 400);
    GetJson("/api/v1/nodes/boards/cpu2", 404);
    GetJson("/api/v1/nodes/boards/cpu1/sensors/ID_1/value/x", 404);
    GetJson("/api/v1/nodesx", 404);
    GetJson("/nowhere", 404);
}

// A GET of one leaf whose read fails says so in its status, 502 (the board refused or failed) or
// 503 (it cannot be reached), with the same body; a listing of such leaves stays 200.
TEST_F(RegistryServerTest, MissingOrFailingValuesNeverFailTheListing)
{
    m_tree.root->Attach(std::make_shared<UnreachableLeaf>());
    StartServer();
    const json nan = GetJson("/api/v1/nodes/boards/cpu1/sensors/ID_1/nan");
    EXPECT_TRUE(nan.contains("value"));
    EXPECT_TRUE(nan["value"].is_null());
    EXPECT_FALSE(nan.contains("error"));

    const json broken = GetJson("/api/v1/nodes/boards/cpu1/sensors/ID_1/broken", 502);
    EXPECT_TRUE(broken["value"].is_null());
    EXPECT_EQ(broken["error"], "Problem accessing sensor id: 7 on board cpu1");
    const json far = GetJson("/api/v1/nodes/far", 503);
    EXPECT_EQ(far["error"], "Board far_1 does not answer");
    EXPECT_EQ(GetJson("/api/v1/nodes?depth=1")["children"].size(),
              m_tree.root->GetChildren().size());

    const json listing = GetJson("/api/v1/nodes/boards/cpu1/sensors/ID_1?depth=1");
    ASSERT_EQ(listing["children"].size(), 4u);
    EXPECT_EQ(listing["children"][0]["value"], 41.5);
    EXPECT_EQ(listing["children"][2]["error"], "Problem accessing sensor id: 7 on board cpu1");
    EXPECT_TRUE(listing["children"][3]["value"].is_null());
}

// HEAD answers like GET without the body, so the next request on the connection is read right.
TEST_F(RegistryServerTest, HeadAnswersLikeGetWithoutTheBody)
{
    StartServer();
    for (const std::string target : {"/api/v1/nodes/boards/cpu10/count", "/healthz",
                                     "/api/v1/dump?path=boards", "/api/v1/nodes/none"})
    {
        Client client(m_port);
        auto get = client.Get(target);
        ASSERT_TRUE(get);
        ASSERT_TRUE(client.SendRaw("HEAD " + target +
                                   " HTTP/1.1\r\nHost: x\r\n\r\n"
                                   "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
        std::string received;
        ASSERT_TRUE(client.ReadUntil("\"status\":\"ok\"", received)) << target << received;
        const std::string head = received.substr(0, received.find("\r\n\r\n") + 4);
        EXPECT_EQ(head.rfind("HTTP/1.1 " + std::to_string(get->result_int()), 0), 0u) << head;
        EXPECT_NE(head.find("Content-Length: " + std::to_string(get->body().size()) + "\r\n"),
                  std::string::npos)
            << head;
        // The next answer starts right after the header of the HEAD answer.
        EXPECT_EQ(received.find("HTTP/1.1 200", head.size()), head.size()) << received;
    }
}

// A board that stops answering holds one blocking thread and its own queue; the I/O thread,
// the other boards and /healthz go on. Its queue full, it answers 503 with Retry-After. Its
// leaves that answer at once are read in place, while a listing that reads them beside the
// frozen ones still waits its turn on the pool.
TEST_F(RegistryServerTest, FrozenBoardStallsNobodyElse)
{
    Gate gate;
    auto frozen =
        m_tree.root->GetChild("boards")->Add(std::make_shared<ireg::RegNode>("frozen", 0));
    frozen->Attach(std::make_shared<FrozenLeaf>("a", gate))
        ->Attach(std::make_shared<QuickLeaf>("quick", 2, 7))
        ->Attach(std::make_shared<FrozenLeaf>("b", gate));
    server::ServerOptions options;
    options.threads = 1;
    options.blockingQueuePerKey = 2;
    options.listen = {"127.0.0.1"};
    options.port = 0;
    options.serialKey = tree_paths::SerialKey;
    m_server = std::make_unique<server::RegistryServer>(m_tree.root, options);
    m_server->AddRoute(
        "/slow", server::RouteMatch::Exact,
        [&gate](const server::RouteRequest&)
        {
            gate.Pass();
            return server::RouteResponse{};
        },
        true);
    m_server->Bind();
    m_server->Start();
    m_port = m_server->BoundPort();

    const auto send = [&](const std::string& target)
    {
        auto client = std::make_unique<Client>(m_port);
        EXPECT_TRUE(client->SendRaw("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        return client;
    };
    auto holder = send("/api/v1/nodes/boards/frozen/a");
    ASSERT_TRUE(gate.WaitForWaiting(1));
    auto slow = send("/slow");
    ASSERT_TRUE(gate.WaitForWaiting(2));
    // Each listing of the frozen board is one queued job, whatever its number of leaves.
    std::vector<std::unique_ptr<Client>> queued;
    for (int i = 0; i < 3; ++i)
    {
        queued.push_back(send("/api/v1/nodes/boards/frozen?depth=1"));
    }
    auto refused = std::find_if(queued.begin(), queued.end(),
                                [](auto& client)
                                {
                                    std::string received;
                                    return client->ReadUntil("\r\n\r\n", received,
                                                             std::chrono::milliseconds(300)) &&
                                           received.find(" 503 ") != std::string::npos &&
                                           received.find("Retry-After: 1") != std::string::npos;
                                });
    ASSERT_NE(refused, queued.end());
    queued.erase(refused);

    EXPECT_EQ(GetJson("/api/v1/nodes/boards/cpu1/sensors/ID_1/value")["value"], 41.5);
    EXPECT_EQ(GetJson("/healthz")["status"], "ok");
    EXPECT_EQ(GetJson("/api/v1/nodes/boards/frozen")["children"], json::array({"a", "quick", "b"}));
    EXPECT_EQ(GetJson("/api/v1/nodes/boards/frozen/quick")["value"], 7);

    gate.Open();
    for (auto* client : {holder.get(), slow.get(), queued[0].get(), queued[1].get()})
    {
        auto response = client->Read();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), 200);
    }
}

} // namespace
// A listing or a dump larger than one piece goes out while it is made: in chunks to an HTTP/1.1
// client, which keeps its connection, up to the close to an HTTP/1.0 one; a HEAD of it gets the
// head alone.
TEST_F(RegistryServerTest, LargeListingIsStreamedToEveryKindOfClient)
{
    constexpr int c_leaves = 2000;
    auto big = m_tree.root->GetChild("boards")->Add(std::make_shared<ireg::RegNode>("big", 0));
    for (int i = 0; i < c_leaves; ++i)
    {
        big->Attach(std::make_shared<testtree::DoubleLeaf>(
            "a_sensor_with_a_long_name_" + std::to_string(i), 2, i + 0.5));
    }
    StartServer();
    const std::string target = "/api/v1/nodes/boards/big?depth=1";

    Client client(m_port);
    auto get = client.Get(target);
    ASSERT_TRUE(get);
    EXPECT_EQ(get->result_int(), 200);
    EXPECT_TRUE(get->chunked());
    EXPECT_GT(get->body().size(), 2 * 64 * 1024u);
    const json listing = json::parse(get->body());
    ASSERT_EQ(listing["children"].size(), static_cast<std::size_t>(c_leaves));
    EXPECT_EQ(listing["children"][c_leaves - 1]["value"], c_leaves - 0.5);
    auto dump = client.Get("/api/v1/dump?path=boards/big");
    ASSERT_TRUE(dump);
    EXPECT_TRUE(dump->chunked());
    EXPECT_EQ(dump->body(), mci::Node(big, mci::c_noRelPath).DumpSubTree(-1, 0, 80));
    auto next = client.Get("/healthz");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->result_int(), 200);

    Client old(m_port);
    ASSERT_TRUE(old.SendRaw("GET " + target + " HTTP/1.0\r\n\r\n"));
    std::string received;
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_FALSE(old.ReadUntil("no such text", received));
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(4))
        << "the close ends the body";
    const std::size_t headEnd = received.find("\r\n\r\n") + 4;
    const std::string oldHead = received.substr(0, headEnd);
    EXPECT_EQ(oldHead.rfind("HTTP/1.0 200", 0), 0u) << oldHead;
    EXPECT_EQ(oldHead.find("Transfer-Encoding"), std::string::npos) << oldHead;
    EXPECT_EQ(oldHead.find("Content-Length"), std::string::npos) << oldHead;
    EXPECT_EQ(received.substr(headEnd), get->body());

    Client head(m_port);
    ASSERT_TRUE(head.SendRaw("HEAD " + target +
                             " HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));
    received.clear();
    ASSERT_TRUE(head.ReadUntil("\"status\":\"ok\"", received)) << received;
    const std::string headOnly = received.substr(0, received.find("\r\n\r\n") + 4);
    EXPECT_NE(headOnly.find("Transfer-Encoding: chunked\r\n"), std::string::npos) << headOnly;
    EXPECT_EQ(received.find("HTTP/1.1 200", headOnly.size()), headOnly.size()) << received;
}

} // namespace server_test
