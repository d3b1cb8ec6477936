// The ORB of the daemon: started with the settings' options, serving the registry servant
// under the fixed key, bound in a naming service when one is configured. One per process.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/corba/corba_module.hpp"
#include "platform/corba/registry_calls.hpp"
#include "platform/corba/servants.hpp"
#include "platform/corba/subscriptions.hpp"

namespace corba
{

class OrbService : public CorbaService
{
public:
    // Throws istd::Exception when the ORB does not start.
    OrbService(const CorbaSettings& settings, const server::RegistryAccess& access);
    ~OrbService() override;

private:
    // Binds the name now and again every period until stopped: a naming service that restarts
    // without its records, or that was not up yet, gets the entry back.
    void KeepNamingEntry();
    bool BindName();
    void UnbindName();

    const CorbaSettings m_settings;
    RegistryCalls m_calls;
    CORBA::ORB_var m_orb;
    PortableServer::POA_var m_fixedKeys; // the omniINSPOA: the ORB's destroy leaves it
    std::unique_ptr<SubscriptionTable> m_subscriptions;
    std::unique_ptr<WriterTable> m_writers;
    std::unique_ptr<RegistryServant> m_registry;
    CORBA::Object_var m_reference;

    std::mutex m_mutex;
    std::condition_variable m_stop;
    bool m_stopping = false;
    std::thread m_naming;
};

} // namespace corba
