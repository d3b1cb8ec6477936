// Request reading, routing and the answers of the node, dump and health routes.
#include "platform/server/http_session.hpp"

#include <charconv>

#include "platform/istd/util.hpp"
#include "platform/mci/node.hpp"
#include "platform/server/event_session.hpp"
#include "platform/server/node_json.hpp"

namespace server
{
namespace http = boost::beast::http;

namespace
{

constexpr std::string_view c_nodesPrefix = "/api/v1/nodes";
constexpr int c_maxDepth = 64;

std::string_view View(boost::beast::string_view text)
{
    return {text.data(), text.size()};
}

// The node at PATH, without touching reference counts: the tree is fixed while the server runs,
// and every request thread bumping the same counters would contend on them.
const mci::TreeNode* FindNode(const mci::TreeNode& root, std::string_view path)
{
    const mci::TreeNode* node = &root;
    while (node != nullptr && !path.empty())
    {
        const std::size_t slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (name.empty())
        {
            continue;
        }
        const mci::TreeNode* next = nullptr;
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

struct Target
{
    std::string path;
    std::vector<std::pair<std::string, std::string>> query;

    const std::string* Find(const std::string& key) const
    {
        for (const auto& [name, value] : query)
        {
            if (name == key)
            {
                return &value;
            }
        }
        return nullptr;
    }
};

// False for a bad escape or an escaped NUL.
bool Decode(std::string_view text, bool plusIsBlank, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '%')
        {
            if (i + 2 >= text.size())
            {
                return false;
            }
            const int high = istd::HexDigitValue(text[i + 1]);
            const int low = istd::HexDigitValue(text[i + 2]);
            if (high < 0 || low < 0 || (high == 0 && low == 0))
            {
                return false;
            }
            out += static_cast<char>(high * 16 + low);
            i += 2;
        }
        else if (plusIsBlank && text[i] == '+')
        {
            out += ' ';
        }
        else
        {
            out += text[i];
        }
    }
    return true;
}

bool ParseTarget(std::string_view target, Target& parsed)
{
    const std::size_t mark = target.find('?');
    if (!Decode(target.substr(0, mark), false, parsed.path))
    {
        return false;
    }
    if (mark == std::string_view::npos)
    {
        return true;
    }
    std::string_view rest = target.substr(mark + 1);
    while (!rest.empty())
    {
        const std::size_t amp = rest.find('&');
        std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty())
        {
            continue;
        }
        const std::size_t eq = pair.find('=');
        std::string key;
        std::string value;
        if (!Decode(pair.substr(0, eq), true, key) ||
            !Decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true,
                    value))
        {
            return false;
        }
        parsed.query.emplace_back(std::move(key), std::move(value));
    }
    return true;
}

Response MakeResponse(const Request& request, http::status status, std::string body,
                      const char* contentType)
{
    Response response;
    response.status = status;
    response.version = request.version();
    response.keepAlive = request.keep_alive();
    response.contentType = contentType;
    response.body = std::move(body);
    return response;
}

Response JsonError(const Request& request, http::status status, const std::string& text)
{
    std::string body = "{\"error\":";
    AppendJsonString(body, text);
    body += "}\n";
    return MakeResponse(request, status, std::move(body), "application/json");
}

Response MethodNotAllowed(const Request& request, const char* allowed)
{
    Response response = JsonError(request, http::status::method_not_allowed,
                                  "method not allowed; use " + std::string(allowed));
    response.extraHeaders = "Allow: " + std::string(allowed) + "\r\n";
    return response;
}

