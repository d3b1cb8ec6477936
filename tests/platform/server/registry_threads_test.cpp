// The I/O threads: keep-alive clients side by side, connections shared and kept, per-address
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include <sched.h>

#include "registry_server_fixture.hpp"

namespace server_test
{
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

} // namespace
} // namespace server_test
