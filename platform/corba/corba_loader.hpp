// Opens the CORBA module and starts the service; the daemon's side of corba_module.hpp.
#pragma once

#include <memory>

#include "platform/corba/corba_module.hpp"

namespace corba
{

// Opens talvor-corba.so (beside the executable, else in the module directory) and starts it.
// Throws istd::Exception with the loader's or the ORB's reason.
std::unique_ptr<CorbaService> StartCorbaService(const CorbaSettings& settings,
                                                const server::RegistryAccess& access);

} // namespace corba
