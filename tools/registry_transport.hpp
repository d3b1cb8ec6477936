// How talvor-reg reaches a daemon: HTTP or CORBA behind one interface, so the commands and their
// output are the same whatever the transport.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace tools
{

// A request the daemon refused: STATUS is the HTTP status (CORBA gives the same codes).
struct RefusedError : std::runtime_error
{
    RefusedError(unsigned code, const std::string& message)
        : std::runtime_error(message), status(code)
    {
    }
    unsigned status;
};

class RegistryTransport
{
public:
    virtual ~RegistryTransport() = default;

    // The node at PATH as the HTTP API's JSON object, its children as names (DEPTH 0) or as
    // nodes down to DEPTH levels (-1 all). Throws RefusedError, or std::runtime_error when the
    // daemon cannot be reached.
    virtual nlohmann::json GetNode(const std::string& path, int depth) = 0;
    // Writes VALUE (a JSON number or string) to the leaf at PATH.
    virtual void Set(const std::string& path, const nlohmann::json& value) = 0;
    // The subtree below PATH as the daemon's dump text.
    virtual std::string Dump(const std::string& path) = 0;
    // Calls ON_EVENT with each notification below PATH as a JSON object text, until it returns
    // false (then returns) or the stream ends (then throws).
    virtual void Watch(const std::string& path,
                       const std::function<bool(const std::string&)>& onEvent) = 0;
};

} // namespace tools
