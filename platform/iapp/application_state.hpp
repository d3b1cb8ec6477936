// What the application object and its Run share; private to platform/iapp.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/iapp/talvor_application.hpp"
#include "platform/icfg/configuration.hpp"
#include "platform/mci/tree_node.hpp"

namespace server
{
class RegistryServer;
struct ServerOptions;
} // namespace server

namespace corba
{
class CorbaService;
}

namespace iapp
{

struct TalvorApplication::State
{
    std::string name;
    mutable std::mutex configMutex;
    icfg::Configuration config; // guarded by configMutex
    ConfigStatus configStatus;  // guarded by configMutex
    std::atomic<std::uint64_t> configGeneration{0};
    std::string configPath; // the file SIGHUP reads again
    // What the running server and backend were made from, for a reload to compare with (set
    // by Run, where the server's types are known).
    std::shared_ptr<server::ServerOptions> serverOptions;
    bool listenFromCommandLine = false;
    bool portFromCommandLine = false;
    std::string bmcSettings; // the <bmc> element as text
    // What a reloaded <bmc> element changes in the running pool (bmc::Backend::planReload);
    // empty for a backend that takes nothing at a reload.
    std::function<std::unique_ptr<bmc::PoolChange>(const std::shared_ptr<icfg::Element>&,
                                                   const std::string&)>
        planPoolReload;
    std::shared_ptr<mci::TreeNode> root = std::make_shared<mci::TreeNode>("", 0);
    std::string logDir;
    // Set by Run: the server (shared, so the object's side needs no server code to end it) and
    // the way AddRoute reaches it.
    std::shared_ptr<server::RegistryServer> server;
    std::function<void(std::string, server::RouteMatch, server::RouteHandler, bool)> addRoute;
    std::function<void(std::string, server::RouteMatch, server::RoutePlanner)> addPlannedRoute;
    // The registry over CORBA, when <corba> is configured; ended before the server stops.
    std::shared_ptr<corba::CorbaService> corba;
};

} // namespace iapp
