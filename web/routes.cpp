// The rack page's routes.
#include "web/routes.hpp"

#include <cmath>
#include <nlohmann/json.hpp>

#include <unistd.h>

#include "modules/action_events.hpp"
#include "modules/reading_history.hpp"
#include "platform/iapp/talvor_application.hpp"
#include "platform/server/answers.hpp"
#include "platform/server/node_json.hpp"
#include "platform/server/node_lookup.hpp"
#include "registry/fan_node.hpp"
#include "web/page.hpp"

namespace web
{
namespace
{

std::string TrimSlashes(const std::string& path)
{
    const std::size_t begin = path.find_first_not_of('/');
    if (begin == std::string::npos)
    {
        return {};
    }
    return path.substr(begin, path.find_last_not_of('/') - begin + 1);
}

// JSON has no NaN or infinity, so these become null like a speed that was not read. A 0 in their
// place would look like a fan standing still.
nlohmann::json SpeedOrNull(bool read, double speed)
{
    return read && std::isfinite(speed) ? nlohmann::json(speed) : nlohmann::json(nullptr);
}

} // namespace

server::RouteResponse AnswerPage(const server::RouteRequest& request)
{
    return AnswerPageRequest(request.method, request.path);
}

// Brings the path into the form the history is asked with: no outer slashes and no "/value" at the
// end. Checks go from the method (405) to the parameter (400) to the node (404).
server::RouteResponse AnswerHistory(const server::RouteRequest& request, mci::TreeNode& root,
                                    const ReadingHistory& history)
{
    if (request.method != "GET")
    {
        return server::MethodNotAllowed("GET, HEAD");
    }
    const auto path = request.query.find("path");
    // A path of slashes only is empty once trimmed and is refused like a missing one, so the
    // registry root never gets as far as the lookup.
    if (path == request.query.end() || TrimSlashes(path->second).empty())
    {
        return server::JsonError(400, "path is required, e.g. path=boards/<board>/sensors/ID_<n>");
    }
    std::string series = TrimSlashes(path->second);
    // A sensor's value leaf names the same series as the sensor.
    constexpr std::string_view c_valueLeaf = "/value";
    // "boards/b1/sensors/ID_3/value" loses its last 6 characters and becomes
    // "boards/b1/sensors/ID_3". The size test keeps the comparison's start in range and leaves at
    // least one character.
    if (series.size() > c_valueLeaf.size() &&
        series.compare(series.size() - c_valueLeaf.size(), c_valueLeaf.size(), c_valueLeaf) == 0)
    {
        series.resize(series.size() - c_valueLeaf.size());
    }
    // Tells an unknown node from a known one; whether the node is a sensor is not checked before
    // the history is asked.
    if (!root.Find(series))
    {
        return server::NoSuchNode(series);
    }
    server::RouteResponse response;
    response.body = history.SamplesJson(series);
    // The samples grow with time, so no cache may keep an answer.
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

// Reads each fan while answering, and one failing fan does not fail the whole answer: its entry
// carries nulls and the error, and the others go on.
server::RouteResponse AnswerFans(const server::RouteRequest& request, mci::TreeNode& root)
{
    if (request.method != "GET")
    {
        return server::MethodNotAllowed("GET, HEAD");
    }
    const std::shared_ptr<mci::TreeNode> fans = root.Find("fans");
    if (!fans)
    {
        return server::NoSuchNode("fans");
    }
    nlohmann::json list = nlohmann::json::array();
    double sum = 0.0;
    int read = 0;
    for (const auto& child : fans->GetChildren())
    {
        // Children of other types under "fans" are skipped and appear neither in the list nor in
        // the mean.
        const auto* fan = dynamic_cast<const FanNode*>(child.get());
        if (fan == nullptr)
        {
            continue;
        }
        // A fan that cannot be read is null, with why, and the mean is of the others.
        double speed = 0.0;
        double reference = 0.0;
        bool speedRead = false;
        bool referenceRead = false;
        std::string error;
        try
        {
            // The order matters when something throws: a failed speed read skips the reference and
            // leaves both null, while a failed reference read keeps the speed, which still counts
            // in the mean.
            speedRead = fan->OnGet(&speed, 0, 1) == 1;
            referenceRead = fan->GetReferenceSpeed(reference);
        }
        catch (const std::exception& e)
        {
            error = e.what();
        }
        nlohmann::json entry = {{"name", fan->GetName()},
                                {"speed", SpeedOrNull(speedRead, speed)},
                                {"reference", SpeedOrNull(referenceRead, reference)}};
        if (!error.empty())
        {
            entry["error"] = error;
        }
        if (speedRead)
        {
            sum += speed;
            ++read;
        }
        list.push_back(std::move(entry));
    }
    // Dividing only when a fan was read avoids 0/0. Speeds of 5000 and 5200 beside one unreadable
    // fan give a mean of 5100; with no fan read the mean is null.
    return server::JsonAnswer(
        200, {{"mean", SpeedOrNull(read > 0, read > 0 ? sum / read : 0.0)}, {"fans", list}});
}

namespace
{

std::string HostName()
{
    // One byte less than the zeroed buffer is offered, so the name ends in a null even when it is
    // cut, where POSIX does not promise one.
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0)
    {
        return {};
    }
    return name;
}

} // namespace

// Builds the body as text, since AppendNotificationJson appends to a string. The actions keep the
// order they came in, and an empty list gives "actions":[].
server::RouteResponse AnswerActions(const server::RouteRequest& request,
                                    const std::vector<mci::Notification>& actions)
{
    if (request.method != "GET")
    {
        return server::MethodNotAllowed("GET, HEAD");
    }
    server::RouteResponse response;
    std::string& out = response.body;
    // The host name goes through the JSON library for its quotes and escapes; if it cannot be read
    // it is an empty string.
    out = "{\"host\":" + nlohmann::json(HostName()).dump() + ",\"actions\":[";
    for (const mci::Notification& action : actions)
    {
        // Finds the first element by address, so the loop has to go by reference: a copy would
        // never match and a comma would come before the first action.
        if (&action != &actions.front())
        {
            out += ',';
        }
        server::AppendNotificationJson(out, action, action.time.ToRfc3339());
    }
    out += "]}\n";
    response.headers.emplace_back("Cache-Control", "no-store");
    return response;
}

void AddRoutes(iapp::TalvorApplication& application)
{
    application.AddRoute("/", server::RouteMatch::Exact, AnswerPage);
    // AnswerPage gets the full path and takes the prefix off itself, so this route and the prefix
    // in page.cpp must change together.
    application.AddRoute("/web", server::RouteMatch::Prefix, AnswerPage);
    // The registry root is looked up per request: the tree it serves is the application's.
    application.AddRoute("/api/v1/history", server::RouteMatch::Exact,
                         [](const server::RouteRequest& request)
                         {
                             return AnswerHistory(
                                 request,
                                 *iapp::TalvorApplication::Instance().GetRegistry().GetTreeNode(),
                                 ReadingHistory::Instance());
                         });
    application.AddRoute("/api/v1/actions", server::RouteMatch::Exact,
                         [](const server::RouteRequest& request)
                         { return AnswerActions(request, action_events::RecentActions()); });
    // The only route marked as one that may block, because AnswerFans reads the fans during the
    // request.
    application.AddRoute(
        "/api/v1/fans", server::RouteMatch::Exact,
        [](const server::RouteRequest& request) {
            return AnswerFans(request,
                              *iapp::TalvorApplication::Instance().GetRegistry().GetTreeNode());
        },
        /*mayBlock=*/true);
}

} // namespace web
