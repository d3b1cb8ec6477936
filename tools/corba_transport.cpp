// The CORBA transport: the registry's IDL calls, their answers as the HTTP API's JSON.
#include "tools/corba_transport.hpp"

#include <charconv>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <omniORB4/CORBA.h>

#include "idl/talvor_registry.hh"

namespace tools
{
namespace
{

namespace reg = Talvor::Registry;
using nlohmann::json;

// The union's discriminator decides which member may be read, so each case touches only its own
// accessor. A node without a value falls to the default and becomes JSON null.
json ValueJson(const reg::NodeValue& value)
{
    switch (value._d())
    {
    case reg::KIND_INT:
        return value.asInt();
    case reg::KIND_DOUBLE:
    {
        // The shortest text that reads back the same, as the daemon's JSON writes a double
        // ("30", not "30.0").
        char text[32];
        // to_chars writes no terminating zero, so the length has to come from the returned end
        // pointer. The shortest form of a double takes at most 24 characters, so 32 are enough.
        const auto end = std::to_chars(text, text + sizeof text, value.asDouble()).ptr;
        return json::parse(std::string_view(text, static_cast<std::size_t>(end - text)));
    }
    case reg::KIND_TEXT:
        return std::string(value.asText());
    default:
        return nullptr;
    }
}

json KindJson(reg::ValueKind kind)
{
    switch (kind)
    {
    case reg::KIND_INT:
        return "int";
    case reg::KIND_DOUBLE:
        return "double";
    case reg::KIND_TEXT:
        return "text";
    default:
        return nullptr;
    }
}

// NODE as the HTTP API writes it, its children as names.
json NodeJson(const reg::NodeInfo& node)
{
    // A node is writable when bit 4 of its flags is set: flags 6 (4 + 2) gives true, flags 2 gives
    // false.
    json out = {{"path", node.path.in()},      {"name", node.name.in()},
                {"flags", node.flags},         {"writable", (node.flags & 4u) != 0},
                {"type", KindJson(node.kind)}, {"value", ValueJson(node.value)}};
    // An IDL string is never null, so empty stands for no error, and the key is then left out
    // altogether.
    if (node.error.in()[0] != '\0')
    {
        out["error"] = node.error.in();
    }
    json children = json::array();
    for (CORBA::ULong i = 0; i < node.children.length(); ++i)
    {
        children.push_back(node.children[i].in());
    }
    out["children"] = std::move(children);
    return out;
}

// The root's path is empty, so its children get their bare name: "fans" and not "/fans".
std::string ChildPath(const std::string& parent, const std::string& name)
{
    return parent.empty() ? name : parent + "/" + name;
}

// The node at PATH among NODES (parents before children) with its children as nodes down to
// DEPTH levels.
json NestedJson(const std::map<std::string, const reg::NodeInfo*>& byPath, const std::string& path,
                int depth)
{
    // at() throws for an unknown path. The first call passes the path of a node in the map, and
    // the recursion checks each child before descending.
    const reg::NodeInfo& node = *byPath.at(path);
    json out = NodeJson(node);
    // At the depth limit the children stay as the plain names NodeJson wrote; above it that list
    // is replaced by nested nodes. With depth 1 the direct children are nodes and the
    // grandchildren are names.
    if (depth == 0)
    {
        return out;
    }
    json children = json::array();
    for (CORBA::ULong i = 0; i < node.children.length(); ++i)
    {
        const std::string child = ChildPath(path, node.children[i].in());
        if (byPath.count(child) != 0)
        {
            children.push_back(NestedJson(byPath, child, depth - 1));
        }
    }
    out["children"] = std::move(children);
    return out;
}

reg::NodeValue ValueOf(const json& value)
{
    reg::NodeValue out;
    // The JSON library also reports unsigned numbers as integers, and a huge one would wrap when
    // read as signed, so unsigned values are left to the next branch. Integers beyond 32 bits do
    // not fit the IDL long and go out as doubles: 2147483647 stays an integer, 2147483648 does
    // not.
    if (value.is_number_integer() && value.get<std::int64_t>() >= INT32_MIN &&
        value.get<std::int64_t>() <= INT32_MAX && !value.is_number_unsigned())
    {
        out.asInt(static_cast<CORBA::Long>(value.get<std::int64_t>()));
    }
    else if (value.is_number_unsigned() && value.get<std::uint64_t>() <= INT32_MAX)
    {
        out.asInt(static_cast<CORBA::Long>(value.get<std::uint64_t>()));
    }
    else if (value.is_number())
    {
        out.asDouble(value.get<double>());
    }
    else
    {
        // Whatever is not a number must be a string here; null, a boolean or an object makes get
        // throw. The text is copied into the union, so the temporary string may go.
        out.asText(value.get<std::string>().c_str());
    }
    return out;
}

// "host" of corbaloc::host:port/... or corbaname::host:port#..., "" for other forms.
std::string UrlHost(const std::string& url)
{
    const std::size_t begin = url.find("::");
    if (begin == std::string::npos ||
        (url.rfind("corbaloc:", 0) != 0 && url.rfind("corbaname:", 0) != 0))
    {
        return {};
    }
    std::string rest = url.substr(begin + 2);
    if (!rest.empty() && rest.front() == '[')
    {
        // For a bracketed IPv6 host the colons belong to the address, so the end is found by the
        // closing bracket. Starting at 1 and taking one character less than its position drops
        // both brackets.
        return rest.substr(1, rest.find(']') - 1);
    }
    return rest.substr(0, rest.find_first_of(":/#"));
}

// An empty host, which UrlHost returns for URL forms it does not take apart, counts as not local.
// The callback endpoint is then not limited to the loopback.
bool IsLoopback(const std::string& host)
{
    return host == "localhost" || host.rfind("127.", 0) == 0 || host == "::1";
}

// The batches the daemon pushes, handed from the ORB's thread to the watching one.
class Subscriber : public POA_Talvor::Registry::SubscriberV1
{
public:
    void Push(const reg::EventBatch& batch) override
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // The batch belongs to the ORB only for the length of this call, so a copy is queued.
            // The lock is released before notifying, so that the woken thread does not run
            // straight into a held mutex.
            m_batches.push_back(batch);
        }
        m_ready.notify_one();
    }

