// The servants' operations: each takes its caller's address and hands over to RegistryCalls.
#include "platform/corba/servants.hpp"

#include <cstdio>

#include "platform/corba/peer_address.hpp"
#include "platform/istd/log.hpp"

namespace corba
{
namespace
{

// The object a client writes through once it has shown the token. Holding its reference is the
// right to write: Set does not ask IsTrusted, and the caller's address serves only for the record.
// It keeps references to the calls and the table, so both must outlive its activation in the POA.
class WriterServant : public POA_Talvor::Registry::WriterV1
{
public:
    WriterServant(const RegistryCalls& calls, WriterTable& table, std::string id)
        : m_calls(calls), m_table(table), m_id(std::move(id))
    {
    }

    void Set(const char* path, const reg::NodeValue& value) override
    {
        m_calls.Set(CallerAddress(), path, value);
    }

    void Release() override
    {
        // Runs as a call on the very object it deactivates. The POA lets go of the servant only
        // after the calls in progress on it have finished, so m_id and m_table stay valid to the
        // end of this one.
        PortableServer::ObjectId_var id = PortableServer::string_to_ObjectId(m_id.c_str());
        m_table.Release(id.in());
    }

private:
    const RegistryCalls& m_calls;
    WriterTable& m_table;
    const std::string m_id;
};

// Hands the servant over to the POA: it is deleted once deactivated.
template <typename Servant> void HandOver(Servant* servant)
{
    // A new servant starts with one reference, its creator's, and activation adds the POA's.
    // Giving up the first leaves the POA as the only owner, so this must come after the
    // activation.
    servant->_remove_ref();
}

} // namespace

WriterTable::WriterTable(PortableServer::POA_ptr poa, const RegistryCalls& calls,
                         std::size_t maxWriters)
    : m_poa(PortableServer::POA::_duplicate(poa)), m_calls(calls), m_maxWriters(maxWriters)
{
}

// The lock covers the whole of it, so the list of ids and the set of active objects change
// together, and a Release at the same time sees both or neither.
reg::WriterV1_ptr WriterTable::Open()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::string id;
    for (int i = 0; i < 4; ++i)
    {
        char part[9];
        // Eight hexadecimal digits for each 32-bit draw, padded with zeros: 0x1a gives "0000001a".
        // Four draws make an id of 32 characters; the ninth byte of the buffer is the terminator.
        std::snprintf(part, sizeof part, "%08x", static_cast<unsigned>(m_random()));
        id += part;
    }
    auto* servant = new WriterServant(m_calls, *this, id);
    PortableServer::ObjectId_var oid = PortableServer::string_to_ObjectId(id.c_str());
    m_poa->activate_object_with_id(oid.in(), servant);
    HandOver(servant);
    m_ids.push_back(id);
    // The new id is already in the list here. With a limit of 2, the third Open finds three ids
    // and retires the front one, leaving the second and the new one.
    if (m_ids.size() > m_maxWriters)
    {
        PortableServer::ObjectId_var oldest =
            PortableServer::string_to_ObjectId(m_ids.front().c_str());
        m_ids.pop_front();
        m_poa->deactivate_object(oldest.in());
        istd::LogInfo("CORBA writer retired: more than " + std::to_string(m_maxWriters) +
                      " were open");
    }
    CORBA::Object_var object = m_poa->id_to_reference(oid.in());
    return reg::WriterV1::_narrow(object);
}

void WriterTable::Release(const PortableServer::ObjectId& id)
{
    CORBA::String_var text = PortableServer::ObjectId_to_string(id);
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto it = std::find(m_ids.begin(), m_ids.end(), std::string(text.in()));
    // The id may be gone already, retired by Open or released by another call. Deactivating it
    // again would raise ObjectNotActive, so this is a quiet no-op.
    if (it == m_ids.end())
    {
        return;
    }
    m_ids.erase(it);
    m_poa->deactivate_object(id);
}

RegistryServant::RegistryServant(const RegistryCalls& calls, SubscriptionTable& subscriptions,
                                 WriterTable& writers, unsigned heartbeatSeconds)
    : m_calls(calls), m_subscriptions(subscriptions), m_writers(writers),
      m_heartbeatSeconds(heartbeatSeconds)
{
}

CORBA::UShort RegistryServant::InterfaceVersion()
{
    return reg::c_interfaceVersion;
}

// Reads only the names held in the tree, no values, so it runs on the upcall thread without the
// pool. The sequence returned belongs to the ORB, which frees it after sending the reply; the same
// holds for the other operations that return a pointer.
reg::Names* RegistryServant::ListChildren(const char* path)
{
    const mci::TreeNode& node = m_calls.Find(path);
    auto* names = new reg::Names;
    const mci::TreeNode::Children& children = node.GetChildren();
    names->length(static_cast<CORBA::ULong>(children.size()));
    for (std::size_t i = 0; i < children.size(); ++i)
    {
        (*names)[static_cast<CORBA::ULong>(i)] = children[i]->GetName().c_str();
    }
    return names;
}

reg::NodeInfo* RegistryServant::GetNode(const char* path)
{
    return new reg::NodeInfo(m_calls.Get(path));
}

CORBA::Long RegistryServant::GetInt(const char* path)
{
    return m_calls.GetTyped(path, reg::KIND_INT).asInt();
}

CORBA::Double RegistryServant::GetDouble(const char* path)
{
    return m_calls.GetTyped(path, reg::KIND_DOUBLE).asDouble();
}

char* RegistryServant::GetText(const char* path)
{
    // The text lives in a temporary that ends with this statement, so the reply needs its own
    // copy, made with the allocator the ORB frees it with.
    return CORBA::string_dup(m_calls.GetTyped(path, reg::KIND_TEXT).asText());
}

reg::NodeResults* RegistryServant::GetMany(const reg::Names& paths)
{
    return new reg::NodeResults(m_calls.GetMany(paths));
}

reg::NodeInfos* RegistryServant::GetSubtree(const char* path, CORBA::Long depth)
{
    return new reg::NodeInfos(m_calls.GetSubtree(path, depth));
}

char* RegistryServant::Dump(const char* path, CORBA::Long depth)
{
    return CORBA::string_dup(m_calls.Dump(path, depth).c_str());
}

void RegistryServant::Set(const char* path, const reg::NodeValue& value)
{
    const std::string peer = CallerAddress();
    if (!m_calls.IsTrusted(peer))
    {
        // Raises, so an untrusted caller does not get to the Set below.
        m_calls.RefuseWrite(peer, path, value, 401,
                            "writes from here need a writer object (OpenWriter with the token)");
    }
    m_calls.Set(peer, path, value);
}

reg::WriterV1_ptr RegistryServant::OpenWriter(const char* token)
{
    const std::string peer = CallerAddress();
    if (!m_calls.IsToken(token))
    {
        m_calls.RefuseWriter(peer);
    }
    istd::LogInfo("CORBA writer opened for " + peer);
    return m_writers.Open();
}

CORBA::ULongLong RegistryServant::Subscribe(const char* prefix, reg::SubscriberV1_ptr callback)
{
    std::string path(prefix);
    // Called only for its 404: a subscription to a path without a node is refused before it takes
    // a place in the table.
    m_calls.Find(path);
    return m_subscriptions.Subscribe(path, callback, CallerAddress());
}

void RegistryServant::Unsubscribe(CORBA::ULongLong subscription)
{
    m_subscriptions.Unsubscribe(subscription);
}

CORBA::ULong RegistryServant::HeartbeatSeconds()
{
    return m_heartbeatSeconds;
}

} // namespace corba
