// talvor-reg over CORBA: the daemon's registry object found by a corbaloc or corbaname URL.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "tools/registry_transport.hpp"

namespace tools
{

// URL: corbaloc::HOST:PORT/TalvorRegistry, corbaname::HOST:PORT#NAME or an IOR. TOKEN (maybe
// empty) is exchanged for a writer object before the first write. Every call waits at most
// TIMEOUT; watch waits for pushes until the daemon's heartbeats stop.
std::unique_ptr<RegistryTransport>
MakeCorbaTransport(const std::string& url, std::chrono::seconds timeout, const std::string& token);

} // namespace tools
