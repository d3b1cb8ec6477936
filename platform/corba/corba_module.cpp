// The entry of the CORBA module: the one symbol the daemon looks up.
#include "platform/corba/corba_module.hpp"

#include "platform/corba/orb_service.hpp"

extern "C" corba::CorbaService* talvor_corba_start(const corba::CorbaSettings& settings,
                                                   const server::RegistryAccess& access)
{
    return new corba::OrbService(settings, access);
}
