// The server in-process on 127.0.0.1: routes, statuses, access, events and limits.
#include "platform/server/registry_server.hpp"

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http_client.hpp"
#include "platform/istd/exception.hpp"
#include "platform/mci/node.hpp"
#include "platform/mci/notification.hpp"
#include "registry/tree_paths.hpp"
#include "test_tree.hpp"
#include "tests/fakes/log_capture.hpp"

namespace
{

using nlohmann::json;
using testhttp::Client;
using testhttp::http::verb;

// A route answered on the I/O thread: names the thread ("0", "1", ... in order of first use).
server::RouteHandler ServingThreadRoute()
{
    auto threads =
        std::make_shared<std::pair<std::mutex, std::map<std::thread::id, std::size_t>>>();
    return [threads](const server::RouteRequest&)
    {
        std::lock_guard<std::mutex> lock(threads->first);
        const auto [it, added] =
            threads->second.emplace(std::this_thread::get_id(), threads->second.size());
        server::RouteResponse response;
        response.body = std::to_string(it->second);
        return response;
    };
}

// A route answered on the I/O thread: the CPUs it may run on, e.g. "2" or "0,1,2".
server::RouteResponse ServingCpus(const server::RouteRequest&)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    ::sched_getaffinity(0, sizeof set, &set);
    server::RouteResponse response;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    {
        if (CPU_ISSET(cpu, &set))
        {
            response.body += (response.body.empty() ? "" : ",") + std::to_string(cpu);
        }
    }
    return response;
}

// A register whose device refuses every write.
class RefusingDeviceLeaf : public ireg::RegNode
{
public:
    RefusingDeviceLeaf() : ireg::RegNode("register", 6) {}
    using ireg::RegNode::OnSet;
    int OnGetValueType(const std::string&) const override { return mci::c_typeInt; }
    void OnSet(const int*, std::size_t, std::size_t) override
    {
        throw istd::DeviceError("FPGA write status 1", true);
    }
};

// A register on a board that cannot be reached: reads and writes fail alike.
class UnreachableLeaf : public ireg::RegNode
{
public:
    UnreachableLeaf() : ireg::RegNode("far", 6) {}
    using ireg::RegNode::OnGet;
    using ireg::RegNode::OnSet;
    int OnGetValueType(const std::string&) const override { return mci::c_typeInt; }
    std::size_t OnGet(int*, std::size_t, std::size_t) const override
    {
        throw istd::Unreachable("Board far_1 does not answer", true);
    }
    void OnSet(const int*, std::size_t, std::size_t) override
    {
        throw istd::Unreachable("Board far_1 does not answer", true);
    }
};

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

class RegistryServerTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        if (m_server)
        {
            m_server->Stop();
        }
        if (!m_dir.empty())
        {
            std::filesystem::remove_all(m_dir);
        }
    }

    void StartServer(server::ServerOptions options = {},
                     const std::map<std::string, server::RouteHandler>& routes = {})
    {
        options.listen = {"127.0.0.1"};
        options.port = 0;
        options.serialKey = tree_paths::SerialKey;
        if (options.threads == 0)
        {
            options.threads = 2;
        }
        m_server = std::make_unique<server::RegistryServer>(m_tree.root, options);
        for (const auto& [path, handler] : routes)
        {
            m_server->AddRoute(path, server::RouteMatch::Exact, handler);
        }
        m_server->Bind();
        m_server->Start();
        m_port = m_server->BoundPort();
    }

    std::string TokenFile(const std::string& token)
    {
        m_dir = std::filesystem::temp_directory_path() /
                ("talvor-server-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
        std::string file = (m_dir / "token").string();
        std::ofstream(file) << token << "\n";
        ::chmod(file.c_str(), 0600);
        return file;
    }

    // An event stream on TARGET, its header read.
    std::unique_ptr<Client> OpenStream(const std::string& target = "/api/v1/events")
    {
        auto stream = std::make_unique<Client>(m_port);
        std::string received;
        EXPECT_TRUE(stream->SendRaw("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"));
        EXPECT_TRUE(stream->ReadUntil(": subscribed\n\n", received)) << received;
        return stream;
    }

    // True once the hub feeds no stream any more, within LIMIT.
    static bool HubEmptiesWithin(std::chrono::milliseconds limit)
    {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (mci::NotificationHub::Instance().HasSubscribers() &&
               std::chrono::steady_clock::now() < deadline)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return !mci::NotificationHub::Instance().HasSubscribers();
    }

    json GetJson(const std::string& target, unsigned expectedStatus = 200)
    {
        Client client(m_port);
        auto response = client.Get(target);
        EXPECT_TRUE(response);
        if (!response)
        {
            return {};
        }
        EXPECT_EQ(response->result_int(), expectedStatus) << target << ": " << response->body();
        return json::parse(response->body(), nullptr, false);
    }

    testtree::Tree m_tree;
    std::unique_ptr<server::RegistryServer> m_server;
    unsigned short m_port = 0;
    std::filesystem::path m_dir;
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

TEST_F(RegistryServerTest, PutAnswersByOutcome)
{
    m_tree.root->Attach(std::make_shared<RefusingDeviceLeaf>());
    m_tree.root->Attach(std::make_shared<UnreachableLeaf>());
    StartServer();
    struct Row
    {
        std::string path;
        std::string body;
        std::string contentType;
        unsigned status;
        std::string error; // part of the error text, for 4xx
    };
    const Row rows[] = {
        // JSON whatever its type (curl -d sends a form type); text/plain stays text.
        {"boards/cpu10/count", R"({"value": 7})", "application/x-www-form-urlencoded", 204, ""},
        {"boards/cpu10/count", "8", "application/x-www-form-urlencoded", 204, ""},
        {"boards/cpu10/count", R"({"value": 8})", "", 204, ""},
        {"boards/cpu1/label", R"({"value": 1})", "text/plain", 204, ""},
        {"boards/cpu1/label", "not json", "application/x-www-form-urlencoded", 204, ""},
        {"boards/cpu10/count", "not json", "application/json", 400, "JSON object"},
        {"boards/cpu1/sensors/ID_1/value", R"({"value": 55.25})", "application/json", 204, ""},
        {"boards/cpu10/count", R"({"value": 9})", "application/json", 204, ""},
        {"boards/cpu1/label", "new label\n", "text/plain", 204, ""},
        {"boards/cpu1/sensors/ID_1/value", R"({"value": -1})", "application/json", 400,
         "negative values are refused"},
        {"boards/cpu1/label", R"({"value": "bad"})", "application/json", 400, "invalid value"},
        {"boards/cpu10/count", R"({"value": 2.5})", "application/json", 400, "whole number"},
        {"boards/cpu10/count", R"({"value": 4294967296})", "application/json", 400, "range"},
        {"boards/cpu10/count", R"({"value": true})", "application/json", 400, "number or"},
        {"boards/cpu10/count", R"({"value": 1)", "application/json", 400, "JSON object"},
        {"boards/cpu10/count", R"([1])", "application/json", 400, "JSON object"},
        {"boards/cpu1/sensors/ID_1/valid", R"({"value": 0})", "application/json", 405,
         "not writable"},
        {"boards/cpu1/sensors", R"({"value": 0})", "application/json", 405, "not writable"},
        {"boards/cpu9/x", R"({"value": 0})", "application/json", 404, "No such node"},
        {"register", R"({"value": 1})", "application/json", 502, "FPGA write status 1"},
        {"far", R"({"value": 1})", "application/json", 503, "does not answer"},
    };
    Client client(m_port);
    for (const Row& row : rows)
    {
        auto response =
            client.Send(verb::put, "/api/v1/nodes/" + row.path, row.body, row.contentType);
        ASSERT_TRUE(response) << row.path << " " << row.body;
        EXPECT_EQ(response->result_int(), row.status) << row.path << " " << row.body;
        if (!row.error.empty())
        {
            EXPECT_NE(response->body().find(row.error), std::string::npos) << response->body();
        }
    }
    EXPECT_EQ(m_tree.value->m_value, 55.25);
    EXPECT_EQ(m_tree.count->m_value, 9);
    EXPECT_EQ(m_tree.label->m_value, "new label");
    EXPECT_EQ(GetJson("/api/v1/nodes/boards/cpu10/count")["value"], 9);
}

TEST_F(RegistryServerTest, UntrustedWriterNeedsTheToken)
{
    server::ServerOptions options;
    options.trusted = {"127.0.0.1/32"};
    options.tokenFile = TokenFile("tok-123");
    StartServer(options);
    const std::string target = "/api/v1/nodes/boards/cpu10/count";

    Client outsider(m_port, "127.0.0.2");
    auto response = outsider.Send(verb::put, target, R"({"value": 5})");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 401);
    EXPECT_EQ(response->body().find("tok-123"), std::string::npos);
    response =
        outsider.Send(verb::put, target, R"({"value": 5})", "application/json", "Bearer tok-12");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 401);
    EXPECT_EQ(m_tree.count->m_value, 3);

    // Reads stay open to everybody.
    response = outsider.Get(target);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200);

    response =
        outsider.Send(verb::put, target, R"({"value": 5})", "application/json", "Bearer tok-123");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 204);
    EXPECT_EQ(m_tree.count->m_value, 5);

    Client trusted(m_port, "127.0.0.1");
    response = trusted.Send(verb::put, target, R"({"value": 6})");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 204);
}