    // The next batch, false when none came within LIMIT.
    bool Next(std::chrono::seconds limit, reg::EventBatch& batch)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // The predicate is tested before waiting, so a batch that arrived earlier is returned at
        // once, and a spurious wake-up does not end the wait.
        if (!m_ready.wait_for(lock, limit, [this] { return !m_batches.empty(); }))
        {
            return false;
        }
        batch = m_batches.front();
        m_batches.pop_front();
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<reg::EventBatch> m_batches;
};

class CorbaTransport : public RegistryTransport
{
    // Defined first: the operations below deduce their results from it.
    std::string Unreachable(const CORBA::Exception& e) const
    {
        return "cannot reach " + m_url + ": " + e._name() +
               " (is talvor-platformd running with <corba>?)";
    }

    // Runs one remote operation and turns CORBA failures into exceptions the tool can print. The
    // specific handlers must precede the one for CORBA::Exception, their base, which would
    // otherwise take them all. Other exceptions thrown by the work, such as the one for an empty
    // answer, pass through unchanged.
    template <typename Work> auto Call(Work&& work)
    {
        try
        {
            return work();
        }
        catch (const reg::Error& e)
        {
            throw RefusedError(e.code,
                               std::string(e.message.in()) + " (" + std::to_string(e.code) + ")");
        }
        catch (const CORBA::TIMEOUT&)
        {
            throw std::runtime_error("no answer from " + m_url + " within " +
                                     std::to_string(m_timeout.count()) + " s");
        }
        catch (const CORBA::TRANSIENT& e)
        {
            // omniORB can report an expired call as TRANSIENT with this minor code and not as
            // TIMEOUT, so both lead to the same text. Any other TRANSIENT means the daemon could
            // not be reached.
            const bool timedOut = e.minor() == omni::TRANSIENT_CallTimedout;
            throw std::runtime_error(timedOut ? "no answer from " + m_url + " within " +
                                                    std::to_string(m_timeout.count()) + " s"
                                              : Unreachable(e));
        }
        catch (const CORBA::Exception& e)
        {
            throw std::runtime_error(Unreachable(e));
        }
    }

public:
    CorbaTransport(const std::string& url, std::chrono::seconds timeout, std::string token)
        : m_url(url), m_timeout(timeout), m_token(std::move(token))
    {
        // omniORB takes these limits in milliseconds, so 5 s becomes "5000". The string is a named
        // variable because the option table below keeps only a pointer to its characters.
        const std::string timeoutText = std::to_string(timeout.count() * 1000);
        // Pushes come back to a port of this process: on the loopback when the daemon is there.
        const std::string endpoint =
            IsLoopback(UrlHost(url)) ? "giop:tcp:127.0.0.1:" : "giop:tcp::";
        const char* options[][2] = {{"clientCallTimeOutPeriod", timeoutText.c_str()},
                                    {"clientConnectTimeOutPeriod", timeoutText.c_str()},
                                    {"endPoint", endpoint.c_str()},
                                    {"traceLevel", "0"},
                                    {nullptr, nullptr}};
        // The ORB gets a made-up argument list, so it does not look for its own options in the
        // tool's command line.
        int argc = 1;
        char program[] = "talvor-reg";
        char* argv[] = {program, nullptr};
        m_orb = CORBA::ORB_init(argc, argv, "omniORB4", options);
        // The failure is collected and thrown only at the end, because a constructor that throws
        // never runs its destructor. The ORB therefore has to be destroyed here first, in one
        // place for both kinds of failure.
        std::string failure;
        try
        {
            CORBA::Object_var object = m_orb->string_to_object(url.c_str());
            m_registry = reg::RegistryV1::_narrow(object);
            if (CORBA::is_nil(m_registry))
            {
                failure = url + " is not a talvor-platformd registry";
            }
        }
        catch (const CORBA::Exception& e)
        {
            failure = Unreachable(e);
        }
        if (!failure.empty())
        {
            m_orb->destroy();
            throw std::runtime_error(failure);
        }
    }

