// The module is opened once and never closed, as the backend modules are.
#include "platform/corba/corba_loader.hpp"

#include "platform/bmc/backends/module_loader.hpp"

namespace corba
{

std::unique_ptr<CorbaService> StartCorbaService(const CorbaSettings& settings,
                                                const server::RegistryAccess& access)
{
    auto start = reinterpret_cast<StartEntry>(bmc::LoadModuleSymbol(c_moduleFile, c_moduleEntry));
    return std::unique_ptr<CorbaService>(start(settings, access));
}

} // namespace corba
