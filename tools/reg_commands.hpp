// talvor-reg's commands (ls, get, set, dump, watch): what each takes and what it prints.
#pragma once

#include <chrono>
#include <optional>
#include <ostream>
#include <string>

#include "tools/registry_transport.hpp"

namespace tools
{

struct RegRequest;

// A command: its name, how many operands it takes and how its usage names them, and its run,
// which prints to OUT and returns the exit status (0, or 1 for a node whose read failed); a
// failure is thrown as std::exception.
struct RegCommand
{
    const char* name;
    std::size_t minOperands;
    std::size_t maxOperands;
    const char* operands; // "PATH", "PATH VALUE", ...
    int (*run)(const RegRequest& request, RegistryTransport& transport, std::ostream& out);
};

// One talvor-reg command as its command line asked it.
struct RegRequest
{
    const RegCommand* command = nullptr;
    std::string path;    // without leading or trailing '/'
    std::string value;   // set's VALUE
    bool asJson = false; // --json
    bool asText = false; // --text
    unsigned count = 0;  // --count: watch ends after this many notifications (0: never)
    std::string host;
    unsigned short port = 0;
    std::optional<std::string> corbaUrl;
    std::optional<std::string> tokenFile;
    std::chrono::seconds timeout{1};
};

// The command NAME, or null.
const RegCommand* FindRegCommand(const std::string& name);

// "ls, get, set, dump, watch".
std::string RegCommandNames();

} // namespace tools