// Who wrote what where, and the outcome with its reason; never the token, at any trace level.
TEST_F(RegistryServerTest, EveryWriteIsLoggedWithoutTheToken)
{
    fakes::LogCapture capture(5);
    server::ServerOptions options;
    options.trusted = {"127.0.0.1/32"};
    options.tokenFile = TokenFile("tok-secret-77");
    StartServer(options);
    Client trusted(m_port, "127.0.0.1");
    Client outsider(m_port, "127.0.0.2");
    const std::string count = "/api/v1/nodes/boards/cpu10/count";
    struct Row
    {
        Client& client;
        std::string target, body, contentType, authorization;
        unsigned status;
        std::string logged;
    };
    const Row rows[] = {
        {trusted, count, R"({"value": 9})", "application/json", "", 204,
         R"(Write from 127.0.0.1 to "boards/cpu10/count" of 9: accepted)"},
        {outsider, count, R"({"value": 5})", "application/json", "Bearer wrong-secret", 401,
         R"(Write from 127.0.0.2 to "boards/cpu10/count" of 5: refused (401): writes from here )"
         R"(need a valid token)"},
        {outsider, count, R"({"value": 2.5})", "application/json", "Bearer tok-secret-77", 400,
         R"(Write from 127.0.0.2 to "boards/cpu10/count" of 2.5: refused (400): value must be )"
         R"(a whole number)"},
        {outsider, "/api/v1/nodes/boards/cpu1/label", "two\nlines\n", "text/plain",
         "Bearer tok-secret-77", 204,
         R"(Write from 127.0.0.2 to "boards/cpu1/label" of "two\x0alines": accepted)"},
        {trusted, "/api/v1/nodes/boards/cpu9", "1", "text/plain", "", 404,
         R"(Write from 127.0.0.1 to "boards/cpu9" of "1": refused (404): No such node: )"
         R"(boards/cpu9)"},
        // A line break in the path cannot forge a line of its own.
        {trusted, "/api/v1/nodes/boards/a%0A2027-01-01%20INFO%20forged", "1", "text/plain", "", 404,
         R"(Write from 127.0.0.1 to "boards/a\x0a2027-01-01 INFO forged" of "1": refused (404): )"
         R"(No such node: boards/a\x0a2027-01-01 INFO forged)"},
    };
    for (const Row& row : rows)
    {
        auto response =
            row.client.Send(verb::put, row.target, row.body, row.contentType, row.authorization);
        ASSERT_TRUE(response) << row.logged;
        EXPECT_EQ(response->result_int(), row.status) << row.logged;
        EXPECT_TRUE(capture.HasLog(istd::LogLevel_e::eInfo, row.logged)) << row.logged;
    }
    EXPECT_FALSE(capture.LogContains("\n"));
    for (const char* secret : {"tok-secret-77", "wrong-secret"})
    {
        EXPECT_FALSE(capture.LogContains(secret));
        for (const fakes::TraceEntry& entry : capture.Traces())
        {
            EXPECT_EQ(entry.text.find(secret), std::string::npos) << entry.text;
        }
    }
}