    ~CorbaTransport() override
    {
        // No exception may leave a destructor, and the daemon may already be gone. The writer is
        // released while the ORB still works, then the references are dropped, and the ORB is
        // destroyed last.
        try
        {
            if (!CORBA::is_nil(m_writer))
            {
                m_writer->Release();
            }
        }
        catch (const CORBA::Exception&)
        {
            // The daemon retires writers by itself.
        }
        m_writer = reg::WriterV1::_nil();
        m_registry = reg::RegistryV1::_nil();
        try
        {
            m_orb->destroy();
        }
        catch (const CORBA::Exception&)
        {
        }
    }

    json GetNode(const std::string& path, int depth) override
    {
        return Call(
            [&]
            {
                if (depth == 0)
                {
                    reg::NodeInfo_var node = m_registry->GetNode(path.c_str());
                    return NodeJson(node.in());
                }
                reg::NodeInfos_var nodes = m_registry->GetSubtree(path.c_str(), depth);
                std::map<std::string, const reg::NodeInfo*> byPath;
                for (CORBA::ULong i = 0; i < nodes->length(); ++i)
                {
                    // The map holds pointers into the sequence, so nodes must stay alive and
                    // unchanged until NestedJson has returned.
                    byPath.emplace(nodes[i].path.in(), &nodes[i]);
                }
                // Checked before nodes[0] is read below, since the first entry is taken as the
                // root of the requested subtree.
                if (nodes->length() == 0)
                {
                    throw std::runtime_error("the daemon's answer holds no node");
                }
                // A negative depth means no limit, so it is replaced by 1,048,576 levels; the
                // recursion ends earlier, where a node has no children in the answer.
                return NestedJson(byPath, nodes[0].path.in(), depth < 0 ? 1 << 20 : depth);
            });
    }

    void Set(const std::string& path, const json& value) override
    {
        Call(
            [&]
            {
                const reg::NodeValue given = ValueOf(value);
                if (m_token.empty())
                {
                    m_registry->Set(path.c_str(), given);
                    return 0;
                }
                // With a token, writes go through a writer that is opened at the first Set and
                // reused afterwards. If opening fails the reference stays nil, and the next Set
                // tries again.
                if (CORBA::is_nil(m_writer))
                {
                    m_writer = m_registry->OpenWriter(m_token.c_str());
                }
                m_writer->Set(path.c_str(), given);
                return 0;
            });
    }

