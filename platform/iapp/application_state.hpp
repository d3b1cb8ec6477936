// What the application object and its Run share; private to platform/iapp.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/iapp/talvor_application.hpp"
#include "platform/icfg/configuration.hpp"
#include "platform/mci/tree_node.hpp"

namespace server
{
class RegistryServer;
}

namespace iapp
{

struct TalvorApplication::State
{
    std::string name;
    icfg::Configuration config;
    std::shared_ptr<mci::TreeNode> root = std::make_shared<mci::TreeNode>("", 0);
    std::string logDir;
    // Set by Run: the server (shared, so the object's side needs no server code to end it) and
    // the way AddRoute reaches it.
    std::shared_ptr<server::RegistryServer> server;
    std::function<void(std::string, server::RouteMatch, server::RouteHandler, bool)> addRoute;
    std::function<void(std::string, server::RouteMatch, server::RoutePlanner)> addPlannedRoute;
};

} // namespace iapp