TEST_F(RegistryServerTest, GroupReadableTokenFileFailsBind)
{
    server::ServerOptions options;
    options.listen = {"127.0.0.1"};
    options.port = 0;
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
    options.port = m_port;
    server::RegistryServer second(m_tree.root, options);
    try
    {
        second.Bind();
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

TEST_F(RegistryServerTest, WritesAfterRefuseWritesAnswer503)
{
    StartServer();
    m_server->RefuseWrites();
    Client client(m_port);
    auto response = client.Send(verb::put, "/api/v1/nodes/boards/cpu10/count", R"({"value": 8})");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 503);
    EXPECT_EQ(m_tree.count->m_value, 3);
    response = client.Get("/api/v1/nodes/boards/cpu10/count");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200);
    EXPECT_EQ(json::parse(response->body())["value"], 3);
}

TEST_F(RegistryServerTest, EventsArriveBelowThePrefixOnly)
{
    StartServer();
    Client stream(m_port);
    ASSERT_TRUE(stream.SendRaw("GET /api/v1/events?path=boards/cpu1 HTTP/1.1\r\n"
                               "Host: x\r\n\r\n"));
    std::string received;
    ASSERT_TRUE(stream.ReadUntil(": subscribed\n\n", received)) << received;
    EXPECT_NE(received.find("text/event-stream"), std::string::npos);

    mci::Node root(m_tree.root, mci::c_noRelPath);
    // The sibling goes first: if it leaked through, it would be the first data line.
    root["boards"]["cpu10"]["count"].Emit(0, istd::Any(1.0));
    root["boards"]["cpu1"]["sensors"]["ID_1"]["value"].Emit(1, istd::Any(72.5));
    received.clear();
    ASSERT_TRUE(stream.ReadUntil("\n\n", received)) << received;
    ASSERT_EQ(received.rfind("data: ", 0), 0u) << received;
    const json event = json::parse(received.substr(6, received.find('\n') - 6));
    EXPECT_EQ(event["path"], "boards/cpu1/sensors/ID_1/value");
    EXPECT_EQ(event["type"], 1);
    EXPECT_EQ(event["value"], 72.5);
    EXPECT_TRUE(event["time"].is_string());

    GetJson("/api/v1/events?path=boards/cpu2", 404);
}

// A stream that falls behind keeps each path's latest value; it ends, visibly, only when the
// paths waiting for it no longer fit.
TEST_F(RegistryServerTest, SlowEventReaderGetsLatestValuesOrIsCutOffVisibly)
{
    server::ServerOptions options;
    options.eventLogLength = 4;
    options.eventLatestPaths = 1000;
    options.threads = 1;
    StartServer(options);
    auto stream = OpenStream();
    std::string received;

    // Emitted faster than one thread writes them: one path's values merge while they wait.
    const std::string big(512, 'x');
    mci::Notification notification;
    for (int i = 0; i < 20000; ++i)
    {
        notification.path = "boards/cpu1/sensors/ID_1/value";
        notification.value = istd::Any(static_cast<double>(i));
        mci::NotificationHub::Instance().Publish(notification);
    }
    ASSERT_TRUE(stream->ReadUntil("\"value\":19999,", received, std::chrono::seconds(10)));
    EXPECT_EQ(received.find("event: overflow"), std::string::npos);

    // Distinct paths, far more than the socket buffers hold: they cannot merge.
    for (int i = 0; i < 20000; ++i)
    {
        notification.path = "boards/cpu1/n" + std::to_string(i);
        notification.value = istd::Any(big);
        mci::NotificationHub::Instance().Publish(notification);
    }
    ASSERT_TRUE(stream->ReadUntil("event: overflow", received, std::chrono::seconds(10)));
    EXPECT_TRUE(stream->ClosedWithin(std::chrono::seconds(5)));
    EXPECT_TRUE(HubEmptiesWithin(std::chrono::milliseconds(500))); // no longer fed
}

// Batches published in a burst reach the stream once the burst ends, in their order.
TEST_F(RegistryServerTest, EventsOfABurstArriveAtItsEnd)
{
    StartServer();
    auto stream = OpenStream();
    {
        const mci::NotificationHub::Burst burst;
        for (const char* path : {"boards/cpu1/a", "boards/cpu1/b"})
        {
            mci::Notification notification;
            notification.path = path;
            notification.value = istd::Any(1.0);
            mci::NotificationHub::Instance().Publish(
                std::span<const mci::Notification>(&notification, 1));
        }
    }
    std::string received;
    ASSERT_TRUE(stream->ReadUntil("boards/cpu1/b", received)) << received;
    EXPECT_LT(received.find("boards/cpu1/a"), received.find("boards/cpu1/b"));
}