    std::string Dump(const std::string& path) override
    {
        return Call(
            [&]
            {
                CORBA::String_var text = m_registry->Dump(path.c_str(), -1);
                return std::string(text.in());
            });
    }

    void Watch(const std::string& path,
               const std::function<bool(const std::string&)>& onEvent) override
    {
        CORBA::Object_var object = m_orb->resolve_initial_references("RootPOA");
        PortableServer::POA_var poa = PortableServer::POA::_narrow(object);
        auto* subscriber = new Subscriber;
        PortableServer::ObjectId_var id = poa->activate_object(subscriber);
        reg::SubscriberV1_var callback = subscriber->_this();
        // Activation gave the POA its own reference, so dropping the one from new leaves the POA
        // as the owner. The raw pointer stays usable below because the object is not deactivated
        // while the watch runs.
        subscriber->_remove_ref();
        PortableServer::POAManager_var poaManager = poa->the_POAManager();
        // A POA manager starts out holding requests. Without this call, made before Subscribe,
        // pushes would never reach Push() and the watch would end in the silence error.
        poaManager->activate();
        const CORBA::ULongLong number =
            Call([&] { return m_registry->Subscribe(path.c_str(), callback.in()); });
        // A heartbeat comes every HeartbeatSeconds: three missed ones mean the daemon is gone
        // or dropped this subscription.
        const auto silence =
            std::chrono::seconds(3 * Call([&] { return m_registry->HeartbeatSeconds(); })) +
            m_timeout;
        // Numbers start at 1 and rise by one per batch, so any gap or repeat ends the watch: 5
        // arriving after 3 means batch 4 was lost. A batch without events prints nothing but still
        // uses its number and restarts the silence limit.
        CORBA::ULongLong expected = 1;
        reg::EventBatch batch;
        for (;;)
        {
            if (!subscriber->Next(std::chrono::duration_cast<std::chrono::seconds>(silence), batch))
            {
                throw std::runtime_error("no batch nor heartbeat from " + m_url + " for " +
                                         std::to_string(silence.count()) +
                                         " s: the daemon stopped or dropped this subscriber");
            }
            if (batch.sequenceNumber != expected)
            {
                throw std::runtime_error("batches were lost: got " +
                                         std::to_string(batch.sequenceNumber) + " after " +
                                         std::to_string(expected - 1));
            }
            ++expected;
            for (CORBA::ULong i = 0; i < batch.events.length(); ++i)
            {
                const reg::Event& event = batch.events[i];
                json line = {{"path", event.path.in()}, {"type", event.type}};
                if (event.action.in()[0] != '\0')
                {
                    line["event"] = event.action.in();
                }
                line["value"] = ValueJson(event.value);
                line["time"] = event.time.in();
                line["sequence"] = batch.sequenceNumber;
                // Written on the first event only, because the number belongs to the whole batch
                // and repeating it would make a reader who adds it up count it several times.
                if (i == 0 && batch.coalesced != 0)
                {
                    line["coalesced"] = batch.coalesced;
                }
                // A false return ends the watch at once, and the remaining events of this batch
                // are dropped. A failed Unsubscribe is ignored, so the caller still sees a normal
                // end.
                if (!onEvent(line.dump()))
                {
                    try
                    {
                        m_registry->Unsubscribe(number);
                    }
                    catch (const CORBA::Exception&)
                    {
                        // The daemon drops it at the next push anyway.
                    }
                    return;
                }
            }
        }
    }

private:
    const std::string m_url;
    const std::chrono::seconds m_timeout;
    const std::string m_token;
    CORBA::ORB_var m_orb;
    reg::RegistryV1_var m_registry;
    // Stays nil until the first Set with a token, so reading and watching never open a writer.
    reg::WriterV1_var m_writer;
};

} // namespace

// Connects before returning, so an unreachable daemon or an object of another type shows up here
// as a runtime_error. The result is never null.
std::unique_ptr<RegistryTransport>
MakeCorbaTransport(const std::string& url, std::chrono::seconds timeout, const std::string& token)
{
    return std::make_unique<CorbaTransport>(url, timeout, token);
}

} // namespace tools
