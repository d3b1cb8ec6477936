// talvor-reg's commands over HTTP or CORBA: a small client whose network waits all have a deadline.
#include "tools/reg_tool.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/program_options.hpp>
#include <charconv>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "tools/corba_transport.hpp"
#include "tools/reg_format.hpp"
#include "tools/registry_transport.hpp"

namespace tools
{
namespace
{

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

// A failure worth one line on stderr and exit status 1.
struct ToolError : std::runtime_error
{
    using std::runtime_error::runtime_error;
};

struct Reply
{
    unsigned status = 0;
    std::string body;
};

std::string EncodePath(const std::string& path)
{
    static const char c_hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : path)
    {
        if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
        {
            out += static_cast<char>(c);
        }
        else
        {
            out += '%';
            out += c_hex[c >> 4];
            out += c_hex[c & 0xf];
        }
    }
    return out;
}

std::string Trimmed(std::string path)
{
    while (!path.empty() && path.front() == '/')
    {
        path.erase(0, 1);
    }
    while (!path.empty() && path.back() == '/')
    {
        path.pop_back();
    }
    return path;
}

std::string ErrorText(const Reply& reply)
{
    const json body = json::parse(reply.body, nullptr, false);
    if (body.is_object() && body.contains("error") && body["error"].is_string())
    {
        return body["error"].get<std::string>();
    }
    return reply.body.empty()
               ? http::obsolete_reason(static_cast<http::status>(reply.status)).to_string()
               : reply.body;
}

class Client
{
public:
    Client(std::string host, unsigned short port, std::chrono::seconds timeout, std::string token)
        : m_host(std::move(host)), m_port(port), m_timeout(timeout), m_token(std::move(token)),
          m_socket(m_ioc)
    {
    }

    Reply Send(http::verb method, const std::string& target, const std::string& body = "")
    {
        Connect();
        Write(MakeRequest(method, target, body));
        http::response<http::string_body> response;
        boost::system::error_code ec = asio::error::would_block;
        http::async_read(m_socket, m_buffer, response,
                         [&](boost::system::error_code e, std::size_t) { ec = e; });
        Run(ec, m_timeout);
        if (ec)
        {
            throw ToolError("no answer from " + Where() + ": " + ec.message());
        }
        return Reply{response.result_int(), std::move(response.body())};
    }

    // Opens the event stream below PATH and calls ON_EVENT with each data line; ON_EVENT returns
    // false to stop. Returns normally when stopped, throws when the stream ends or fails.
    void Watch(const std::string& path, const std::function<bool(const std::string&)>& onEvent)
    {
        Connect();
        Write(MakeRequest(http::verb::get, "/api/v1/events?path=" + EncodePath(path), ""));
        http::response_parser<http::empty_body> header;
        boost::system::error_code ec = asio::error::would_block;
        http::async_read_header(m_socket, m_buffer, header,
                                [&](boost::system::error_code e, std::size_t) { ec = e; });
        Run(ec, m_timeout);
        if (ec)
        {
            throw ToolError("no answer from " + Where() + ": " + ec.message());
        }
        if (header.get().result_int() != 200)
        {
            // The body of an error answer is short; read it for its message.
            http::response_parser<http::string_body> rest(std::move(header));
            ec = asio::error::would_block;
            http::async_read(m_socket, m_buffer, rest,
                             [&](boost::system::error_code e, std::size_t) { ec = e; });
            Run(ec, m_timeout);
            throw ToolError(path + ": " +
                            ErrorText(Reply{rest.get().result_int(), rest.get().body()}));
        }
        std::string pending = boost::beast::buffers_to_string(m_buffer.data());
        m_buffer.consume(m_buffer.size());
        std::string event;
        for (;;)
        {
            std::size_t end;
            while ((end = pending.find('\n')) != std::string::npos)
            {
                std::string line = pending.substr(0, end);
                pending.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r')
                {
                    line.pop_back();
                }
                if (line.rfind("event: ", 0) == 0)
                {
                    event = line.substr(7);
                }
                else if (line.rfind("data: ", 0) == 0)
                {
                    if (event == "overflow")
                    {
                        throw ToolError("the daemon closed the stream: notifications were lost "
                                        "(this client read too slowly)");
                    }
                    if (!onEvent(line.substr(6)))
                    {
                        return;
                    }
                }
                else if (line.empty())
                {
                    event.clear();
                }
            }
            char chunk[4096];
            std::size_t got = 0;
            ec = asio::error::would_block;
            m_socket.async_read_some(asio::buffer(chunk),
                                     [&](boost::system::error_code e, std::size_t n)
                                     {
                                         ec = e;
                                         got = n;
                                     });
            // The daemon sends a keep-alive comment every 15 s: silence past a minute is a loss.
            Run(ec, std::max(m_timeout, std::chrono::seconds(60)));
            pending.append(chunk, got);
            if (ec)
            {
                throw ToolError("event stream from " + Where() + " ended: " + ec.message());
            }
        }
    }

private:
    std::string Where() const { return m_host + ":" + std::to_string(m_port); }