// A client that stops reading holds its stream only for the stall time, not for as long as
// the kernel's buffers take to fill and time out.
TEST_F(RegistryServerTest, EventStreamWhoseClientStopsReadingIsClosed)
{
    server::ServerOptions options;
    options.eventStallSeconds = 1;
    options.threads = 1;
    StartServer(options);
    auto stream = OpenStream();

    // Far more than the socket buffers hold, none of it read.
    mci::Notification notification;
    notification.value = istd::Any(std::string(1024, 'x'));
    std::vector<mci::Notification> batch;
    for (int i = 0; i < 16000; ++i)
    {
        notification.path = "boards/cpu1/n" + std::to_string(i);
        batch.push_back(notification);
    }
    mci::NotificationHub::Instance().Publish(std::span<const mci::Notification>(batch));
    EXPECT_TRUE(HubEmptiesWithin(std::chrono::seconds(10)));
    EXPECT_EQ(GetJson("/healthz")["status"], "ok");
}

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

TEST_F(RegistryServerTest, KeepAliveClientsAreServedConcurrently)
{
    StartServer();
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
    {
        threads.emplace_back(
            [&]
            {
                Client client(m_port);
                for (int i = 0; i < 50; ++i)
                {
                    auto response = client.Get("/api/v1/nodes/boards/cpu1/sensors/ID_1/value");
                    if (response && response->result_int() == 200 &&
                        json::parse(response->body())["value"] == 41.5)
                    {
                        ++good;
                    }
                }
            });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(good.load(), 8 * 50);
}

TEST_F(RegistryServerTest, ConnectionsAreSharedEvenlyByTheThreadsAndStayOnTheirs)
{
    server::ServerOptions options;
    options.threads = 4;
    StartServer(options, {{"/thread", ServingThreadRoute()}});
    const auto servingThread = [](Client& client)
    {
        auto response = client.Get("/thread");
        return response && response->result_int() == 200 ? response->body() : std::string("failed");
    };
    std::vector<std::unique_ptr<Client>> clients;
    std::map<std::string, int> perThread;
    for (int c = 0; c < 12; ++c)
    {
        clients.push_back(std::make_unique<Client>(m_port));
        ++perThread[servingThread(*clients.back())];
    }
    EXPECT_EQ(perThread, (std::map<std::string, int>{{"0", 3}, {"1", 3}, {"2", 3}, {"3", 3}}));
    // A keep-alive connection is served by the thread that took it.
    std::vector<std::string> first;
    for (auto& client : clients)
    {
        first.push_back(servingThread(*client));
    }
    for (std::size_t c = 0; c < clients.size(); ++c)
    {
        EXPECT_EQ(servingThread(*clients[c]), first[c]) << "connection " << c;
    }
}

// Connections of one address arriving at once on every thread: its limit holds exactly, the
// admitted ones are spread over all threads, and what a closed one held is taken again.
TEST_F(RegistryServerTest, PerAddressLimitHoldsAcrossAllThreads)
{
    server::ServerOptions options;
    options.threads = 4;
    options.trusted = {"127.0.0.1/32"};
    options.limits.perPeer = 6;
    StartServer(options, {{"/thread", ServingThreadRoute()}});
    constexpr int c_clients = 24;
    std::vector<std::unique_ptr<Client>> clients(c_clients);
    std::vector<std::string> answers(c_clients);
    {
        std::vector<std::thread> openers;
        for (int t = 0; t < 4; ++t)
        {
            openers.emplace_back(
                [&, t]
                {
                    for (int c = t; c < c_clients; c += 4)
                    {
                        clients[c] = std::make_unique<Client>(m_port, "127.0.0.3");
                        auto response = clients[c]->Get("/thread");
                        answers[c] = !response ? "none"
                                     : response->result_int() == 200
                                         ? "thread " + response->body()
                                         : std::to_string(response->result_int());
                    }
                });
        }
        for (auto& opener : openers)
        {
            opener.join();
        }
    }
    std::set<std::string> threads;
    std::vector<int> admitted;
    for (int c = 0; c < c_clients; ++c)
    {
        if (answers[c].rfind("thread ", 0) == 0)
        {
            threads.insert(answers[c]);
            admitted.push_back(c);
        }
        else
        {
            EXPECT_EQ(answers[c], "503") << "connection " << c;
        }
    }
    EXPECT_EQ(admitted.size(), options.limits.perPeer);
    EXPECT_EQ(threads.size(), 4u);

    // Two admitted ones close; of the refused ones opened again, exactly two get in.
    clients[admitted[0]].reset();
    clients[admitted[1]].reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    for (int c = 0; c < c_clients; ++c)
    {
        if (answers[c] == "503")
        {
            clients[c].reset();
        }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<std::thread> reopeners;
    std::atomic<int> again{0};
    for (std::size_t c = 0; c < c_clients - options.limits.perPeer; ++c)
    {
        reopeners.emplace_back(
            [&]
            {
                Client client(m_port, "127.0.0.3");
                auto response = client.Get("/thread");
                again += response && response->result_int() == 200 ? 1 : 0;
                // Held until every reopened one has its answer.
                std::this_thread::sleep_for(std::chrono::milliseconds(300));
            });
    }
    for (auto& reopener : reopeners)
    {
        reopener.join();
    }
    EXPECT_EQ(again.load(), 2);
}

// The CPUs this process may use; confines the process (and the threads it starts from now on)
// to the first few of them until Restore or the end of the scope.
class CpuMask
{
public:
    CpuMask()
    {
        CPU_ZERO(&m_original);
        ::sched_getaffinity(0, sizeof m_original, &m_original);
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        {
            if (CPU_ISSET(cpu, &m_original))
            {
                m_cpus.push_back(cpu);
            }
        }
    }
    ~CpuMask() { Restore(); }
    const std::vector<int>& Cpus() const { return m_cpus; }
    bool ConfineToFirst(std::size_t count) const
    {
        cpu_set_t set;
        CPU_ZERO(&set);
        for (std::size_t i = 0; i < count && i < m_cpus.size(); ++i)
        {
            CPU_SET(m_cpus[i], &set);
        }
        return ::sched_setaffinity(0, sizeof set, &set) == 0;
    }
    void Restore() const { ::sched_setaffinity(0, sizeof m_original, &m_original); }

private:
    cpu_set_t m_original;
    std::vector<int> m_cpus;
};

// Confined to exactly as many CPUs as threads, each thread gets one of them; with a spare CPU
// the threads keep the whole set.
TEST_F(RegistryServerTest, ThreadsArePinnedOnlyWhenTheCpusJustSuffice)
{
    const CpuMask mask;
    const std::vector<int>& cpus = mask.Cpus();
    if (cpus.size() < 3)
    {
        GTEST_SKIP() << "needs three CPUs";
    }
    const auto cpuList = [&](std::size_t count)
    {
        std::string text;
        for (std::size_t i = 0; i < count; ++i)
        {
            text += (i == 0 ? "" : ",") + std::to_string(cpus[i]);
        }
        return text;
    };
    struct Row
    {
        std::size_t allowed;
        std::set<std::string> seen; // by two connections
    };
    const Row rows[] = {
        {2, {std::to_string(cpus[0]), std::to_string(cpus[1])}},
        {3, {cpuList(3)}},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.allowed);
        // Threads inherit the mask of the thread that starts them.
        ASSERT_TRUE(mask.ConfineToFirst(row.allowed));
        server::ServerOptions options;
        options.threads = 2;
        StartServer(options, {{"/cpus", ServingCpus}});
        mask.Restore();
        std::set<std::string> seen;
        Client first(m_port);
        Client second(m_port);
        for (Client* client : {&first, &second})
        {
            auto response = client->Get("/cpus");
            ASSERT_TRUE(response);
            seen.insert(response->body());
        }
        EXPECT_EQ(seen, row.seen);
        m_server->Stop();
    }
}

TEST_F(RegistryServerTest, AddedRoutesAreServedBesideTheRegistry)
{
    std::vector<server::RouteRequest> seen;
    std::mutex seenMutex;
    const auto echo = [&](const std::string& name)
    {
        return [&, name](const server::RouteRequest& request)
        {
            std::lock_guard<std::mutex> lock(seenMutex);
            seen.push_back(request);
            server::RouteResponse response;
            response.contentType = "text/plain";
            response.body = name;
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
    m_server->AddRoute("/", server::RouteMatch::Prefix, echo("page"));
    m_server->AddRoute("/api/v1/history", server::RouteMatch::Exact, echo("history"), true);
    m_server->AddRoute("/metrics", server::RouteMatch::Exact,
                       [](const server::RouteRequest&) -> server::RouteResponse
                       { throw std::runtime_error("exposition failed"); });
    EXPECT_THROW(m_server->AddRoute("/metrics", server::RouteMatch::Exact, echo("again")),
                 std::logic_error);
    m_server->Bind();
    m_server->Start();
    m_port = m_server->BoundPort();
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
        if (row.status == 200 && row.body != "")
        {
            EXPECT_EQ((*response)["X-Route"], row.body + "X-Injected: 1");
        }
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].path, "/api/v1/history");
    EXPECT_EQ(seen[0].query, (std::map<std::string, std::string>{{"n", "5"}, {"sensor", "a b"}}));
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].host, "127.0.0.1");
    EXPECT_EQ(seen[0].peer, "127.0.0.1");
    EXPECT_TRUE(seen[0].trusted);
    EXPECT_EQ(seen[1].path, "/index.html");
    EXPECT_FALSE(seen[1].trusted);
    EXPECT_TRUE(seen[2].trusted); // by its token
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

