// The ORB's start, naming entry and stop.
#include "platform/corba/orb_service.hpp"

#include <omniORB4/Naming.hh>
#include <vector>

#include "platform/corba/peer_address.hpp"
#include "platform/istd/exception.hpp"
#include "platform/istd/log.hpp"
#include "platform/istd/thread_name.hpp"
#include "platform/istd/util.hpp"

namespace corba
{
namespace
{

// Runs the ORB for as long as the service object lives. The constructor starts the ORB, builds the
// tables and the registry servant, and only then lets requests in; if a naming service is
// configured, a thread keeps the registry's entry there. The destructor undoes this in order:
// naming thread, subscriptions, running calls, references, ORB. m_mutex guards m_stopping, and
// m_stop wakes the naming thread so that stopping does not wait out its period.
constexpr std::chrono::seconds c_namingPeriod{10};
constexpr CORBA::ULong c_namingTimeoutMilliseconds = 2000;

// "a/b.kind" as a naming service name.
CosNaming::Name NameOf(const std::string& text)
{
    CosNaming::Name name;
    for (const std::string& component : istd::TokenizeString(text, "/"))
    {
        if (component.empty())
        {
            continue;
        }
        // The last dot divides id from kind: "a.b.c" gives id "a.b" and kind "c". Without a dot
        // the whole component is the id and the kind is empty.
        const std::size_t dot = component.rfind('.');
        const CORBA::ULong at = name.length();
        name.length(at + 1);
        name[at].id = component.substr(0, dot).c_str();
        // The assignment copies the characters, so the temporary string may go at the end of the
        // statement.
        name[at].kind = dot == std::string::npos ? "" : component.substr(dot + 1).c_str();
    }
    return name;
}

void LogOrbMessage(const char* message)
{
    std::string text(message != nullptr ? message : "");
    // Trailing line ends are cut so that a message does not break the log's own lines.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    {
        text.pop_back();
    }
    istd::LogWarning("CORBA: " + text);
}

CORBA::ORB_ptr StartOrb(const CorbaSettings& settings)
{
    OrbOptionTable table(settings);
    // The ORB reads no command line of ours.
    int argc = 1;
    // ORB_init takes argc by reference and argv as non-const pointers, hence the local writable
    // copies.
    char program[] = "talvor-platformd";
    char* argv[] = {program, nullptr};
    // Installed before ORB_init, so that messages from a failing start reach the log too.
    omniORB::setLogFunction(LogOrbMessage);
    return CORBA::ORB_init(argc, argv, "omniORB4", table.Rows());
}

} // namespace

OrbService::OrbService(const CorbaSettings& settings, const server::RegistryAccess& access)
    : m_settings(settings), m_calls(access)
{
    try
    {
        m_orb = StartOrb(settings);
        InstallPeerInterceptor();
        // The generated code makes each interface's nil reference on first use without a lock
        // that orders the check: made here, before any call, no upcall races to make it.
        reg::RegistryV1::_nil();
        reg::WriterV1::_nil();
        reg::SubscriberV1::_nil();
        CORBA::Object_var object = m_orb->resolve_initial_references("RootPOA");
        PortableServer::POA_var root = PortableServer::POA::_narrow(object);
        // In this POA the object id is the whole object key, which is what lets clients use the
        // plain corbaloc form with c_objectKey.
        object = m_orb->resolve_initial_references("omniINSPOA");
        m_fixedKeys = PortableServer::POA::_narrow(object);
        PortableServer::POA_ptr ins = m_fixedKeys.in();
        PortableServer::POAManager_var manager = root->the_POAManager();

        CORBA::PolicyList policies;
        policies.length(1);
        // With USER_ID the ids of writer objects are supplied by the code that activates them
        // instead of by the POA.
        policies[0] = root->create_id_assignment_policy(PortableServer::USER_ID);
        // Shares the root's manager, so activating that one below opens this POA as well.
        PortableServer::POA_var writers = root->create_POA("writers", manager, policies);
        // The new POA keeps its own copy of the policy.
        policies[0]->destroy();

        m_subscriptions = std::make_unique<SubscriptionTable>(settings, access.events);
        m_writers = std::make_unique<WriterTable>(writers, m_calls, settings.maxWriters);
        // The servant is handed both tables, so they have to exist before it.
        m_registry = std::make_unique<RegistryServant>(m_calls, *m_subscriptions, *m_writers,
                                                       settings.heartbeatSeconds);
        PortableServer::ObjectId_var id = PortableServer::string_to_ObjectId(c_objectKey);
        ins->activate_object_with_id(id.in(), m_registry.get());
        m_reference = ins->id_to_reference(id.in());
        PortableServer::POAManager_var insManager = ins->the_POAManager();
        // Requests are held until the managers are activated. Doing this last means no client
        // reaches a servant or table that is still being made.
        insManager->activate();
        manager->activate();
    }
    catch (const CORBA::Exception& e)
    {
        const std::string where = settings.address.empty() ? "*" : settings.address;
        // Any ORB failure above leaves as the exception type the module's contract promises, with
        // the address tried, such as "*:5679" when listening everywhere.
        throw istd::Exception("CORBA: cannot serve on " + where + ":" +
                                  std::to_string(settings.port) + ": " + e._name(),
                              true);
    }
    CORBA::String_var ior = m_orb->object_to_string(m_reference);
    istd::LogInfo("Registry served over CORBA as corbaloc::" +
                  (settings.publishHost.empty()
                       ? (settings.address.empty() ? std::string("HOST") : settings.address)
                       : settings.publishHost) +
                  ":" + std::to_string(settings.port) + "/" + c_objectKey);
    istd::LogInfo("Registry IOR: " + std::string(ior.in()));
    if (!settings.namingService.empty())
    {
        // Started last, because the thread uses m_orb and m_reference without a lock.
        m_naming = std::thread([this] { KeepNamingEntry(); });
    }
}

