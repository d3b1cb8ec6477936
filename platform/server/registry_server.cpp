// The server's life: bind every listener, run one io_context per thread, stop cleanly.
#include "platform/server/registry_server.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include "platform/istd/thread_name.hpp"
#include "platform/server/event_session.hpp"
#include "platform/server/listener.hpp"
#include "platform/server/registry_routes.hpp"
#include "platform/server/server_context.hpp"
#include "platform/server/write_record.hpp"

namespace server
{
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace
{

constexpr std::size_t c_maxDefaultThreads = 4;

std::string Describe(const tcp::endpoint& endpoint)
{
    const std::string address = endpoint.address().to_string();
    return (endpoint.address().is_v6() ? "[" + address + "]" : address) + ":" +
           std::to_string(endpoint.port());
}

// A plain socket, no SO_REUSEPORT: a second daemon on the same port fails to bind.
tcp::acceptor OpenAcceptor(asio::io_context& ioc, const tcp::endpoint& endpoint, bool v6Only)
{
    tcp::acceptor acceptor(ioc);
    boost::system::error_code ec;
    acceptor.open(endpoint.protocol(), ec);
    if (!ec)
    {
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    }
    if (!ec)
    {
        // Every accepted connection inherits it: no option call per connection.
        acceptor.set_option(tcp::no_delay(true), ec);
    }
    if (!ec && endpoint.address().is_v6())
    {
        acceptor.set_option(asio::ip::v6_only(v6Only), ec);
    }
    if (!ec)
    {
        acceptor.bind(endpoint, ec);
    }
    if (!ec)
    {
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    }
    if (ec)
    {
        throw std::runtime_error("cannot listen on " + Describe(endpoint) + ": " + ec.message());
    }
    return acceptor;
}

// Another descriptor of ACCEPTOR's listening socket, for CONTEXT's thread to accept on.
tcp::acceptor DuplicateAcceptor(asio::io_context& context, tcp::acceptor& acceptor)
{
    const int fd = ::dup(acceptor.native_handle());
    if (fd < 0)
    {
        throw std::runtime_error("cannot listen on " + Describe(acceptor.local_endpoint()) + ": " +
                                 std::strerror(errno));
    }
    return tcp::acceptor(context, acceptor.local_endpoint().protocol(), fd);
}

// The CPUs this process may run on, in order; empty when unknown.
std::vector<int> AllowedCpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (::sched_getaffinity(0, sizeof set, &set) == 0)
    {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        {
            if (CPU_ISSET(cpu, &set))
            {
                cpus.push_back(cpu);
            }
        }
    }
    return cpus;
}

// Every connection, refused ones too for a moment, holds a descriptor: the soft limit of 1024
// that services start with would refuse connections before the server's own limits do.
void RaiseDescriptorLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max)
    {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void PinCallingThread(int cpu)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    // Best effort: an unpinned thread still serves.
    ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// Each second, the counts of refused writes that fell due while no refusal came to write them.
void ArmWriteCountTimer(asio::steady_timer& timer, WriteRecords& records)
{
    timer.expires_after(std::chrono::seconds(1));
    timer.async_wait(
        [&timer, &records](const boost::system::error_code& error)
        {
            if (!error)
            {
                LogDueCounts(records);
                ArmWriteCountTimer(timer, records);
            }
        });
}

} // namespace

struct RegistryServer::Impl
{
    Impl(std::shared_ptr<mci::TreeNode> root, ServerOptions options)
        : context(std::move(root), std::move(options))
    {
    }

    // Declared in destruction order: listeners and contexts go before what they refer to.
    ServerContext context;
    std::mutex lifeMutex;
    bool bound = false;
    bool started = false;
    bool stopped = false;
    unsigned short port = 0;
    std::unique_ptr<AcceptBalance> balance; // outlives the contexts: their sessions hold shares
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<std::shared_ptr<Listener>> listeners; // one per address and thread
    std::unique_ptr<asio::steady_timer> writeCountTimer;
    std::vector<std::thread> threads;
};