    http::request<http::string_body> MakeRequest(http::verb method, const std::string& target,
                                                 const std::string& body)
    {
        http::request<http::string_body> request{method, target, 11};
        request.set(http::field::host, m_host);
        request.set(http::field::user_agent, "talvor-reg");
        if (!m_token.empty())
        {
            request.set(http::field::authorization, "Bearer " + m_token);
        }
        if (!body.empty())
        {
            request.set(http::field::content_type, "application/json");
            request.body() = body;
        }
        request.prepare_payload();
        return request;
    }

    void Connect()
    {
        tcp::resolver resolver(m_ioc);
        boost::system::error_code ec = asio::error::would_block;
        tcp::resolver::results_type endpoints;
        resolver.async_resolve(m_host, std::to_string(m_port),
                               [&](boost::system::error_code e, tcp::resolver::results_type r)
                               {
                                   ec = e;
                                   endpoints = std::move(r);
                               });
        Run(ec, m_timeout, &resolver);
        if (ec)
        {
            throw ToolError("cannot resolve " + m_host + ": " + ec.message());
        }
        ec = asio::error::would_block;
        asio::async_connect(m_socket, endpoints,
                            [&](boost::system::error_code e, const tcp::endpoint&) { ec = e; });
        Run(ec, m_timeout);
        if (ec)
        {
            throw ToolError("cannot connect to " + Where() + ": " + ec.message() +
                            " (is talvor-platformd running?)");
        }
    }

    void Write(const http::request<http::string_body>& request)
    {
        boost::system::error_code ec = asio::error::would_block;
        http::async_write(m_socket, request,
                          [&](boost::system::error_code e, std::size_t) { ec = e; });
        Run(ec, m_timeout);
        if (ec)
        {
            throw ToolError("cannot send to " + Where() + ": " + ec.message());
        }
    }

    // Runs the pending operation for at most LIMIT; a late one ends as timed_out.
    void Run(boost::system::error_code& ec, std::chrono::seconds limit,
             tcp::resolver* resolver = nullptr)
    {
        m_ioc.restart();
        m_ioc.run_for(limit);
        if (ec == asio::error::would_block)
        {
            if (resolver != nullptr)
            {
                resolver->cancel();
            }
            boost::system::error_code ignored;
            m_socket.cancel(ignored);
            m_ioc.restart();
            m_ioc.run_for(std::chrono::seconds(1));
            ec = asio::error::timed_out;
        }
    }

    std::string m_host;
    unsigned short m_port;
    std::chrono::seconds m_timeout;
    std::string m_token;
    asio::io_context m_ioc;
    tcp::socket m_socket;
    boost::beast::flat_buffer m_buffer;
};

std::string ReadToken(const std::string& file)
{
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    if (!in)
    {
        throw ToolError("cannot read token file " + file);
    }
    std::string token = text.str();
    const char* blanks = " \t\r\n";
    const std::size_t begin = token.find_first_not_of(blanks);
    if (begin == std::string::npos)
    {
        throw ToolError("token file " + file + " is empty");
    }
    return token.substr(begin, token.find_last_not_of(blanks) - begin + 1);
}

// The HTTP API behind the transport interface.
class HttpTransport : public RegistryTransport
{
public:
    explicit HttpTransport(Client& client) : m_client(client) {}

