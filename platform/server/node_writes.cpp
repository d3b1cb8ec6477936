// The writer's checks of a PUT, the value taken from its body, and its record.
#include "platform/server/node_writes.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "platform/istd/exception.hpp"
#include "platform/server/access.hpp"
#include "platform/server/answers.hpp"
#include "platform/server/node_json.hpp"
#include "platform/server/node_lookup.hpp"
#include "platform/server/write_record.hpp"

namespace server
{
namespace
{

// Takes a PUT from its checks to the node's OnSet and a log record. PutNode checks the request
// first, and a failed check is logged and answered at once through RefuseWrite. A request that
// passes becomes a blocking job, where WriteNodeLogged has the body turned into an int, a double
// or a text and handed to the node. Problems on that way are thrown as exceptions, which WriteNode
// turns into a status. Both ways end in LogWrite, which reads the body again for the record.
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
    // Null stands for more than a literal null: SetFromBody also passes it for an object without
    // "value" and for a bare array, true or false.
    if (value.is_null())
    {
        throw std::invalid_argument("body must be a JSON object {\"value\": ...}");
    }
    if (value.is_string())
    {
        // A string goes to the node as text whatever the node's type; only numbers are converted
        // to that type below.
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
        // Goes by how the number was written: 5 passes, while 5.0 is parsed as a floating-point
        // number and refused.
        if (!value.is_number_integer())
        {
            throw std::invalid_argument("value must be a whole number");
        }
        // The parser keeps non-negative integers as unsigned, and those are compared unsigned:
        // read as a signed 64-bit number, 18446744073709551615 would turn into -1 and pass. So
        // 2147483648 is refused here, and a negative number takes the signed branch.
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
        // A text node gets the number as JSON writes it, so 42 arrives as "42" and 1.50 as "1.5".
        const std::string text = value.dump();
        node.OnSet(&text, 0, 1);
        return;
    }
    default:
    {
        // Types other than int and text get a double, whole numbers included: 3 arrives as 3.0.
        const double number = value.get<double>();
        node.OnSet(&number, 0, 1);
        return;
    }
    }
}

// Compares only the first ten characters, ignoring case, so "Text/Plain; charset=utf-8" matches as
// well.
bool IsPlainText(const std::string& contentType)
{
    constexpr std::string_view c_plain = "text/plain";
    // The length test must come first, since std::equal reads ten characters of the type however
    // short it is.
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
        // With exceptions turned off, a body that is not JSON gives a discarded value, which leads
        // on to the plain text case instead of ending the write.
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
    // Only line ends at the very end go: "5\r\n" reaches the node as "5", but spaces stay.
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
            // An object without "value", or a body that is no object, leaves this at end(), and
            // the whole JSON is logged instead.
            const auto value = parsed.is_object() ? parsed.find("value") : parsed.end();
            const std::string text = JsonText(value != parsed.end() ? *value : parsed);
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
    // The reason is the "error" text of the answer's JSON body; a 204 is recorded with an empty
    // one.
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
    // Logged before the return, because the response is moved into the answer there.
    LogWrite(context.writeRecords, request, path, response);
    return Dispatch::Answer(std::move(response));
}

// The write itself, on the blocking pool.
RouteResponse WriteNode(const RouteRequest& request, mci::TreeNode& node)
{
    // Handlers are tried from top to bottom, so those with a status of their own stand before the
    // general ones. The std::invalid_argument that SetFromBody throws for a malformed value ends
    // as 400.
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
        // Stops exceptions of any other type here, so that WriteNodeLogged still gets a response
        // to record.
        return JsonError(400, "Unknown exception");
    }
    RouteResponse response;
    response.status = 204;
    return response;
}

} // namespace

RouteResponse WriteNodeLogged(WriteRecords& records, const RouteRequest& request,
                              mci::TreeNode& node)
{
    RouteResponse response = WriteNode(request, node);
    // Records the node's own path, whereas a refusal in PutNode records the path as it was
    // requested.
    LogWrite(records, request, node.GetPath(), response);
    return response;
}

Dispatch PutNode(ServerContext& context, RouteRequest&& request, std::string_view path)
{
    if (context.refuseWrites.load(std::memory_order_acquire))
    {
        return RefuseWrite(context, request, path,
                           JsonError(503, "the daemon is stopping; writes are refused"));
    }
    // Stands before the token check, so a trusted writer is held to it too.
    if (!IsSameOrigin(request.origin, request.host))
    {
        return RefuseWrite(context, request, path,
                           JsonError(403, "writes from a page of another origin are refused"));
    }
    // Comes before the lookup: an untrusted writer gets 401 whether or not the path names a node.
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
    // Answers without taking a place in the pool; WriteNode still maps NotWritable for a node that
    // refuses only when it is set.
    if (!node->IsWritable())
    {
        return RefuseWrite(context, request, path,
                           JsonError(405, "Node is not writable: " + node->GetPath()));
    }
    // The request moves into the job, so PATH, which may be a view into it, must not be used after
    // this. The records and the node are held by reference and plain pointer and must outlive the
    // job.
    return Dispatch::Blocking(context.options.serialKey(node->GetPath()),
                              [&records = context.writeRecords, node, request = std::move(request)]
                              { return WriteNodeLogged(records, request, *node); });
}

} // namespace server