RegistryServer::RegistryServer(std::shared_ptr<mci::TreeNode> root, ServerOptions options)
    : m_impl(std::make_unique<Impl>(std::move(root), std::move(options)))
{
    if (!m_impl->context.root)
    {
        throw std::invalid_argument("registry server needs a tree");
    }
    ServerOptions& o = m_impl->context.options;
    o.idleTimeoutSeconds = std::max(o.idleTimeoutSeconds, 1u);
    o.eventLogLength = std::max<std::size_t>(o.eventLogLength, 1);
    o.firstRequestTimeoutSeconds = std::max(o.firstRequestTimeoutSeconds, 1u);
    o.eventStallSeconds = std::max(o.eventStallSeconds, 1u);
    if (o.threads == 0)
    {
        // The CPUs the process may use, not those the machine has: more threads than CPUs only
        // take turns on them, and a request waits for its thread's turn.
        o.threads = std::clamp<std::size_t>(AllowedCpus().size(), 1, c_maxDefaultThreads);
    }
    AddRegistryRoutes(m_impl->context.router, m_impl->context);
}

RegistryServer::~RegistryServer()
{
    Stop();
}

void RegistryServer::UpdateAccess(const ServerOptions& options)
{
    ServerContext& context = m_impl->context;
    context.access.Update(options.trusted, options.hostNames, options.tokenFile);
    context.peers.SetLimits(options.limits);
}

void RegistryServer::Bind()
{
    std::lock_guard<std::mutex> lock(m_impl->lifeMutex);
    if (m_impl->bound)
    {
        return;
    }
    ServerContext& context = m_impl->context;
    const ServerOptions& options = context.options;
    context.access.SetTrusted(options.trusted);
    context.access.SetHostNames(options.hostNames);
    if (!options.tokenFile.empty())
    {
        context.access.LoadTokenFile(options.tokenFile);
    }
    if (options.tls.IsOn())
    {
        context.tls = std::make_unique<TlsContext>(options.tls);
    }

    std::vector<asio::ip::address> addresses;
    bool anyV4 = false;
    for (const std::string& text : options.listen)
    {
        boost::system::error_code ec;
        asio::ip::address address = asio::ip::make_address(text, ec);
        if (ec)
        {
            throw std::runtime_error("cannot listen on " + text + ": not an address");
        }
        anyV4 = anyV4 || (address.is_v4() && address.to_v4().is_unspecified());
        addresses.push_back(address);
    }
    if (addresses.empty())
    {
        throw std::runtime_error("no address to listen on");
    }

    unsigned short port = options.port;
    std::vector<std::unique_ptr<asio::io_context>> contexts;
    std::vector<std::shared_ptr<Listener>> listeners;
    for (std::size_t t = 0; t < options.threads; ++t)
    {
        // One thread each; emitters and the blocking pool post to them from other threads.
        contexts.push_back(std::make_unique<asio::io_context>(1));
    }
    for (auto& ioc : contexts)
    {
        context.outboxes.emplace(ioc.get(), std::make_unique<IoOutbox>(*ioc));
    }
    auto balance = std::make_unique<AcceptBalance>(contexts.size());
    for (const asio::ip::address& address : addresses)
    {
        // "::" next to "0.0.0.0" must leave IPv4 to the other socket.
        tcp::acceptor acceptor =
            OpenAcceptor(*contexts.front(), tcp::endpoint(address, port), anyV4);
        port = acceptor.local_endpoint().port();
        // Every other thread accepts on a descriptor of its own for the same socket.
        for (std::size_t t = 1; t < contexts.size(); ++t)
        {
            listeners.push_back(std::make_shared<Listener>(
                *contexts[t], DuplicateAcceptor(*contexts[t], acceptor), context, *balance, t));
        }
        listeners.push_back(std::make_shared<Listener>(*contexts.front(), std::move(acceptor),
                                                       context, *balance, 0));
    }
    m_impl->port = port;
    m_impl->contexts = std::move(contexts);
    m_impl->balance = std::move(balance);
    m_impl->listeners = std::move(listeners);
    m_impl->bound = true;
}

void RegistryServer::AddRoute(std::string path, RouteMatch match, RouteHandler handler,
                              bool mayBlock)
{
    std::lock_guard<std::mutex> lock(m_impl->lifeMutex);
    if (m_impl->started || m_impl->stopped)
    {
        throw std::logic_error("registry server: routes are added before Start: " + path);
    }
    m_impl->context.router.Add(std::move(path), match, std::move(handler), mayBlock);
}

void RegistryServer::AddRoute(std::string path, RouteMatch match, RoutePlanner planner)
{
    std::lock_guard<std::mutex> lock(m_impl->lifeMutex);
    if (m_impl->started || m_impl->stopped)
    {
        throw std::logic_error("registry server: routes are added before Start: " + path);
    }
    m_impl->context.router.Add(std::move(path), match, std::move(planner));
}

bool RegistryServer::ReloadTls()
{
    TlsContext* tls = m_impl->context.tls.get();
    return tls == nullptr || tls->Reload();
}

