// Route matching: exact first, then the longest prefix by whole components.
#include "platform/server/router.hpp"

#include <algorithm>
#include <stdexcept>

#include "platform/server/answers.hpp"

namespace server
{
namespace
{

// After the leading characters match, the prefix must end at a component boundary: "/a" takes "/a"
// by equal size and "/a/b" because path[2] is '/', but not "/ab", where path[2] is 'b'.
bool PrefixTakes(const std::string& prefix, const std::string& path)
{
    if (path.compare(0, prefix.size(), prefix) != 0)
    {
        return false;
    }
    // The size test comes first, so the index is within PATH. back() needs a non-empty prefix,
    // which Add guarantees.
    return path.size() == prefix.size() || prefix.back() == '/' || path[prefix.size()] == '/';
}

} // namespace

Dispatch Dispatch::Answer(RouteResponse response)
{
    return Dispatch(std::move(response));
}

Dispatch Dispatch::Blocking(std::string key, std::function<RouteResponse()> job)
{
    Dispatch dispatch;
    dispatch.kind = Kind_e::eBlocking;
    dispatch.serialKey = std::move(key);
    dispatch.job = std::move(job);
    return dispatch;
}

Dispatch Dispatch::Stream(std::string prefix, EventFormatter format)
{
    Dispatch dispatch;
    dispatch.kind = Kind_e::eEventStream;
    dispatch.streamPrefix = std::move(prefix);
    dispatch.streamFormat = std::move(format);
    return dispatch;
}

void Router::Add(std::string path, RouteMatch match, RoutePlanner planner)
{
    // The empty test must precede front(), which is undefined on an empty string.
    if (path.empty() || path.front() != '/' || !planner)
    {
        throw std::logic_error("a route needs a path starting with / and a handler: " + path);
    }
    // Duplicates are looked for in one table only, so the same path may be held once as Exact and
    // once as Prefix.
    std::vector<Route>& routes = match == RouteMatch::Exact ? m_exact : m_prefixes;
    if (std::any_of(routes.begin(), routes.end(),
                    [&](const Route& route) { return route.path == path; }))
    {
        throw std::logic_error("route already taken: " + path);
    }
    routes.push_back(Route{std::move(path), std::move(planner)});
    // Longest first lets Find stop at its first hit: "/api/v1" (7 characters) is tried before "/"
    // (1). Two different prefixes of equal length can't both take one path, so their order is
    // irrelevant.
    std::stable_sort(m_prefixes.begin(), m_prefixes.end(),
                     [](const Route& a, const Route& b) { return a.path.size() > b.path.size(); });
}

void Router::Add(std::string path, RouteMatch match, RouteHandler handler, bool mayBlock)
{
    if (!handler)
    {
        throw std::logic_error("a route needs a handler: " + path);
    }
    // The planner and every job it makes share this one handler, so a queued job keeps it alive
    // without copying it.
    auto shared = std::make_shared<const RouteHandler>(std::move(handler));
    if (mayBlock)
    {
        Add(std::move(path), match,
            [shared](RouteRequest&& request)
            {
                // The job runs after the planner has returned, so it must own the request.
                return Dispatch::Blocking("", [shared, request = std::move(request)]
                                          { return RunHandler(*shared, request); });
            });
        return;
    }
    Add(std::move(path), match,
        [shared](RouteRequest&& request)
        { return Dispatch::Answer(RunHandler(*shared, request)); });
}

const Router::Route* Router::Find(const std::string& path) const
{
    for (const Route& route : m_exact)
    {
        if (route.path == path)
        {
            return &route;
        }
    }
    for (const Route& route : m_prefixes)
    {
        if (PrefixTakes(route.path, path))
        {
            return &route;
        }
    }
    return nullptr;
}

Dispatch Router::Plan(RouteRequest&& request) const
{
    const Route* route = Find(request.path);
    if (route == nullptr)
    {
        return Dispatch::Answer(JsonError(404, "no such route: " + request.path));
    }
    try
    {
        Dispatch dispatch = route->planner(std::move(request));
        // This points into the route table, so a later Add, which may move the routes, would leave
        // it dangling. The 404 and 500 answers keep it null.
        dispatch.route = &route->path;
        return dispatch;
    }
    catch (const std::exception& e)
    {
        return Dispatch::Answer(JsonError(500, e.what()));
    }
    catch (...)
    {
        return Dispatch::Answer(JsonError(500, "Unknown exception"));
    }
}

// Immediate answers and blocking jobs both pass through here, so a handler's exception doesn't
// escape on a pool thread.
RouteResponse RunHandler(const RouteHandler& handler, const RouteRequest& request)
{
    try
    {
        return handler(request);
    }
    catch (const std::exception& e)
    {
        return JsonError(500, e.what());
    }
    catch (...)
    {
        return JsonError(500, "Unknown exception");
    }
}

} // namespace server
