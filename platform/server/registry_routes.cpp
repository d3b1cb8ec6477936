// The answers of the registry's routes; board calls that may wait are left to blocking jobs.
#include "platform/server/registry_routes.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdint>

#include "platform/istd/exception.hpp"
#include "platform/istd/log.hpp"
#include "platform/mci/node.hpp"
#include "platform/server/node_json.hpp"
#include "platform/server/write_record.hpp"

namespace server
{
namespace
{

constexpr std::string_view c_nodesPrefix = "/api/v1/nodes";
constexpr int c_maxDepth = 64;

const std::string* FindQuery(const RouteRequest& request, const std::string& key)
{
    const auto it = request.query.find(key);
    return it == request.query.end() ? nullptr : &it->second;
}

// FALLBACK when absent; -1 and anything above c_maxDepth mean c_maxDepth. False for a bad number.
bool ParseDepth(const RouteRequest& request, int fallback, int& depth)
{
    depth = fallback;
    const std::string* text = FindQuery(request, "depth");
    if (text == nullptr || text->empty())
    {
        return true;
    }
    int value = 0;
    auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    if (ec != std::errc() || ptr != text->data() + text->size() || value < -1)
    {
        return false;
    }
    depth = value < 0 || value > c_maxDepth ? c_maxDepth : value;
    return true;
}

RouteResponse NoSuchNode(std::string_view path)
{
    while (!path.empty() && path.front() == '/')
    {
        path.remove_prefix(1);
    }
    return JsonError(404, "No such node: " + std::string(path));
}

// Nodes a listing may visit and still be answered on the I/O thread: a larger one, even of
// quick reads, would keep the thread's other connections waiting.
constexpr std::size_t c_maxInPlaceNodes = 1024;

// True when every read of answering NODE to DEPTH (as AppendNodeJson reads) waits on no device,
// within BUDGET nodes, so it may be answered on the I/O thread.
bool AnswersInPlace(const mci::TreeNode& node, int depth, std::size_t& budget)
{
    if (budget == 0)
    {
        return false;
    }
    --budget;
    if (node.IsReadable() && node.OnGetValueType(mci::c_noRelPath) != mci::c_typeNone &&
        !node.AnswersAtOnce())
    {
        return false;
    }
    if (depth == 0)
    {
        return true;
    }
    for (const auto& child : node.GetChildren())
    {
        if (!AnswersInPlace(*child, depth - 1, budget))
        {
            return false;
        }
    }
    return true;
}

// The node as JSON. A GET of the node alone (depth 0) whose own read fails answers 502 (the
// board refused or failed) or 503 (it cannot be reached) with the same body, so `curl -f` sees
// it; a listing keeps 200 with the error at each leaf.
RouteResponse NodeAnswer(const mci::TreeNode& node, int depth)
{
    RouteResponse response;
    // A listing's answer grows once or twice, not a dozen times.
    response.body.reserve(depth > 0 ? 16 * 1024 : 256);
    const ValueRead_e read = AppendNodeJson(response.body, node, depth);
    response.body += '\n';
    if (depth == 0 && read != ValueRead_e::eRead)
    {
        response.status = read == ValueRead_e::eUnreachable ? 503 : 502;
    }
    return response;
}

std::string TrimLineEnd(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    {
        text.pop_back();
    }
    return text;
}

// Hands VALUE (a number or a string) to the node's OnSet in the node's type.
void SetFromJson(const nlohmann::json& value, mci::TreeNode& node)
{
    if (value.is_null())
    {
        throw std::invalid_argument("body must be a JSON object {\"value\": ...}");
    }
    if (value.is_string())
    {
        const std::string text = value.get<std::string>();
        node.OnSet(&text, 0, 1);
        return;
    }
    if (!value.is_number())
    {
        throw std::invalid_argument("value must be a number or a string");
    }
    switch (node.OnGetValueType(mci::c_noRelPath))
    {
    case mci::c_typeInt:
    {
        if (!value.is_number_integer())
        {
            throw std::invalid_argument("value must be a whole number");
        }
        if (value.is_number_unsigned()
                ? value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT32_MAX)
                : (value.get<std::int64_t>() > INT32_MAX || value.get<std::int64_t>() < INT32_MIN))
        {
            throw std::invalid_argument("value out of range");
        }
        const int number = static_cast<int>(value.get<std::int64_t>());
        node.OnSet(&number, 0, 1);
        return;
    }
    case mci::c_typeText:
    {
        const std::string text = value.dump();
        node.OnSet(&text, 0, 1);
        return;
    }
    default:
    {
        const double number = value.get<double>();
        node.OnSet(&number, 0, 1);
        return;
    }
    }
}

bool IsPlainText(const std::string& contentType)
{
    constexpr std::string_view c_plain = "text/plain";
    return contentType.size() >= c_plain.size() &&
           std::equal(c_plain.begin(), c_plain.end(), contentType.begin(),
                      [](char a, char b)
                      { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// A text/plain body is the value's text. Any other body that parses as JSON is JSON whatever
// its type (curl -d sends a form type): {"value": V}, or V alone; one that does not parse is
// text, unless its type claims JSON.
void SetFromBody(const RouteRequest& request, mci::TreeNode& node)
{
    const std::string& body = request.body;
    if (!IsPlainText(request.contentType))
    {
        const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
        if (!parsed.is_discarded())
        {
            const bool bare = parsed.is_number() || parsed.is_string();
            SetFromJson(parsed.is_object() ? parsed.value("value", nlohmann::json())
                                           : (bare ? parsed : nlohmann::json()),
                        node);
            return;
        }
        if (request.contentType.find("json") != std::string::npos)
        {
            throw std::invalid_argument("body must be a JSON object {\"value\": ...}");
        }
    }
    const std::string text = TrimLineEnd(body);
    node.OnSet(&text, 0, 1);
}

// The value a write carries, as SetFromBody reads it: JSON as JSON text, anything else quoted.
std::string LoggedValue(const RouteRequest& request)
{
    if (!IsPlainText(request.contentType))
    {
        const nlohmann::json parsed = nlohmann::json::parse(request.body, nullptr, false);
        if (!parsed.is_discarded())
        {
            const auto value = parsed.is_object() ? parsed.find("value") : parsed.end();
            const std::string text =
                (value != parsed.end() ? *value : parsed)
                    .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            return text.size() > c_maxLoggedBytes ? text.substr(0, c_maxLoggedBytes) + "..." : text;
        }
    }
    return LoggedText(TrimLineEnd(request.body));
}

// The write's record (RecordWrite); the token is in a header and never part of it.
void LogWrite(WriteRecords& records, const RouteRequest& request, std::string_view path,
              const RouteResponse& response)
{
    std::string reason;
    if (response.status >= 300)
    {
        const nlohmann::json body = nlohmann::json::parse(response.body, nullptr, false);
        reason = body.is_object() ? body.value("error", "") : std::string();
    }
    RecordWrite(records, request.peer, path, LoggedValue(request), response.status, reason);
}

Dispatch RefuseWrite(ServerContext& context, const RouteRequest& request, std::string_view path,
                     RouteResponse response)
{
    LogWrite(context.writeRecords, request, path, response);
    return Dispatch::Answer(std::move(response));
}

// The write itself, on the blocking pool.
RouteResponse WriteNode(const RouteRequest& request, mci::TreeNode& node)
{
    try
    {
        SetFromBody(request, node);
    }
    catch (const mci::NotWritable& e)
    {
        return JsonError(405, e.what());
    }
    catch (const istd::DeviceError& e)
    {
        // The value was acceptable; the hardware refused it.
        return JsonError(502, e.what());
    }
    catch (const istd::Unreachable& e)
    {
        return JsonError(503, e.what());
    }
    catch (const std::exception& e)
    {
        return JsonError(400, e.what());
    }
    catch (...)
    {
        return JsonError(400, "Unknown exception");
    }
    RouteResponse response;
    response.status = 204;
    return response;
}

Dispatch GetNode(ServerContext& context, const RouteRequest& request, std::string_view path)
{
    int depth = 0;
    if (!ParseDepth(request, 0, depth))
    {
        return Dispatch::Answer(JsonError(400, "depth must be a whole number"));
    }
    mci::TreeNode* node = FindNode(*context.root, path);
    if (node == nullptr)
    {
        return Dispatch::Answer(NoSuchNode(path));
    }
    std::size_t budget = c_maxInPlaceNodes;
    if (AnswersInPlace(*node, depth, budget))
    {
        return Dispatch::Answer(NodeAnswer(*node, depth));
    }
    return Dispatch::Blocking(context.options.serialKey(node->GetPath()),
                              [node, depth] { return NodeAnswer(*node, depth); });
}

Dispatch PutNode(ServerContext& context, RouteRequest&& request, std::string_view path)
{
    if (context.refuseWrites.load(std::memory_order_acquire))
    {
        return RefuseWrite(context, request, path,
                           JsonError(503, "the daemon is stopping; writes are refused"));
    }
    if (!IsSameOrigin(request.origin, request.host))
    {
        return RefuseWrite(context, request, path,
                           JsonError(403, "writes from a page of another origin are refused"));
    }
    if (!request.trusted)
    {
        RouteResponse response = JsonError(401, "writes from here need a valid token");
        response.headers.emplace_back("WWW-Authenticate", "Bearer");
        return RefuseWrite(context, request, path, std::move(response));
    }
    mci::TreeNode* node = FindNode(*context.root, path);
    if (node == nullptr)
    {
        return RefuseWrite(context, request, path, NoSuchNode(path));
    }
    if (!node->IsWritable())
    {
        return RefuseWrite(context, request, path,
                           JsonError(405, "Node is not writable: " + node->GetPath()));
    }
    return Dispatch::Blocking(context.options.serialKey(node->GetPath()),
                              [&records = context.writeRecords, node, request = std::move(request)]
                              { return WriteNodeLogged(records, request, *node); });
}

Dispatch Nodes(ServerContext& context, RouteRequest&& request)
{
    const std::string_view path = std::string_view(request.path).substr(c_nodesPrefix.size());
    if (request.method == "GET")
    {
        return GetNode(context, request, path);
    }
    if (request.method == "PUT")
    {
        const std::string relative(path);
        return PutNode(context, std::move(request), relative);
    }
    return Dispatch::Answer(MethodNotAllowed("GET, HEAD, PUT"));
}

Dispatch Dump(ServerContext& context, const RouteRequest& request)
{
    if (request.method != "GET")
    {
        return Dispatch::Answer(MethodNotAllowed("GET, HEAD"));
    }
    int depth = -1;
    if (!ParseDepth(request, -1, depth))
    {
        return Dispatch::Answer(JsonError(400, "depth must be a whole number"));
    }
    const std::string* path = FindQuery(request, "path");
    const std::string_view relative = path != nullptr ? std::string_view(*path) : "";
    mci::TreeNode* node = FindNode(*context.root, relative);
    if (node == nullptr)
    {
        return Dispatch::Answer(NoSuchNode(relative));
    }
    return Dispatch::Blocking(context.options.serialKey(node->GetPath()),
                              [node, depth]
                              {
                                  RouteResponse response;
                                  response.contentType = "text/plain; charset=utf-8";
                                  response.body = mci::Node(node->SharedSelf(), mci::c_noRelPath)
                                                      .DumpSubTree(depth, 0, mci::c_defMaxValueLen);
                                  return response;
                              });
}

Dispatch Events(ServerContext& context, const RouteRequest& request)
{
    if (request.method != "GET")
    {
        return Dispatch::Answer(MethodNotAllowed("GET"));
    }
    const std::string* path = FindQuery(request, "path");
    std::string prefix = path != nullptr ? *path : std::string();
    if (FindNode(*context.root, prefix) == nullptr)
    {
        return Dispatch::Answer(NoSuchNode(prefix));
    }
    return Dispatch::Stream(std::move(prefix));
}

RouteResponse Health(ServerContext& context, const RouteRequest& request)
{
    if (request.method != "GET")
    {
        return MethodNotAllowed("GET, HEAD");
    }
    std::function<nlohmann::json()> provider;
    {
        std::lock_guard<std::mutex> lock(context.healthMutex);
        provider = context.healthProvider;
    }
    nlohmann::json body = nlohmann::json::object();
    int status = 200;
    if (provider)
    {
        try
        {
            nlohmann::json extra = provider();
            if (extra.is_object())
            {
                body = std::move(extra);
            }
        }
        catch (const std::exception& e)
        {
            body["error"] = e.what();
            status = 500;
        }
        catch (...)
        {
            body["error"] = "Unknown exception";
            status = 500;
        }
    }
    if (status == 200)
    {
        // The application may judge itself "degraded" (still 200, so balancers do not flap) or
        // "failing" (503); stopping overrides both.
        const auto given = body.find("status");
        if (context.refuseWrites.load())
        {
            body["status"] = "stopping";
        }
        else if (given == body.end() || !given->is_string())
        {
            body["status"] = "ok";
        }
        else if (*given == "failing")
        {
            status = 503;
        }
    }
    else
    {
        body["status"] = "error";
    }
    RouteResponse response;
    response.status = status;
    response.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    return response;
}

} // namespace

mci::TreeNode* FindNode(mci::TreeNode& root, std::string_view path)
{
    mci::TreeNode* node = &root;
    while (node != nullptr && !path.empty())
    {
        const std::size_t slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (name.empty())
        {
            continue;
        }
        mci::TreeNode* next = nullptr;
        for (const auto& child : node->GetChildren())
        {
            if (child->GetName() == name)
            {
                next = child.get();
                break;
            }
        }
        node = next;
    }
    return node;
}

RouteResponse WriteNodeLogged(WriteRecords& records, const RouteRequest& request,
                              mci::TreeNode& node)
{
    RouteResponse response = WriteNode(request, node);
    LogWrite(records, request, node.GetPath(), response);
    return response;
}

void AddRegistryRoutes(Router& router, ServerContext& context)
{
    router.Add(std::string(c_nodesPrefix), RouteMatch::Prefix,
               [&context](RouteRequest&& request) { return Nodes(context, std::move(request)); });
    router.Add("/api/v1/dump", RouteMatch::Exact,
               [&context](RouteRequest&& request) { return Dump(context, request); });
    router.Add("/api/v1/events", RouteMatch::Exact,
               [&context](RouteRequest&& request) { return Events(context, request); });
    router.Add("/healthz", RouteMatch::Exact,
               [&context](RouteRequest&& request)
               { return Dispatch::Answer(Health(context, request)); });
}

} // namespace server
