// The answers of the registry's reading routes; board calls that may wait are left to blocking
// jobs. Writes are node_writes', health is health_route's.
#include "platform/server/registry_routes.hpp"

#include <charconv>
#include <limits>

#include "platform/mci/node.hpp"
#include "platform/server/answers.hpp"
#include "platform/server/health_route.hpp"
#include "platform/server/listing_shape.hpp"
#include "platform/server/node_json.hpp"
#include "platform/server/node_lookup.hpp"
#include "platform/server/node_writes.hpp"

namespace server
{
namespace
{

constexpr std::string_view c_nodesPrefix = "/api/v1/nodes";
constexpr int c_maxDepth = 64;

// The result points into REQUEST's own map and is good only while the request lives; null means
// the key is absent.
const std::string* FindQuery(const RouteRequest& request, const std::string& key)
{
    const auto it = request.query.find(key);
    return it == request.query.end() ? nullptr : &it->second;
}

// FALLBACK when absent; -1 and anything above c_maxDepth mean c_maxDepth. False for a bad number.
bool ParseDepth(const RouteRequest& request, int fallback, int& depth)
{
    // The fallback is kept as given, not clamped: Dump's -1 reaches DumpSubTree as -1, while an
    // explicit depth=-1 becomes 64. An empty value counts as absent.
    depth = fallback;
    const std::string* text = FindQuery(request, "depth");
    if (text == nullptr || text->empty())
    {
        return true;
    }
    int value = 0;
    auto [ptr, ec] = std::from_chars(text->data(), text->data() + text->size(), value);
    // from_chars stops at the first character it cannot use, so the end must be compared too, or
    // "3x" would pass as 3. A leading space or plus sign and a number too large for int are
    // refused as well.
    if (ec != std::errc() || ptr != text->data() + text->size() || value < -1)
    {
        return false;
    }
    depth = value < 0 || value > c_maxDepth ? c_maxDepth : value;
    return true;
}

// Nodes a listing may visit and still be answered on the I/O thread: a larger one, even of
// quick reads, would keep the thread's other connections waiting.
constexpr std::size_t c_maxInPlaceNodes = 1024;
// A listing larger than this goes out in pieces of about this size while the rest is made.
constexpr std::size_t c_pieceBytes = 64 * 1024;

// The pieces after the first of a large listing.
class ListingPieces : public BodyStream
{
public:
    ListingPieces(const std::shared_ptr<const mci::TreeNode>& node, int depth)
        : writer(*node, depth, node)
    {
    }
    bool Next(std::string& out) override
    {
        if (writer.Write(out, out.size() + c_pieceBytes) == NodeJsonWriter::Step_e::eMore)
        {
            return true;
        }
        out += '\n';
        return false;
    }

    NodeJsonWriter writer;
};

// The answer of a node's JSON whose reads are all done: a GET of the node alone (depth 0) whose
// own read failed answers 502 (the board refused or failed) or 503 (it cannot be reached) with
// the same body, so `curl -f` sees it; a listing keeps 200 with the error at each leaf.
RouteResponse NodeAnswer(std::string body, ValueRead_e read, int depth)
{
    RouteResponse response;
    response.body = std::move(body);
    response.body += '\n';
    if (depth == 0 && read != ValueRead_e::eRead)
    {
        response.status = read == ValueRead_e::eUnreachable ? 503 : 502;
    }
    return response;
}

// The node's JSON made where its reads may wait: a large one's first piece, the rest streamed
// behind KEY's other jobs.
RouteResponse WaitingNodeAnswer(const std::shared_ptr<const mci::TreeNode>& node, int depth,
                                std::string key)
{
    auto pieces = std::make_shared<ListingPieces>(node, depth);
    std::string body;
    if (pieces->writer.Write(body, c_pieceBytes) == NodeJsonWriter::Step_e::eDone)
    {
        return NodeAnswer(std::move(body), pieces->writer.TopRead(), depth);
    }
    RouteResponse response;
    response.body = std::move(body);
    response.stream = std::move(pieces);
    response.streamKey = std::move(key);
    return response;
}

// The pieces after the first of a large dump.
class DumpPieces : public BodyStream
{
public:
    DumpPieces(std::shared_ptr<const mci::TreeNode> node, int depth)
        : dump(std::move(node), depth, 0, mci::c_defMaxValueLen)
    {
    }
    bool Next(std::string& out) override { return dump.Next(out, out.size() + c_pieceBytes); }