OrbService::~OrbService()
{
    try
    {
        {
            // Setting the flag under the mutex keeps the naming thread from testing it, missing
            // the notification and sleeping a full period.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_stop.notify_all();
        if (m_naming.joinable())
        {
            // The join comes before the unbind; a round still running could otherwise put the
            // entry back.
            m_naming.join();
            UnbindName();
        }
        m_subscriptions->Stop();
        // Waits for the calls under way; their board calls finish on the pool, still running.
        m_orb->shutdown(true);
        // Object references go before the ORB that made them.
        m_subscriptions.reset();
        m_writers.reset();
        m_reference = CORBA::Object::_nil();
        m_fixedKeys->destroy(true, true);
        m_fixedKeys = PortableServer::POA::_nil();
        m_orb->destroy();
    }
    catch (...)
    {
        // The stop path must not throw.
    }
}

void OrbService::KeepNamingEntry()
{
    istd::NameThisThread("corba-naming");
    bool bound = false;
    // Logs changes, not rounds: the results fail, fail, ok, ok, fail give a warning, nothing, an
    // info line, nothing and a warning.
    bool warned = false;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping)
    {
        // The naming calls may block on the network, so they run without the mutex and the
        // destructor can set the flag meanwhile.
        lock.unlock();
        const bool now = BindName();
        lock.lock();
        if (now && !bound)
        {
            istd::LogInfo("Registry bound as \"" + m_settings.name + "\" in " +
                          m_settings.namingService);
        }
        else if (!now && (bound || !warned))
        {
            istd::LogWarning("Registry not bound in " + m_settings.namingService +
                             "; trying again every " + std::to_string(c_namingPeriod.count()) +
                             " s");
            warned = true;
        }
        bound = now;
        // The predicate is tested before sleeping, so a stop requested during BindName ends the
        // loop at once. Repeating the bind after success restores an entry that the naming service
        // has lost.
        m_stop.wait_for(lock, c_namingPeriod, [this] { return m_stopping; });
    }
}

bool OrbService::BindName()
{
    try
    {
        CORBA::Object_var object = m_orb->string_to_object(m_settings.namingService.c_str());
        // Set before the narrow, which may itself call the remote service to learn its type.
        omniORB::setClientCallTimeout(object, c_namingTimeoutMilliseconds);
        CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(object);
        if (CORBA::is_nil(context))
        {
            return false;
        }
        const CosNaming::Name name = NameOf(m_settings.name);
        CosNaming::Name prefix;
        // Makes the parent contexts from the top down: "a/b/c" needs "a", then "a/b". A name of
        // one component needs none.
        for (CORBA::ULong i = 0; i + 1 < name.length(); ++i)
        {
            prefix.length(i + 1);
            prefix[i] = name[i];
            try
            {
                CosNaming::NamingContext_var made = context->bind_new_context(prefix);
            }
            catch (const CosNaming::NamingContext::AlreadyBound&)
            {
                // Made before, by us or another server under the same parent.
            }
        }
        // Replaces an entry left by an earlier round or run, where a plain bind would throw
        // AlreadyBound.
        context->rebind(name, m_reference);
        return true;
    }
    catch (const CORBA::Exception&)
    {
        // Covers an unreachable service and a refused name alike; the caller tries again after its
        // period.
        return false;
    }
}

void OrbService::UnbindName()
{
    try
    {
        CORBA::Object_var object = m_orb->string_to_object(m_settings.namingService.c_str());
        omniORB::setClientCallTimeout(object, c_namingTimeoutMilliseconds);
        CosNaming::NamingContext_var context = CosNaming::NamingContext::_narrow(object);
        if (!CORBA::is_nil(context))
        {
            // Removes the registry's own entry only. The parent contexts stay, since other servers
            // may have entries under them.
            context->unbind(NameOf(m_settings.name));
        }
    }
    catch (const CORBA::Exception&)
    {
        // Best effort: the entry then names a daemon that is gone, as after a crash.
    }
}

} // namespace corba
