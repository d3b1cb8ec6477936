// The route table: which route takes a request, and how the request is to be carried out.
//
// Routes are added before the server starts and only read afterwards, from any I/O thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mci/notification.hpp"
#include "platform/server/registry_server.hpp"

namespace server
{

// Writes one notification of a stream as Server-Sent Events text appended to OUT (nothing: the
// stream skips it). Called on the stream's io thread only, so it may keep state of its own; must
// not block or throw.
using EventFormatter = std::function<void(const mci::Notification& notification, std::string& out)>;

// How one request is carried out: answered at once on the I/O thread, run as a job on the
// blocking pool (serialised with the other jobs of its key), or turned into an event stream.
struct Dispatch
{
    enum class Kind_e
    {
        eAnswer,
        eBlocking,
        eEventStream
    };

    Dispatch() = default;
    static Dispatch Answer(RouteResponse response);
    // KEY: jobs of one key run one after another; "" runs beside anything.
    static Dispatch Blocking(std::string key, std::function<RouteResponse()> job);
    // FORMAT: how each notification is written; empty for the registry's own JSON form.
    static Dispatch Stream(std::string prefix, EventFormatter format = {});

    Kind_e kind = Kind_e::eAnswer;
    RouteResponse answer;               // Answer
    std::function<RouteResponse()> job; // Blocking; never throws (see RunJob)
    std::string serialKey;              // Blocking
    std::string streamPrefix;           // EventStream: the subscribed registry path
    EventFormatter streamFormat;        // EventStream
    // The path of the route that took it, the router's own (lasting while the server runs);
    // null for none.
    const std::string* route = nullptr;

private:
    // The answer moved in, not assigned over a default one (whose type text takes an allocation).
    explicit Dispatch(RouteResponse response) : answer(std::move(response)) {}
};

// Decides how REQUEST is carried out; runs on an I/O thread, so it must not block.
using RoutePlanner = std::function<Dispatch(RouteRequest&& request)>;

class Router
{
public:
    // Throws std::logic_error for a path already taken with the same match.
    void Add(std::string path, RouteMatch match, RoutePlanner planner);
    // A plain handler: answered on the I/O thread, or on the pool when MAYBLOCK.
    void Add(std::string path, RouteMatch match, RouteHandler handler, bool mayBlock);

    // The plan of the route that takes REQUEST's path; a 404 answer when none does.
    Dispatch Plan(RouteRequest&& request) const;

private:
    struct Route
    {
        std::string path;
        RoutePlanner planner;
    };
    const Route* Find(const std::string& path) const;

    std::vector<Route> m_exact;
    std::vector<Route> m_prefixes; // longest first
};

// Calls HANDLER; an exception becomes a 500 with its text.
RouteResponse RunHandler(const RouteHandler& handler, const RouteRequest& request);

} // namespace server