// Without a thread count the server runs one io thread per CPU it may use: the affinity mask,
// not the machine's CPUs.
TEST_F(RegistryServerTest, DefaultThreadCountFollowsTheAffinityMask)
{
    const CpuMask mask;
    for (std::size_t allowed = 1; allowed <= std::min<std::size_t>(mask.Cpus().size(), 2);
         ++allowed)
    {
        SCOPED_TRACE(allowed);
        ASSERT_TRUE(mask.ConfineToFirst(allowed));
        m_server = std::make_unique<server::RegistryServer>(m_tree.root,
                                                            []
                                                            {
                                                                server::ServerOptions options;
                                                                options.listen = {"127.0.0.1"};
                                                                options.port = 0;
                                                                return options;
                                                            }());
        m_server->AddRoute("/thread", server::RouteMatch::Exact, ServingThreadRoute());
        m_server->Bind();
        m_server->Start();
        mask.Restore();
        m_port = m_server->BoundPort();
        std::set<std::string> threads;
        std::vector<std::unique_ptr<Client>> clients;
        for (int c = 0; c < 6; ++c)
        {
            clients.push_back(std::make_unique<Client>(m_port));
            auto response = clients.back()->Get("/thread");
            ASSERT_TRUE(response);
            threads.insert(response->body());
        }
        EXPECT_EQ(threads.size(), allowed);
        m_server->Stop();
    }
}

