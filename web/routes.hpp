// The rack page's routes on the registry server: the page itself, the reading history of its
// plots, the fans with their reference speeds and the daemon's last actions.
//
//   GET /, GET /web/<file>        the embedded page files (see page.hpp)
//   GET /api/v1/history?path=P    [[seconds, value|null], ...] of the series P, a registry path
//                                 ("boards/<b>/sensors/ID_<n>" or "fans"), oldest first
//   GET /api/v1/fans              {"mean", "fans": [{"name", "speed", "reference"}]}, read from
//                                 the fan board at the request
//   GET /api/v1/actions           {"host": the controller's host name, "actions": the last
//                                 actions told, oldest first, each as on the events stream}
#pragma once

#include <vector>

#include "platform/mci/notification.hpp"
#include "platform/mci/tree_node.hpp"
#include "platform/server/route.hpp"

namespace iapp
{
class TalvorApplication;
}
class ReadingHistory;

namespace web
{

// From OnRegistryAdd until the server starts (iapp::TalvorApplication::AddRoute); throws what
// AddRoute throws.
void AddRoutes(iapp::TalvorApplication& application);

// The routes' answers, apart so they can be tested without a server. ROOT is the registry root.
server::RouteResponse AnswerPage(const server::RouteRequest& request);
server::RouteResponse AnswerHistory(const server::RouteRequest& request, mci::TreeNode& root,
                                    const ReadingHistory& history);
server::RouteResponse AnswerFans(const server::RouteRequest& request, mci::TreeNode& root);
server::RouteResponse AnswerActions(const server::RouteRequest& request,
                                    const std::vector<mci::Notification>& actions);

} // namespace web
