// The contract between the daemon and the CORBA module, which it opens only when <corba> is
// configured: a daemon without it never maps the ORB.
#pragma once

#include "platform/corba/corba_settings.hpp"
#include "platform/server/registry_access.hpp"

namespace corba
{

// The module's file name, and the symbol of its entry.
inline constexpr const char* c_moduleFile = "talvor-corba.so";
inline constexpr const char* c_moduleEntry = "talvor_corba_start";

// The registry served over CORBA while it lives. Destroying it stops serving: the naming entry
// is removed, subscriptions end, running calls are waited for (bounded by the board calls'
// own limits and the push timeout). Destroy it before the registry server stops.
class CorbaService
{
public:
    virtual ~CorbaService() = default;
};

// The entry: serves ACCESS as SETTINGS say; the caller owns the result. Throws
// istd::Exception when the ORB cannot start (the endpoint cannot be bound, say). The module
// shares the caller's C++ runtime and the platform's code (log, tree, pool, notification hub).
using StartEntry = CorbaService* (*)(const CorbaSettings& settings,
                                     const server::RegistryAccess& access);

} // namespace corba

extern "C" corba::CorbaService* talvor_corba_start(const corba::CorbaSettings& settings,
                                                   const server::RegistryAccess& access);