TEST_F(RegistryServerTest, HealthAndDump)
{
    StartServer();
    m_server->SetHealthProvider([] { return json{{"workers", {{"monitor", "running"}}}}; });
    const json health = GetJson("/healthz");
    EXPECT_EQ(health["status"], "ok");
    EXPECT_EQ(health["workers"]["monitor"], "running");

    Client client(m_port);
    auto dump = client.Get("/api/v1/dump?path=boards/cpu10&depth=1");
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->result_int(), 200);
    EXPECT_EQ(dump->body(),
              mci::Node(m_tree.root, "boards/cpu10").DumpSubTree(1, 0, mci::c_defMaxValueLen));
    EXPECT_EQ(dump->body(), "cpu10\n  count = 3\n");
    dump = client.Get("/api/v1/dump?path=none");
    ASSERT_TRUE(dump);
    EXPECT_EQ(dump->result_int(), 404);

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
    ASSERT_TRUE(idle.Get("/healthz"));
    m_server->Stop();
    m_server->Stop();
    EXPECT_FALSE(mci::NotificationHub::Instance().HasSubscribers());
    EXPECT_TRUE(stream.ClosedWithin(std::chrono::seconds(2)));
    EXPECT_TRUE(idle.ClosedWithin(std::chrono::seconds(2)));
    // Emitting after the stop reaches nobody and does not crash.
    mci::Node(m_tree.root, "boards/cpu10/count").Emit(0, istd::Any(1));
}

} // namespace