    json GetNode(const std::string& path, int depth) override
    {
        std::string target = "/api/v1/nodes/" + EncodePath(path);
        if (depth != 0)
        {
            target += "?depth=" + std::to_string(depth);
        }
        const Reply reply = m_client.Send(http::verb::get, target);
        json node = json::parse(reply.body, nullptr, false);
        // A node whose read failed comes with 502 or 503 and its "error": the caller tells it.
        const bool failedRead = (reply.status == 502 || reply.status == 503) && node.is_object() &&
                                node.contains("path");
        if (reply.status != 200 && !failedRead)
        {
            throw RefusedError(reply.status, ErrorText(reply));
        }
        if (node.is_discarded() || !node.is_object())
        {
            throw ToolError("the daemon's answer is not a node");
        }
        return node;
    }

    void Set(const std::string& path, const json& value) override
    {
        const json body = {{"value", value}};
        const Reply reply =
            m_client.Send(http::verb::put, "/api/v1/nodes/" + EncodePath(path), body.dump());
        if (reply.status != 204 && reply.status != 200)
        {
            throw RefusedError(reply.status,
                               ErrorText(reply) + " (" + std::to_string(reply.status) + ")");
        }
    }

    std::string Dump(const std::string& path) override
    {
        const Reply reply = m_client.Send(http::verb::get, "/api/v1/dump?path=" + EncodePath(path));
        if (reply.status != 200)
        {
            throw RefusedError(reply.status, ErrorText(reply));
        }
        return reply.body;
    }

    void Watch(const std::string& path,
               const std::function<bool(const std::string&)>& onEvent) override
    {
        m_client.Watch(path, onEvent);
    }

private:
    Client& m_client;
};

bool IsLeaf(const json& node)
{
    return node.contains("type") && !node["type"].is_null();
}

// A number when the whole text reads as one, a string otherwise.
json ValueFromText(const std::string& text, bool forceText)
{
    if (!forceText && !text.empty())
    {
        json parsed = json::parse(text, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_number())
        {
            return parsed;
        }
    }
    return text;
}

const char* c_usage =
    "usage: talvor-reg [options] COMMAND\n"
    "commands:\n"
    "  ls PATH            list the children of PATH with their values (sensors with their\n"
    "                     names); a leaf lists itself\n"
    "  get PATH           print the value of a leaf (a container: its node as JSON)\n"
    "  set PATH VALUE     write VALUE (a number, or text) to a leaf\n"
    "  dump [PATH]        print the subtree below PATH as text\n"
    "  watch [PATH]       print the notifications below PATH as they come\n";
const char* const c_commands = "ls, get, set, dump, watch";

} // namespace

int RunRegTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    namespace po = boost::program_options;
    po::options_description options("options");
    options.add_options()("help,h", "show this help")(
        "host", po::value<std::string>()->default_value("127.0.0.1"),
        "daemon host")("port,p", po::value<unsigned short>()->default_value(5678), "daemon port")(
        "corba", po::value<std::string>()->value_name("URL"),
        "talk CORBA to the registry at URL (corbaloc::HOST:5679/TalvorRegistry, "
        "corbaname::HOST:PORT#NAME or an IOR) instead of HTTP")(
        "token-file", po::value<std::string>(), "file with the bearer token for writes")(
        "timeout", po::value<unsigned>()->default_value(5), "seconds to wait for the daemon")(
        "text", "set: send VALUE as text even when it reads as a number")(
        "json", "ls, get, dump: print the daemon's JSON nodes")("version,V", "show the version")(
        "count,n", po::value<unsigned>()->default_value(0),
        "watch: exit after this many notifications (0: never)");
    po::options_description hidden;
    hidden.add_options()("words", po::value<std::vector<std::string>>());
    po::options_description all;
    all.add(options).add(hidden);
    po::positional_options_description positional;
    positional.add("words", -1);

    // "set PATH -3": a negative number is a value, not an option; hide it from the parser.
    std::vector<std::string> parserArgs = args;
    std::vector<std::string> negatives;
    for (std::string& arg : parserArgs)
    {
        double number = 0;
        const char* end = arg.data() + arg.size();
        if (arg.size() > 1 && arg[0] == '-' && std::from_chars(arg.data(), end, number).ptr == end)
        {
            negatives.push_back(arg);
            arg = "\x01" + std::to_string(negatives.size() - 1);
        }
    }
    po::variables_map vm;
    try
    {
        po::store(po::command_line_parser(parserArgs).options(all).positional(positional).run(),
                  vm);
        po::notify(vm);
    }
    catch (const std::exception& e)
    {
        err << "talvor-reg: " << e.what() << "\n" << c_usage << options;
        return 2;
    }
    if (vm.count("help"))
    {
        out << c_usage << options;
        return 0;
    }
    if (vm.count("version"))
    {
        out << "talvor-reg " << TALVOR_VERSION << "\n";
        return 0;
    }
    std::vector<std::string> words =
        vm.count("words") ? vm["words"].as<std::vector<std::string>>() : std::vector<std::string>{};
    for (std::string& word : words)
    {
        std::size_t index = 0;
        const char* end = word.data() + word.size();
        if (word.size() > 1 && word[0] == '\x01' &&
            std::from_chars(word.data() + 1, end, index).ptr == end && index < negatives.size())
        {
            word = negatives[index];
        }
    }
    const std::string command = words.empty() ? "" : words[0];
    const std::size_t operands = words.empty() ? 0 : words.size() - 1;
    const bool pathRequired = command == "ls" || command == "get";
    if (command.empty())
    {
        err << "talvor-reg: no command (commands: " << c_commands << ")\n" << c_usage << options;
        return 2;
    }
    if (!pathRequired && command != "set" && command != "dump" && command != "watch")
    {
        err << "talvor-reg: unknown command \"" << command << "\" (commands: " << c_commands
            << ")\n"
            << c_usage;
        return 2;
    }
    if ((pathRequired && operands != 1) || (command == "set" && operands != 2) ||
        ((command == "dump" || command == "watch") && operands > 1))
    {
        err << "talvor-reg: " << command << " takes "
            << (command == "set" ? "PATH VALUE"
                : pathRequired   ? "PATH"
                                 : "at most a PATH")
            << "\n"
            << c_usage;
        return 2;
    }
    const bool asJson = vm.count("json") != 0;
    const std::string path = Trimmed(operands >= 1 ? words[1] : "");

    try
    {
        std::string token;
        if (vm.count("token-file"))
        {
            token = ReadToken(vm["token-file"].as<std::string>());
        }
        const std::chrono::seconds timeout(std::max(vm["timeout"].as<unsigned>(), 1u));
        std::unique_ptr<Client> client;
        std::unique_ptr<RegistryTransport> transport;
        if (vm.count("corba"))
        {
            transport = MakeCorbaTransport(vm["corba"].as<std::string>(), timeout, token);
        }
        else
        {
            client = std::make_unique<Client>(vm["host"].as<std::string>(),
                                              vm["port"].as<unsigned short>(), timeout, token);
            transport = std::make_unique<HttpTransport>(*client);
        }
        if (command == "ls")
        {
            const json node = transport->GetNode(path, 2);
            if (asJson)
            {
                out << (IsLeaf(node) ? node : node["children"]).dump(2) << "\n";
                return 0;
            }
            for (const std::string& line : ListLines(node))
            {
                out << line << "\n";
            }
            return 0;
        }
        if (command == "get")
        {
            const json node = transport->GetNode(path, 0);
            if (asJson || !IsLeaf(node))
            {
                out << node.dump(2) << "\n";
                return node.contains("error") ? 1 : 0;
            }
            if (node.contains("error"))
            {
                throw ToolError(path + ": " + node["error"].get<std::string>());
            }
            out << ValueText(node) << "\n";
            return 0;
        }
        if (command == "set")
        {
            try
            {
                transport->Set(path, ValueFromText(words[2], vm.count("text") != 0));
            }
            catch (const RefusedError& e)
            {
                throw ToolError("set " + path + ": " + e.what());
            }
            return 0;
        }
        if (command == "dump" && asJson)
        {
            out << transport->GetNode(path, -1).dump(2) << "\n";
            return 0;
        }
        if (command == "dump")
        {
            out << transport->Dump(path);
            return 0;
        }
        const unsigned limit = vm["count"].as<unsigned>();
        unsigned seen = 0;
        transport->Watch(path,
                         [&](const std::string& data)
                         {
                             out << data << std::endl;
                             return limit == 0 || ++seen < limit;
                         });
        return 0;
    }
    catch (const std::exception& e)
    {
        err << "talvor-reg: " << e.what() << "\n";
        return 1;
    }
}

} // namespace tools
