// What a route of the registry server is given and gives back (see RegistryServer::AddRoute).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace server
{

// One request as a route sees it. HEAD arrives as "GET" (the server drops the body).
struct RouteRequest
{
    std::string method;                          // "GET", "PUT", ...
    std::string path;                            // decoded target path without the query
    std::map<std::string, std::string> query;    // decoded query parameters
    std::string body, contentType, origin, host; // "" when absent
    std::string peer;                            // client address text
    bool trusted = false;                        // trusted CIDR or a valid bearer token
};

struct RouteResponse
{
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // extra headers
};

// Must not throw for a bad request: answer it with a 4xx. An exception still gives a 500.
using RouteHandler = std::function<RouteResponse(const RouteRequest&)>;
// Exact: the path alone. Prefix: the path and everything below it, by whole components ("/a"
// takes "/a/b", not "/ab"; "/" takes every path). The exact route wins, then the longest prefix.
enum class RouteMatch
{
    Exact,
    Prefix
};

} // namespace server