void RegistryServer::Start()
{
    std::lock_guard<std::mutex> lock(m_impl->lifeMutex);
    if (!m_impl->bound || m_impl->started || m_impl->stopped)
    {
        throw std::logic_error("registry server: Start needs a Bind and no Stop before it");
    }
    RaiseDescriptorLimit();
    const ServerOptions& options = m_impl->context.options;
    m_impl->context.pool = std::make_unique<BlockingPool>(
        options.blockingThreads, options.blockingQueue, options.blockingQueuePerKey);
    for (auto& listener : m_impl->listeners)
    {
        listener->Run();
    }
    m_impl->writeCountTimer = std::make_unique<asio::steady_timer>(*m_impl->contexts.front());
    ArmWriteCountTimer(*m_impl->writeCountTimer, m_impl->context.writeRecords);
    // Confined to as many CPUs as it has threads, the process gets one thread per CPU: left to
    // the scheduler, two busy threads sometimes share a CPU while another idles, and requests on
    // them wait a whole time slice. With spare CPUs the scheduler is left free to avoid busy ones.
    const std::vector<int> cpus = AllowedCpus();
    const bool pin = m_impl->contexts.size() > 1 && cpus.size() == m_impl->contexts.size();
    for (std::size_t t = 0; t < m_impl->contexts.size(); ++t)
    {
        asio::io_context* context = m_impl->contexts[t].get();
        const int cpu = pin ? cpus[t] : -1;
        m_impl->threads.emplace_back(
            [context, cpu, t]
            {
                istd::NameThisThread("io-" + std::to_string(t));
                if (cpu >= 0)
                {
                    PinCallingThread(cpu);
                }
                auto guard = asio::make_work_guard(*context);
                for (;;)
                {
                    try
                    {
                        context->run();
                        return;
                    }
                    catch (...)
                    {
                        // A handler that throws loses its own connection, not the thread.
                    }
                }
            });
    }
    m_impl->started = true;
}

void RegistryServer::RefuseWrites()
{
    m_impl->context.refuseWrites.store(true, std::memory_order_release);
}

void RegistryServer::Stop()
{
    try
    {
        std::lock_guard<std::mutex> lock(m_impl->lifeMutex);
        if (m_impl->stopped)
        {
            return;
        }
        m_impl->stopped = true;
        m_impl->context.refuseWrites.store(true);
        // After this no emitter posts to a context that is about to go away.
        m_impl->context.eventLog->Stop();
        for (auto& ioc : m_impl->contexts)
        {
            ioc->stop();
        }
        for (auto& thread : m_impl->threads)
        {
            if (thread.joinable())
            {
                thread.join();
            }
        }
        m_impl->threads.clear();
        m_impl->writeCountTimer.reset(); // before its context goes
        // Running board calls end first; the jobs still waiting are dropped with their sessions.
        if (m_impl->context.pool)
        {
            m_impl->context.pool->Stop();
        }
        LogHeldCounts(m_impl->context.writeRecords);
        for (auto& [ioc, outbox] : m_impl->context.outboxes)
        {
            outbox->Clear();
        }
        // No parked acceptor is resumed into a context that is going away.
        if (m_impl->balance)
        {
            m_impl->balance->Stop();
        }
        m_impl->listeners.clear();
        // Destroying a context destroys its pending handlers and with them the sessions.
        for (auto& ioc : m_impl->contexts)
        {
            ioc.reset();
        }
        m_impl->contexts.clear();
    }
    catch (...)
    {
        // Stop runs from destructors and the stop path: it must not throw.
    }
}

RegistryAccess RegistryServer::Access()
{
    std::lock_guard<std::mutex> lock(m_impl->lifeMutex);
    ServerContext& context = m_impl->context;
    if (!m_impl->started || !context.pool)
    {
        throw std::logic_error("registry server: Access needs a Start");
    }
    return RegistryAccess{*context.root,    *context.pool,        context.options.serialKey,
                          context.access,   context.refuseWrites, context.writeRecords,
                          *context.eventLog};
}

void RegistryServer::SetHealthProvider(std::function<nlohmann::json()> provider)
{
    std::lock_guard<std::mutex> lock(m_impl->context.healthMutex);
    m_impl->context.healthProvider = std::move(provider);
}

unsigned short RegistryServer::BoundPort() const
{
    std::lock_guard<std::mutex> lock(m_impl->lifeMutex);
    return m_impl->port;
}

} // namespace server
