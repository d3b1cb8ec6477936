// Board calls on the shared pool, waited for on the upcall thread.
#include "platform/corba/registry_calls.hpp"

#include <boost/asio/ip/address.hpp>
#include <future>
#include <memory>
#include <vector>

#include "platform/istd/exception.hpp"
#include "platform/istd/log.hpp"
#include "platform/mci/node.hpp"
#include "platform/server/node_lookup.hpp"
#include "platform/server/write_record.hpp"

namespace corba
{
namespace
{

// The most levels below the asked node that GetSubtree and Dump go down; it also bounds the
// recursion of Collect.
constexpr int c_maxDepth = 64;

// Strips the slashes at both ends and keeps those inside, for the paths in error replies: "/a/b/"
// gives "a/b", while "" and "///" give "".
std::string Trimmed(const std::string& path)
{
    std::size_t begin = path.find_first_not_of('/');
    if (begin == std::string::npos)
    {
        return {};
    }
    std::size_t end = path.find_last_not_of('/');
    return path.substr(begin, end - begin + 1);
}

// True when reading NODE waits on no device, so the upcall thread may read it itself.
bool ReadsAtOnce(const mci::TreeNode& node)
{
    return !node.IsReadable() || node.OnGetValueType(mci::c_noRelPath) == mci::c_typeNone ||
           node.AnswersAtOnce();
}

// Appends NODE and then, depth first, its descendants down to DEPTH levels, so a parent stands
// before its children. Depth 0 gives the node alone; depth 1 on a node with two children gives
// three entries.
void Collect(const mci::TreeNode& node, int depth, reg::NodeInfos& out)
{
    // The entry is addressed by its index and no reference to it is kept over the recursion: each
    // deeper call lengthens the sequence, which may move its elements.
    const CORBA::ULong at = out.length();
    out.length(at + 1);
    out[at] = ReadNodeInfo(node);
    if (depth == 0)
    {
        return;
    }
    for (const auto& child : node.GetChildren())
    {
        Collect(*child, depth - 1, out);
    }
}

} // namespace

// Raises instead of returning null, so the callers use the reference unchecked. GetMany and Set
// look the node up themselves, because a missing node there needs a result entry or a write
// record.
mci::TreeNode& RegistryCalls::Find(const std::string& path) const
{
    mci::TreeNode* node = server::FindNode(m_access.root, path);
    if (node == nullptr)
    {
        throw RegistryError(404, Trimmed(path), "No such node: " + Trimmed(path));
    }
    return *node;
}

// Returns only once WORK has run or been refused, which is what lets the callers' lambdas capture
// their locals by reference. What WORK throws on the pool is carried over by the promise and
// thrown again here, so callers see the same exceptions in both modes.
void RegistryCalls::OnBoard(const mci::TreeNode& node, bool inPlace,
                            const std::function<void()>& work) const
{
    if (inPlace)
    {
        work();
        return;
    }
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> outcome = done->get_future();
    const bool queued = m_access.pool.Submit(m_access.serialKey(node.GetPath()),
                                             [done, work]
                                             {
                                                 try
                                                 {
                                                     work();
                                                     done->set_value();
                                                 }
                                                 catch (...)
                                                 {
                                                     done->set_exception(std::current_exception());
                                                 }
                                             });
    // A refused job will not run and nothing would fulfil its promise, so this must leave before
    // the wait below.
    if (!queued)
    {
        throw RegistryError(503, node.GetPath(), "too many board calls waiting; try again later");
    }
    try
    {
        outcome.get();
    }
    catch (const std::future_error&)
    {
        // The pool dropped the job: the daemon is stopping.
        throw RegistryError(503, node.GetPath(), "the daemon is stopping");
    }
}

// Raises for a missing node or a full pool, but a failed read of the leaf comes back as text in
// info.error. GetTyped turns that into a 502.
reg::NodeInfo RegistryCalls::Get(const std::string& path) const
{
    const mci::TreeNode& node = Find(path);
    reg::NodeInfo info;
    OnBoard(node, ReadsAtOnce(node), [&] { info = ReadNodeInfo(node); });
    return info;
}

reg::NodeValue RegistryCalls::GetTyped(const std::string& path, reg::ValueKind kind) const
{
    const reg::NodeInfo info = Get(path);
    if (info.kind != kind || !(info.flags & mci::c_flagReadable))
    {
        // Indexed by the number of a ValueKind, so the texts must keep the order of the enum, and
        // a new kind needs its text here.
        static const char* const c_kinds[] = {"no value", "an int", "a double", "a text"};
        throw RegistryError(400, info.path.in(),
                            std::string("the node holds ") + c_kinds[info.kind] + ", not " +
                                c_kinds[kind]);
    }
    // Checked after the kind, so a caller who asked for the wrong type gets 400 even when the read
    // failed too. An empty error text means no error; a value still at KIND_NONE without one is
    // reported as a failure all the same.
    if (info.error.in()[0] != '\0' || info.value._d() == reg::KIND_NONE)
    {
        throw RegistryError(502, info.path.in(),
                            info.error.in()[0] != '\0' ? info.error.in()
                                                       : "the leaf gave no value");
    }
    return info.value;
}

// Failures are told per path: the results have the length and order of PATHS, and an unknown path
// gets its own 404 while the others are still read. A path given twice is read twice.
reg::NodeResults RegistryCalls::GetMany(const reg::Names& paths) const
{
    // Every board's reads are queued before the first is waited for, so the call takes as long
    // as its slowest board, not the sum of them.
    struct Pending
    {
        std::promise<void> done;
        reg::NodeInfo info;
    };
    reg::NodeResults results;
    results.length(paths.length());
    // Runs parallel to PATHS. An entry left null was settled in the first loop (404, 503 or read
    // in place), and the second loop passes over it.
    std::vector<std::shared_ptr<Pending>> pending(paths.length());
    for (CORBA::ULong i = 0; i < paths.length(); ++i)
    {
        const std::string path(paths[i].in());
        reg::NodeResult& result = results[i];
        result.path = path.c_str();
        // The code tells whether the node was found and its read accepted. A read that itself
        // failed keeps 200 and has its text in node.error.
        result.code = 200;
        // Puts the union in a defined state without a value, so that an entry ending as 404 or 503
        // can still be marshalled.
        result.node.value._default();
        result.node.kind = reg::KIND_NONE;
        mci::TreeNode* node = server::FindNode(m_access.root, path);
        if (node == nullptr)
        {
            result.code = 404;
            result.message = ("No such node: " + Trimmed(path)).c_str();
            continue;
        }
        if (ReadsAtOnce(*node))
        {
            result.node = ReadNodeInfo(*node);
            continue;
        }
        auto job = std::make_shared<Pending>();
        const bool queued = m_access.pool.Submit(m_access.serialKey(node->GetPath()),
                                                 [job, node]
                                                 {
                                                     // The info must be complete before the promise is
                                                     // set: the waiting thread reads it as soon as its
                                                     // get() returns, and that pair is the only
                                                     // synchronisation between the two threads.
                                                     job->info = ReadNodeInfo(*node);
                                                     job->done.set_value();
                                                 });
        if (!queued)
        {
            result.code = 503;
            result.message = "too many board calls waiting; try again later";
            continue;
        }
        pending[i] = std::move(job);
    }
    for (CORBA::ULong i = 0; i < paths.length(); ++i)
    {
        if (!pending[i])
        {
            continue;
        }
        try
        {
            pending[i]->done.get_future().get();
            results[i].node = pending[i]->info;
        }
        catch (const std::future_error&)
        {
            results[i].code = 503;
            results[i].message = "the daemon is stopping";
        }
    }
    return results;
}

reg::NodeInfos RegistryCalls::GetSubtree(const std::string& path, int depth) const
{
    const mci::TreeNode& node = Find(path);
    // A negative depth asks for everything, up to the cap: -1 and 100 both give 64, 0 gives the
    // node alone.
    const int levels = depth < 0 || depth > c_maxDepth ? c_maxDepth : depth;
    reg::NodeInfos nodes;
    // Not run in place even when NODE itself answers at once, because a descendant may wait on a
    // device.
    OnBoard(node, false, [&] { Collect(node, levels, nodes); });
    return nodes;
}

std::string RegistryCalls::Dump(const std::string& path, int depth) const
{
    mci::TreeNode& node = Find(path);
    const int levels = depth < 0 || depth > c_maxDepth ? c_maxDepth : depth;
    std::string text;
    OnBoard(node, false,
            [&]
            {
                text = mci::Node(node.SharedSelf(), mci::c_noRelPath)
                           .DumpSubTree(levels, 0, mci::c_defMaxValueLen);
            });
    return text;
}

// Does not return: it records the refusal, then raises it. Set relies on this, as it goes on to
// use the node pointer after its null check without a return of its own.
void RegistryCalls::RefuseWrite(const std::string& peer, const std::string& path,
                                const reg::NodeValue& value, unsigned short code,
                                const std::string& message) const
{
    server::RecordWrite(m_access.writeRecords, peer, path, RecordedValue(value), code, message);
    throw RegistryError(code, Trimmed(path), message);
}

void RegistryCalls::Set(const std::string& peer, const std::string& path,
                        const reg::NodeValue& value) const
{
    // Looked at once, on entry: a write already past this point goes on to the pool even when the
    // flag is set a moment later.
    if (m_access.refuseWrites.load(std::memory_order_acquire))
    {
        RefuseWrite(peer, path, value, 503, "the daemon is stopping; writes are refused");
    }
    mci::TreeNode* node = server::FindNode(m_access.root, path);
    if (node == nullptr)
    {
        RefuseWrite(peer, path, value, 404, "No such node: " + Trimmed(path));
    }
    if (!node->IsWritable())
    {
        RefuseWrite(peer, path, value, 405, "Node is not writable: " + node->GetPath());
    }
    // The code of a write that succeeded; Write changes it only when the value was not applied.
    unsigned short code = 204;
    std::string message;
    try
    {
        Write(*node, peer, value, code, message);
    }
    catch (const reg::Error& e)
    {
        // Not taken by the pool: refused like the others, with its record.
        server::RecordWrite(m_access.writeRecords, peer, node->GetPath(), RecordedValue(value),
                            e.code, e.message.in());
        // Passed on unchanged, so the client sees the pool's own code and message, the same ones
        // the record holds.
        throw;
    }
    if (code >= 300)
    {
        throw RegistryError(code, node->GetPath(), message);
    }
}

// The job turns whatever ApplyValue throws into CODE and MESSAGE instead of letting it out. A
// reg::Error that reaches Set from here therefore comes from OnBoard, not from the value, and Set
// can record it without doubling the job's own record.
void RegistryCalls::Write(mci::TreeNode& node, const std::string& peer, const reg::NodeValue& value,
                          unsigned short& code, std::string& message) const
{
    OnBoard(node, false,
            [&]
            {
                // Handlers are tried in order, so the two specific ones stand before
                // std::exception; behind a handler for a base of theirs, a 405 or 502 would go out
                // as 400.
                try
                {
                    ApplyValue(node, value);
                }
                catch (const mci::NotWritable& e)
                {
                    code = 405;
                    message = e.what();
                }
                catch (const istd::DeviceError& e)
                {
                    // The value was acceptable; the hardware refused it.
                    code = 502;
                    message = e.what();
                }
                catch (const std::exception& e)
                {
                    code = 400;
                    message = e.what();
                }
                catch (...)
                {
                    code = 400;
                    message = "Unknown exception";
                }
                // Recorded within the job, whether the write succeeded or not, so the records of
                // one board's writes follow the order in which they were carried out.
                server::RecordWrite(m_access.writeRecords, peer, node.GetPath(),
                                    RecordedValue(value), code, message);
            });
}

void RegistryCalls::RefuseWriter(const std::string& peer) const
{
    std::vector<std::string> counts;
    const bool recorded =
        m_access.writeRecords.AdmitRefused(peer, server::WriteRecords::Clock::now(), counts);
    // These lines are logged even when this refusal itself is over the budget and goes unlogged.
    // The client gets its 401 in either case.
    for (const std::string& count : counts)
    {
        istd::LogInfo(count);
    }
    if (recorded)
    {
        istd::LogInfo("CORBA writer refused to " + peer + ": the token does not match");
    }
    throw RegistryError(401, "", "the token does not match");
}

// A text that does not parse is not trusted. That covers the "" which CallerAddress() gives for a
// caller without a TCP address.
bool RegistryCalls::IsTrusted(const std::string& address) const
{
    boost::system::error_code error;
    const boost::asio::ip::address parsed = boost::asio::ip::make_address(address, error);
    return !error && m_access.access.IsTrusted(parsed);
}

bool RegistryCalls::IsToken(const std::string& token) const
{
    // The check is shared with the HTTP side and takes the text of an Authorization header, so the
    // bare token gets the scheme put before it.
    return m_access.access.HasValidToken("Bearer " + token);
}

} // namespace corba