// -1 when absent; false for a bad number.
bool ParseDepth(const Target& target, int fallback, int& depth)
{
    depth = fallback;
    const std::string* text = target.Find("depth");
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

Response GetNode(const Request& request, const Target& target, const mci::TreeNode& node)
{
    int depth = 0;
    if (!ParseDepth(target, 0, depth))
    {
        return JsonError(request, http::status::bad_request, "depth must be a whole number");
    }
    std::string body;
    body.reserve(256);
    AppendNodeJson(body, node, depth);
    body += '\n';
    return MakeResponse(request, http::status::ok, std::move(body), "application/json");
}

std::string TrimLineEnd(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    {
        text.pop_back();
    }
    return text;
}

// Hands the body's value to the node's OnSet; throws what the node throws, std::invalid_argument
// for a body that carries no usable value.
void SetFromBody(const Request& request, mci::TreeNode& node)
{
    const std::string_view contentType = View(request[http::field::content_type]);
    const std::string& body = request.body();
    const bool isJson =
        contentType.find("json") != std::string_view::npos ||
        (contentType.empty() && body.find_first_not_of(" \t\r\n") != std::string::npos &&
         body[body.find_first_not_of(" \t\r\n")] == '{');
    if (!isJson)
    {
        const std::string text = TrimLineEnd(body);
        node.OnSet(&text, 0, 1);
        return;
    }
    const nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("value"))
    {
        throw std::invalid_argument("body must be a JSON object {\"value\": ...}");
    }
    const nlohmann::json& value = parsed["value"];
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

Response PutNode(ServerContext& context, const Request& request,
                 const boost::asio::ip::address& peer, const std::string& path)
{
    if (context.refuseWrites.load(std::memory_order_acquire))
    {
        return JsonError(request, http::status::service_unavailable,
                         "the daemon is stopping; writes are refused");
    }
    if (!context.access.MayWrite(peer, View(request[http::field::authorization])))
    {
        Response response =
            JsonError(request, http::status::unauthorized, "writes from here need a valid token");
        response.extraHeaders = "WWW-Authenticate: Bearer\r\n";
        return response;
    }
    std::shared_ptr<mci::TreeNode> node = context.root->Find(path);
    if (!node)
    {
        return JsonError(request, http::status::not_found,
                         "No such node: " + path.substr(path.empty() ? 0 : 1));
    }
    if (!node->IsWritable())
    {
        return JsonError(request, http::status::method_not_allowed,
                         "Node is not writable: " + node->GetPath());
    }
    try
    {
        SetFromBody(request, *node);
    }
    catch (const mci::NotWritable& e)
    {
        return JsonError(request, http::status::method_not_allowed, e.what());
    }
    catch (const std::exception& e)
    {
        return JsonError(request, http::status::bad_request, e.what());
    }
    catch (...)
    {
        return JsonError(request, http::status::bad_request, "Unknown exception");
    }
    Response response;
    response.status = http::status::no_content;
    response.version = request.version();
    response.keepAlive = request.keep_alive();
    return response;
}

Response Dump(ServerContext& context, const Request& request, const Target& target)
{
    int depth = -1;
    if (!ParseDepth(target, -1, depth))
    {
        return JsonError(request, http::status::bad_request, "depth must be a whole number");
    }
    const std::string* path = target.Find("path");
    std::shared_ptr<mci::TreeNode> node = context.root->Find(path ? *path : mci::c_noRelPath);
    if (!node)
    {
        return JsonError(request, http::status::not_found, "No such node: " + *path);
    }
    std::string text =
        mci::Node(node, mci::c_noRelPath).DumpSubTree(depth, 0, mci::c_defMaxValueLen);
    return MakeResponse(request, http::status::ok, std::move(text), "text/plain; charset=utf-8");
}

Response Health(ServerContext& context, const Request& request)
{
    std::function<nlohmann::json()> provider;
    {
        std::lock_guard<std::mutex> lock(context.healthMutex);
        provider = context.healthProvider;
    }
    nlohmann::json body = nlohmann::json::object();
    http::status status = http::status::ok;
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
            status = http::status::internal_server_error;
        }
        catch (...)
        {
            body["error"] = "Unknown exception";
            status = http::status::internal_server_error;
        }
    }
    if (status == http::status::ok)
    {
        body["status"] = context.refuseWrites.load() ? "stopping" : "ok";
    }
    else
    {
        body["status"] = "error";
    }
    return MakeResponse(request, status,
                        body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n",
                        "application/json");
}

} // namespace

Response HandleRequest(ServerContext& context, const Request& request,
                       const boost::asio::ip::address& peer)
{
    Target target;
    if (!ParseTarget(View(request.target()), target))
    {
        return JsonError(request, http::status::bad_request, "bad escape in the request target");
    }
    const http::verb method = request.method();
    if (target.path.compare(0, c_nodesPrefix.size(), c_nodesPrefix) == 0 &&
        (target.path.size() == c_nodesPrefix.size() || target.path[c_nodesPrefix.size()] == '/'))
    {
        const std::string path = target.path.substr(c_nodesPrefix.size());
        if (method == http::verb::put)
        {
            return PutNode(context, request, peer, path);
        }
        if (method != http::verb::get)
        {
            return MethodNotAllowed(request, "GET, PUT");
        }
        const mci::TreeNode* node = FindNode(*context.root, path);
        if (node == nullptr)
        {
            return JsonError(request, http::status::not_found,
                             "No such node: " + path.substr(path.empty() ? 0 : 1));
        }
        return GetNode(request, target, *node);
    }
    if (target.path == "/api/v1/dump")
    {
        return method == http::verb::get ? Dump(context, request, target)
                                         : MethodNotAllowed(request, "GET");
    }
    if (target.path == "/healthz")
    {
        return method == http::verb::get ? Health(context, request)
                                         : MethodNotAllowed(request, "GET");
    }
    if (target.path == "/api/v1/events")
    {
        return MethodNotAllowed(request, "GET");
    }
    return JsonError(request, http::status::not_found, "no such route: " + target.path);
}

