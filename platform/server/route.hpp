// What a route of the registry server is given and gives back (see RegistryServer::AddRoute).
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace server
{

class AccessPolicy;
class WriteRecords;

// One request as a route sees it. HEAD arrives as "GET" (the server drops the body).
struct RouteRequest
{
    std::string method;                          // "GET", "PUT", ...
    std::string path;                            // decoded target path without the query
    std::map<std::string, std::string> query;    // decoded query parameters
    std::string body, contentType, origin, host; // "" when absent
    std::string acceptEncoding;                  // the Accept-Encoding header, "" when absent
    std::string peer;                            // client address text
    bool trusted = false;                        // trusted CIDR or a valid bearer token
    bool writesRefused = false;                  // the daemon is stopping: a write must answer 503
    // Plain HTTP from an untrusted address while TLS is on: a secret sent here is refused.
    bool secretsRefused = false;
    std::string authToken; // the X-Auth-Token header of a client with a session of its own
    // The server's writers' rules, for a route that checks a secret given in its body; lives
    // as long as the server.
    const AccessPolicy* access = nullptr;
    WriteRecords* writeRecords = nullptr; // the server's bound on logged refusals, likewise
};

// The rest of a body too large to be made at once, made piece by piece while the answer goes
// out (in chunks for HTTP/1.1, up to the close for HTTP/1.0), so an answer holds one piece at a
// time. Next runs on the blocking pool behind the other jobs of the answer's stream key, one
// call at a time, and must not throw.
class BodyStream
{
public:
    virtual ~BodyStream() = default;
    // Appends the next piece to OUT; false once the body is complete (OUT may hold its last
    // piece).
    virtual bool Next(std::string& out) = 0;
};

struct RouteResponse
{
    int status = 200;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers; // extra headers
    // When set, BODY is the first piece of the body and STREAM makes the rest, under STREAMKEY.
    std::shared_ptr<BodyStream> stream;
    std::string streamKey;
    // When set, the body (shared by answers to several requests); BODY is unused.
    std::shared_ptr<const std::string> sharedBody;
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
