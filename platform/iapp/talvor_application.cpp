// The application object: its hooks' defaults, the configuration, the registry root and the
// routes, for everything that runs inside it. Run's wiring of the server and the board backends
// lives in application_run.cpp and the files it calls on, so a worker's test links this part
// alone.
#include "platform/iapp/talvor_application.hpp"

#include <atomic>

#include "platform/iapp/application_state.hpp"
#include "platform/istd/exception.hpp"

namespace iapp
{

namespace
{
// Not an owner: the constructor sets it, the destructor clears it, and Instance() may read it from
// any thread.
std::atomic<TalvorApplication*> g_instance{nullptr};
} // namespace

TalvorApplication::TalvorApplication(std::string name, bool synchronised, bool networkService)
    : m_state(std::make_unique<State>())
{
    if (synchronised || networkService)
    {
        throw istd::Exception("synchronised and network-service applications are not supported",
                              true);
    }
    m_state->name = std::move(name);
    // Published last, after everything here that can throw: a constructor that throws never
    // reaches its own destructor, which is what clears the pointer.
    g_instance.store(this);
}

TalvorApplication::~TalvorApplication()
{
    TalvorApplication* self = this;
    // Clears the pointer only while it still names this object. With A built, then B, destroying A
    // leaves B registered. A failed exchange writes the current pointer into its first argument,
    // hence the local copy of this.
    g_instance.compare_exchange_strong(self, nullptr);
}

std::string TalvorApplication::ApplicationName() const
{
    return m_state->name;
}

TalvorBoard* TalvorApplication::CreateBoard(const bmc::Board* /*board*/)
{
    return nullptr;
}

TalvorApplication& TalvorApplication::Instance()
{
    TalvorApplication* app = g_instance.load();
    if (app == nullptr)
    {
        throw istd::Exception("no application is running", true);
    }
    return *app;
}

icfg::Configuration TalvorApplication::GetConfig() const
{
    // Held while the handle is copied, since TakeConfiguration may replace it on another thread.
    std::lock_guard<std::mutex> lock(m_state->configMutex);
    return m_state->config;
}

std::uint64_t TalvorApplication::ConfigGeneration() const
{
    return m_state->configGeneration.load();
}

TalvorApplication::ConfigStatus TalvorApplication::GetConfigStatus() const
{
    std::lock_guard<std::mutex> lock(m_state->configMutex);
    ConfigStatus status = m_state->configStatus;
    // The number is kept in its own atomic, so it is filled into the copy here. TakeConfiguration
    // moves it under the same mutex, so the checksum and the generation returned belong to one
    // configuration.
    status.generation = m_state->configGeneration.load();
    return status;
}

mci::Node TalvorApplication::GetRegistry() const
{
    return mci::Node(m_state->root, mci::c_noRelPath);
}

void TalvorApplication::AddRegNode(const std::shared_ptr<mci::TreeNode>& node)
{
    if (node)
    {
        // The tree may already be served: a fans node made once its board answered.
        m_state->root->AddToPublished(node);
    }
}

void TalvorApplication::RemoveRegNode(const std::string& name)
{
    m_state->root->RemoveFromPublished(name);
}

void TalvorApplication::AddRoute(std::string path, server::RouteMatch match,
                                 server::RouteHandler handler, bool mayBlock)
{
    // The callable itself tells whether routes can be taken yet. It is tested before the path is
    // moved away, so the exception can still name it.
    if (!m_state->addRoute)
    {
        throw istd::Exception("routes are added from OnRegistryAdd on: " + path, true);
    }
    m_state->addRoute(std::move(path), match, std::move(handler), mayBlock);
}

void TalvorApplication::AddPlannedRoute(std::string path, server::RouteMatch match,
                                        server::RoutePlanner planner)
{
    if (!m_state->addPlannedRoute)
    {
        throw istd::Exception("routes are added from OnRegistryAdd on: " + path, true);
    }
    m_state->addPlannedRoute(std::move(path), match, std::move(planner));
}

std::string TalvorApplication::LogFileDir() const
{
    return m_state->logDir;
}

void TalvorApplication::SetConfigForTest(icfg::Configuration configuration)
{
    // Goes the way of a real load, so a test also sees the generation move and the checksum
    // change.
    TakeConfiguration(std::move(configuration));
}

void TalvorApplication::TakeConfiguration(icfg::Configuration configuration)
{
    // One lock over all four updates, so GetConfigStatus never sees half a change. The fields
    // about the last reload are left alone.
    std::lock_guard<std::mutex> lock(m_state->configMutex);
    m_state->config = std::move(configuration);
    // From the stored copy: the parameter was moved from one line above.
    m_state->configStatus.checksum = m_state->config.Checksum();
    m_state->configStatus.taken = std::chrono::system_clock::now();
    // Moved only after the new configuration is stored: a worker that sees the new number and then
    // calls GetConfig gets that configuration or a later one, never the one before.
    m_state->configGeneration.fetch_add(1);
}

void TalvorApplication::SetLogFileDirForTest(std::string dir)
{
    m_state->logDir = std::move(dir);
}

} // namespace iapp