    mci::SubTreeDump dump;
};

// The text dump of NODE to DEPTH, made where its reads may wait: a large one's first piece,
// the rest streamed behind KEY's other jobs.
RouteResponse DumpAnswer(std::shared_ptr<const mci::TreeNode> node, int depth, std::string key)
{
    auto pieces = std::make_shared<DumpPieces>(std::move(node), depth);
    RouteResponse response;
    response.contentType = "text/plain; charset=utf-8";
    if (pieces->dump.Next(response.body, c_pieceBytes))
    {
        response.stream = std::move(pieces);
        response.streamKey = std::move(key);
    }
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
    // Answered here when every read answers at once, within the budget; else on the pool.
    std::string body;
    if (depth > 0)
    {
        if (ListingShapes::Append(body, *node, depth, c_maxInPlaceNodes))
        {
            return Dispatch::Answer(NodeAnswer(std::move(body), ValueRead_e::eRead, depth));
        }
    }
    else
    {
        NodeJsonWriter writer(*node, depth);
        if (writer.Write(body, std::numeric_limits<std::size_t>::max(), c_maxInPlaceNodes) ==
            NodeJsonWriter::Step_e::eDone)
        {
            return Dispatch::Answer(NodeAnswer(std::move(body), writer.TopRead(), depth));
        }
    }
    std::string key = context.options.serialKey(node->GetPath());
    return Dispatch::Blocking(key, [node = std::shared_ptr<const mci::TreeNode>(node->SharedSelf()),
                                    depth, key] { return WaitingNodeAnswer(node, depth, key); });
}

Dispatch Nodes(ServerContext& context, RouteRequest&& request)
{
    // The rest keeps its leading slash, as in "/boards/0", and is empty for the bare prefix;
    // FindNode takes both, the empty one as the root.
    const std::string_view path = std::string_view(request.path).substr(c_nodesPrefix.size());
    if (request.method == "GET")
    {
        return GetNode(context, request, path);
    }
    if (request.method == "PUT")
    {
        // PATH views request.path, and PutNode moves the request into its job. The copy keeps the
        // path independent of that move.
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
    std::string key = context.options.serialKey(node->GetPath());
    return Dispatch::Blocking(key, [node = std::shared_ptr<const mci::TreeNode>(node->SharedSelf()),
                                    depth, key] { return DumpAnswer(node, depth, key); });
}

Dispatch Events(ServerContext& context, const RouteRequest& request)
{
    if (request.method != "GET")
    {
        return Dispatch::Answer(MethodNotAllowed("GET"));
    }
    const std::string* path = FindQuery(request, "path");
    std::string prefix = path != nullptr ? *path : std::string();
    // Refused before a stream is opened, so a mistyped path gives a 404 rather than a stream. No
    // path means the root, which is always found.
    if (FindNode(*context.root, prefix) == nullptr)
    {
        return Dispatch::Answer(NoSuchNode(prefix));
    }
    return Dispatch::Stream(std::move(prefix));
}

} // namespace

void AddRegistryRoutes(Router& router, ServerContext& context)
{
    router.Add(std::string(c_nodesPrefix), RouteMatch::Prefix,
               [&context](RouteRequest&& request) { return Nodes(context, std::move(request)); });
    router.Add("/api/v1/dump", RouteMatch::Exact,
               [&context](RouteRequest&& request) { return Dump(context, request); });
    router.Add("/api/v1/events", RouteMatch::Exact,
               [&context](RouteRequest&& request) { return Events(context, request); });
    AddHealthRoute(router, context);
}

} // namespace server