void SerializeResponse(const Response& response, std::string& out)
{
    const unsigned code = static_cast<unsigned>(response.status);
    out.clear();
    out += response.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    char number[24];
    out.append(number, std::to_chars(number, number + sizeof number, code).ptr);
    out += ' ';
    const auto reason = http::obsolete_reason(response.status);
    out.append(reason.data(), reason.size());
    out += "\r\n";
    if (!response.contentType.empty())
    {
        out += "Content-Type: ";
        out += response.contentType;
        out += "\r\n";
    }
    // A 204 carries no body and therefore no length.
    if (response.status != http::status::no_content)
    {
        out += "Content-Length: ";
        out.append(number, std::to_chars(number, number + sizeof number, response.body.size()).ptr);
        out += "\r\n";
    }
    if (!response.keepAlive)
    {
        out += "Connection: close\r\n";
    }
    else if (response.version == 10)
    {
        out += "Connection: keep-alive\r\n";
    }
    out += response.extraHeaders;
    out += "\r\n";
    out += response.body;
}

HttpSession::HttpSession(Socket socket, ServerContext& context)
    : m_socket(std::move(socket)), m_timer(m_socket.get_executor()), m_context(context)
{
    m_context.connections.fetch_add(1, std::memory_order_relaxed);
    boost::system::error_code ec;
    m_peer = m_socket.remote_endpoint(ec).address();
    m_socket.set_option(boost::asio::ip::tcp::no_delay(true), ec);
}

HttpSession::~HttpSession()
{
    m_context.connections.fetch_sub(1, std::memory_order_relaxed);
}

void HttpSession::Run()
{
    Touch();
    DoIdleCheck();
    DoRead();
}

void HttpSession::Touch()
{
    m_lastActivity = std::chrono::steady_clock::now();
}

void HttpSession::DoIdleCheck()
{
    // One timer per connection, re-armed from the last activity, instead of one per operation:
    // arming a timer for every read and write costs more than the request itself.
    const auto idle = std::chrono::seconds(m_context.options.idleTimeoutSeconds);
    m_timer.expires_at(m_lastActivity + idle);
    m_timer.async_wait(
        [self = shared_from_this(), idle](boost::system::error_code ec)
        {
            if (ec || self->m_closed)
            {
                return;
            }
            if (std::chrono::steady_clock::now() - self->m_lastActivity >= idle)
            {
                self->Close();
                return;
            }
            self->DoIdleCheck();
        });
}

void HttpSession::DoRead()
{
    Touch();
    m_parser.emplace();
    m_parser->header_limit(static_cast<std::uint32_t>(m_context.options.maxHeaderBytes));
    m_parser->body_limit(m_context.options.maxBodyBytes);
    http::async_read(m_socket, m_buffer, *m_parser,
                     [self = shared_from_this()](boost::beast::error_code ec, std::size_t bytes)
                     { self->OnRead(ec, bytes); });
}

void HttpSession::OnRead(boost::beast::error_code ec, std::size_t /*bytes*/)
{
    if (m_closed)
    {
        return;
    }
    if (ec == http::error::header_limit)
    {
        SendError(http::status::request_header_fields_too_large, "request header too large");
        return;
    }
    if (ec == http::error::body_limit)
    {
        SendError(http::status::payload_too_large, "request body too large");
        return;
    }
    if (ec && ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message)
    {
        SendError(http::status::bad_request, "malformed request: " + ec.message());
        return;
    }
    if (ec)
    {
        // The peer closed, went quiet past the idle timeout, or the server is stopping.
        Close();
        return;
    }
    Request request = m_parser->release();
    Target target;
    if (request.method() == http::verb::get &&
        View(request.target()).substr(0, View(request.target()).find('?')) == "/api/v1/events" &&
        ParseTarget(View(request.target()), target))
    {
        const std::string* path = target.Find("path");
        const std::string prefix = path ? *path : std::string();
        if (!m_context.root->Find(prefix))
        {
            Respond(JsonError(request, http::status::not_found, "No such node: " + prefix));
            return;
        }
        m_closed = true; // the socket is the stream's now
        boost::system::error_code ignored;
        m_timer.cancel(ignored);
        EventSession::Start(boost::asio::ip::tcp::socket(std::move(m_socket)), m_context, prefix);
        return;
    }
    Respond(HandleRequest(m_context, request, m_peer));
}

void HttpSession::Respond(const Response& response)
{
    m_keepAlive = response.keepAlive;
    SerializeResponse(response, m_out);
    Touch();
    boost::asio::async_write(
        m_socket, boost::asio::buffer(m_out),
        [self = shared_from_this()](boost::system::error_code ec, std::size_t bytes)
        { self->OnWrite(ec, bytes); });
}

void HttpSession::OnWrite(boost::beast::error_code ec, std::size_t /*bytes*/)
{
    if (ec || !m_keepAlive)
    {
        Close();
        return;
    }
    DoRead();
}

void HttpSession::SendError(http::status status, const std::string& text)
{
    Request request;
    request.version(11);
    request.keep_alive(false);
    Response response = JsonError(request, status, text);
    response.keepAlive = false;
    Respond(response);
}

void HttpSession::Close()
{
    if (m_closed)
    {
        return;
    }
    m_closed = true;
    boost::system::error_code ignored;
    m_timer.cancel(ignored);
    m_socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ignored);
    m_socket.close(ignored);
}

} // namespace server
