// The servants: the registry (under the fixed key) and the writers it hands out.
#pragma once

#include <deque>
#include <mutex>
#include <random>
#include <string>

#include "idl/talvor_registry.hh"
#include "platform/corba/registry_calls.hpp"
#include "platform/corba/subscriptions.hpp"

namespace corba
{

// The writer objects of clients that gave the token: each is reached through a POA id of 128
// random bits, so only who was handed its reference can use it. At most MAXWRITERS live; a new
// one beyond them retires the oldest. Thread-safe.
class WriterTable
{
public:
    WriterTable(PortableServer::POA_ptr poa, const RegistryCalls& calls, std::size_t maxWriters);

    Talvor::Registry::WriterV1_ptr Open();
    void Release(const PortableServer::ObjectId& id);

private:
    PortableServer::POA_var m_poa;
    const RegistryCalls& m_calls;
    const std::size_t m_maxWriters;
    std::mutex m_mutex;
    std::deque<std::string> m_ids; // oldest first
    std::random_device m_random;
};

class RegistryServant : public POA_Talvor::Registry::RegistryV1
{
public:
    RegistryServant(const RegistryCalls& calls, SubscriptionTable& subscriptions,
                    WriterTable& writers, unsigned heartbeatSeconds);

    CORBA::UShort InterfaceVersion() override;
    Talvor::Registry::Names* ListChildren(const char* path) override;
    Talvor::Registry::NodeInfo* GetNode(const char* path) override;
    CORBA::Long GetInt(const char* path) override;
    CORBA::Double GetDouble(const char* path) override;
    char* GetText(const char* path) override;
    Talvor::Registry::NodeResults* GetMany(const Talvor::Registry::Names& paths) override;
    Talvor::Registry::NodeInfos* GetSubtree(const char* path, CORBA::Long depth) override;
    char* Dump(const char* path, CORBA::Long depth) override;
    void Set(const char* path, const Talvor::Registry::NodeValue& value) override;
    Talvor::Registry::WriterV1_ptr OpenWriter(const char* token) override;
    CORBA::ULongLong Subscribe(const char* prefix,
                               Talvor::Registry::SubscriberV1_ptr callback) override;
    void Unsubscribe(CORBA::ULongLong subscription) override;
    CORBA::ULong HeartbeatSeconds() override;

private:
    const RegistryCalls& m_calls;
    SubscriptionTable& m_subscriptions;
    WriterTable& m_writers;
    const unsigned m_heartbeatSeconds;
};

} // namespace corba
