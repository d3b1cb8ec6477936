// talvor-reg over HTTP: the daemon's registry API, every network wait bounded.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tools/registry_transport.hpp"

namespace tools
{

// The daemon at HOST:PORT; TOKEN (maybe empty) goes with every request as its bearer token.
// Every wait is bounded by TIMEOUT, watch's by a minute at least (the daemon's keep-alives come
// every 15 s). Connects at each call; throws std::runtime_error when the daemon cannot be reached.
std::unique_ptr<RegistryTransport> MakeHttpTransport(const std::string& host, unsigned short port,
                                                     std::chrono::seconds timeout,
                                                     const std::string& token);

} // namespace tools
