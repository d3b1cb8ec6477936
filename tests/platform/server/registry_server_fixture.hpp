// The registry server started in-process on 127.0.0.1 on a small tree, with what its tests share:
// the server's start, token files, event streams, JSON reads, and a leaf whose board cannot be
// reached.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "http_client.hpp"
#include "platform/istd/exception.hpp"
#include "platform/mci/notification.hpp"
#include "platform/server/registry_server.hpp"
#include "registry/tree_paths.hpp"
#include "test_tree.hpp"

namespace server_test
{

using nlohmann::json;
using testhttp::Client;
using testhttp::http::verb;

// A register on a board that cannot be reached: reads and writes fail alike.
class UnreachableLeaf : public ireg::RegNode
{
public:
    // The name is also the leaf's path once it is attached to the root, so tests address it as
    // "far".
    UnreachableLeaf() : ireg::RegNode("far", 6) {}
    using ireg::RegNode::OnGet;
    using ireg::RegNode::OnSet;
    int OnGetValueType(const std::string&) const override { return mci::c_typeInt; }
    // Overriding one OnGet overload hides the inherited ones, which is why the using declarations
    // above bring the others back; the same goes for OnSet.
    std::size_t OnGet(int*, std::size_t, std::size_t) const override
    {
        throw istd::Unreachable("Board far_1 does not answer", true);
    }
    void OnSet(const int*, std::size_t, std::size_t) override
    {
        throw istd::Unreachable("Board far_1 does not answer", true);
    }
};

class RegistryServerTest : public ::testing::Test
{
protected:
    // Stops the server before its token directory is removed. Tests that build a local server
    // leave m_server null, and those that never call TokenFile leave m_dir empty, so both steps
    // are conditional.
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

    // Takes the options by value and overwrites listen, port and serialKey, so a caller's settings
    // for these three have no effect.
    void StartServer(server::ServerOptions options = {},
                     const std::map<std::string, server::RouteHandler>& routes = {})
    {
        options.listen = {"127.0.0.1"};
        // Port 0 lets the system pick a free port; the real one is known only after Bind and is
        // read back through BoundPort.
        options.port = 0;
        options.serialKey = tree_paths::SerialKey;
        // A count of 0 becomes 2 here, so a test of the server's own default has to construct the
        // server itself.
        if (options.threads == 0)
        {
            options.threads = 2;
        }
        m_server = std::make_unique<server::RegistryServer>(m_tree.root, options);
        // Routes go in before Start, because AddRoute throws std::logic_error on a running server.
        for (const auto& [path, handler] : routes)
        {
            m_server->AddRoute(path, server::RouteMatch::Exact, handler);
        }
        m_server->Bind();
        m_server->Start();
        m_port = m_server->BoundPort();
    }

    // The directory name joins process id and test name, so test processes running side by side do
    // not share a file. The mode ends as 0600 because Bind refuses a group-readable token file.
    std::string TokenFile(const std::string& token)
    {
        m_dir = std::filesystem::temp_directory_path() /
                ("talvor-server-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(m_dir);
        std::string file = (m_dir / "token").string();
        // The temporary stream closes at the end of this statement, so the token is on file before
        // the mode changes.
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
        // Waiting for this line means the subscription is in place before the caller goes on.
        // EXPECT is used since ASSERT cannot return from a non-void function.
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
        // Asks the hub again instead of reporting a timeout, so streams that end just at the
        // deadline still count.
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
        // With exceptions off, a body that is not JSON yields a discarded value instead of
        // throwing.
        return json::parse(response->body(), nullptr, false);
    }

    // Declared before m_server, so it is destroyed after the server that was given its root.
    testtree::Tree m_tree;
    std::unique_ptr<server::RegistryServer> m_server;
    unsigned short m_port = 0;
    std::filesystem::path m_dir;
};

} // namespace server_test
