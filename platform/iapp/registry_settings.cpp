// Reading, checking and comparing the registry server's settings.
#include "platform/iapp/registry_settings.hpp"

#include <boost/asio/ip/address.hpp>
#include <stdexcept>

#include "platform/icfg/strict_element.hpp"
#include "platform/istd/log.hpp"
#include "platform/istd/util.hpp"
#include "platform/server/access.hpp"
#include "platform/server/tls_context.hpp"

namespace iapp
{

namespace
{

// Empty items are dropped, so "a,,b" gives a and b, and a text of commas alone gives an empty list
// rather than a list of empty names.
std::vector<std::string> SplitList(const std::string& text)
{
    std::vector<std::string> items;
    for (auto& item : istd::TokenizeString(text, ","))
    {
        if (!item.empty())
        {
            items.push_back(item);
        }
    }
    return items;
}

std::string JoinList(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
    {
        text += (text.empty() ? "" : ",") + item;
    }
    return text.empty() ? "(none)" : text;
}

// The ranges of the registry's resource settings: each one is threads, sockets or memory.
struct Range
{
    const char* name;
    long long min;
    long long max;
};
constexpr Range c_maxConnections{"max-connections", 1, 65536};
// The maximum is one below that of max-connections, because the reserve must stay below the total.
constexpr Range c_trustedReserve{"trusted-reserve", 0, 65535};
constexpr Range c_perPeer{"max-connections-per-peer", 1, 65536};
constexpr Range c_streamsPerPeer{"max-event-streams-per-peer", 0, 65536};
constexpr Range c_perTrustedPeer{"max-connections-per-trusted-peer", 1, 65536};
constexpr Range c_streamsPerTrustedPeer{"max-event-streams-per-trusted-peer", 0, 65536};
constexpr Range c_boardThreads{"board-threads", 1, 256};

// The server's limits in <registry>: each attribute optional, its default the server's own.
void ReadServerLimits(icfg::StrictElement& settings, server::ServerOptions& options)
{
    // VALUE is both the default handed in and the result, so an attribute that is not given leaves
    // the limit as the caller set it.
    const auto count = [&](const Range& range, std::size_t& value)
    {
        value = static_cast<std::size_t>(
            settings.IntegerOr(range.name, range.min, range.max, static_cast<long long>(value)));
    };
    // At least one second and at most a day; 0 is out of range, so no timeout can be written as 0.
    const auto seconds = [&](const char* name, unsigned& value)
    {
        value = static_cast<unsigned>(settings.IntegerOr(name, 1, 86400, value));
    };
    server::ConnectionLimits& limits = options.limits;
    count(c_maxConnections, limits.total);
    count(c_trustedReserve, limits.reservedTrusted);
    count(c_perPeer, limits.perPeer);
    count(c_streamsPerPeer, limits.streamsPerPeer);
    count(c_perTrustedPeer, limits.perTrustedPeer);
    count(c_streamsPerTrustedPeer, limits.streamsPerTrustedPeer);
    count(c_boardThreads, options.blockingThreads);
    seconds("first-request-timeout", options.firstRequestTimeoutSeconds);
    seconds("idle-timeout", options.idleTimeoutSeconds);
    seconds("event-stall-timeout", options.eventStallSeconds);
    // Compared after both are read, so defaults count too: setting only max-connections can run
    // into the reserve already in OPTIONS. With a total of 8, a reserve of 8 is refused and 7
    // leaves one connection for others.
    if (limits.reservedTrusted >= limits.total)
    {
        settings.Refuse("trusted-reserve must be below max-connections, or nobody else gets in");
    }
}

// TEXT is the part after the colon; ENTRY, the whole entry, serves only the message. Port 0 is
// accepted.
unsigned short ParsePort(const std::string& text, const std::string& entry)
{
    unsigned number = 0;
    try
    {
        number = istd::FromString<unsigned int>(text);
    }
    catch (const std::exception&)
    {
        // One above the highest port, so text that does not parse is refused by the same test and
        // message as a number that is too large.
        number = 65536;
    }
    if (text.empty() || number > 65535)
    {
        throw std::invalid_argument("\"" + entry + "\" has no port from 0 to 65535 after its ':'");
    }
    return static_cast<unsigned short>(number);
}

// One entry of a listen list: its address and the port it names, if any.
std::pair<std::string, std::optional<unsigned short>> ParseListenEntry(const std::string& entry)
{
    // "[::1]:8080" has its closing bracket at index 4: the address is the 3 characters from index
    // 1, "::1", and the port starts at index 6, after "]:".
    if (!entry.empty() && entry.front() == '[')
    {
        const auto close = entry.find(']');
        // Refuses a bracket that is never closed, as in "[::1", and anything but a colon after it,
        // as in "[::1]x".
        if (close == std::string::npos || (close + 1 != entry.size() && entry[close + 1] != ':'))
        {
            throw std::invalid_argument("\"" + entry + "\" is not [IPV6] or [IPV6]:PORT");
        }
        if (close + 1 == entry.size())
        {
            return {entry.substr(1, close - 1), std::nullopt};
        }
        return {entry.substr(1, close - 1), ParsePort(entry.substr(close + 2), entry)};
    }
    if (const auto colon = entry.find(':');
        colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos)
    {
        return {entry.substr(0, colon), ParsePort(entry.substr(colon + 1), entry)};
    }
    return {entry, std::nullopt};
}

// listen="ADDRS" and port="N" of <registry>.
void ReadListenAndPort(icfg::StrictElement& settings, server::ServerOptions& options)
{
    if (auto listen = settings.Text("listen"))
    {
        try
        {
            ParseListen(*listen).ApplyTo(options);
        }
        catch (const std::invalid_argument& e)
        {
            // ParseListen knows only the text, so the attribute's name is put in front of its
            // reason here.
            settings.Refuse(std::string("listen: ") + e.what());
        }
    }
    if (settings.Has("port"))
    {
        const auto port = static_cast<unsigned short>(*settings.Integer("port", 0, 65535));
        if (auto listen = settings.Text("listen");
            listen && ParseListen(*listen).port && *ParseListen(*listen).port != port)
        {
            settings.Refuse("port=\"" + std::to_string(port) + "\" and the port in listen differ");
        }
        options.port = port;
    }
}

// Who may do what: trusted networks, host names, the token file.
void ReadAccessSettings(icfg::StrictElement& settings, const std::string& configDir,
                        server::ServerOptions& options)
{
    // A list that is given replaces the one in OPTIONS as a whole and is not added to it; without
    // the attribute the option stays as it came in.
    if (auto trusted = settings.Text("trusted"))
    {
        options.trusted = SplitList(*trusted);
    }
    if (auto names = settings.Text("host-names"))
    {
        options.hostNames = SplitList(*names);
    }
    if (auto file = settings.Text("token-file"))
    {
        // A relative path is resolved with the configuration's directory, so it does not hang on
        // the daemon's working directory.
        options.tokenFile = icfg::ResolvePath(*file, configDir);
    }
}

void ReadTlsFiles(icfg::StrictElement& settings, const std::string& configDir,
                  server::ServerOptions& options)
{
    const auto path = [&](const char* name)
    {
        const auto file = settings.Text(name);
        return file ? icfg::ResolvePath(*file, configDir) : std::string();
    };
    // Unlike the access settings, all three are set anew: a file that is not named becomes "". The
    // order here must match the members of options.tls.
    options.tls = {path("tls-cert"), path("tls-key"), path("tls-ca")};
    // Refuses one without the other; past this test the certificate and key are both named or both
    // empty, which the tls-ca test below builds on.
    if (options.tls.certificate.empty() != options.tls.key.empty())
    {
        settings.Refuse("tls-cert and tls-key go together");
    }
    if (!options.tls.IsOn() && !options.tls.clientCa.empty())
    {
        settings.Refuse("tls-ca needs tls-cert and tls-key");
    }
}

// Throws at the first bad address. Nothing is resolved, so a host name such as "localhost" is
// refused, and an IPv6 address must come without the brackets ParseListenEntry removes.
void CheckListenAddresses(const std::vector<std::string>& listen)
{
    if (listen.empty())
    {
        throw std::invalid_argument("no address to listen on");
    }
    for (const std::string& address : listen)
    {
        boost::system::error_code error;
        // The overload with an error code does not throw on a bad address, which lets the message
        // below quote it.
        boost::asio::ip::make_address(address, error);
        if (error)
        {
            throw std::invalid_argument("listen address \"" + address +
                                        "\" is not an IPv4 or IPv6 address");
        }
    }
}

std::string Number(std::size_t value)
{
    return std::to_string(value);
}

// The printed forms are compared, so an unchanged setting logs nothing.
void LogChangeTakenNow(const char* what, const std::string& from, const std::string& to)
{
    if (from != to)
    {
        istd::LogInfo(std::string("Configuration reload: ") + what + " " + from + " -> " + to);
    }
}

// A warning rather than information, since the daemon goes on with FROM until it is restarted.
void LogChangeTakingRestart(const char* what, const std::string& from, const std::string& to)
{
    if (from != to)
    {
        istd::LogWarning(std::string("Configuration reload: ") + what + " " + from + " -> " + to +
                         " takes effect at the next restart");
    }
}

void LogChangesTakenNow(const server::ServerOptions& before, const server::ServerOptions& after)
{
    LogChangeTakenNow("trusted networks", JoinList(before.trusted), JoinList(after.trusted));
    LogChangeTakenNow("host names", JoinList(before.hostNames), JoinList(after.hostNames));
    // Only the paths are compared: new contents under the same path give no line here.
    LogChangeTakenNow("token file", before.tokenFile.empty() ? "(none)" : before.tokenFile,
                      after.tokenFile.empty() ? "(none)" : after.tokenFile);
    LogChangeTakenNow("max-connections", Number(before.limits.total), Number(after.limits.total));
    LogChangeTakenNow("trusted-reserve", Number(before.limits.reservedTrusted),
                      Number(after.limits.reservedTrusted));
    LogChangeTakenNow("max-connections-per-peer", Number(before.limits.perPeer),
                      Number(after.limits.perPeer));
    LogChangeTakenNow("max-event-streams-per-peer", Number(before.limits.streamsPerPeer),
                      Number(after.limits.streamsPerPeer));
}

// ApplyRegistrySettings does not copy these settings into what it keeps as running, so a
// difference is warned of again at each reload until the restart.
void LogChangesTakingRestart(const server::ServerOptions& before,
                             const server::ServerOptions& after, bool listenFixed, bool portFixed)
{
    // An address given on the command line wins over the file after a restart too, so a warning
    // that promises the change would mislead; the port below is treated alike.
    if (!listenFixed)
    {
        LogChangeTakingRestart("registry listen", JoinList(before.listen), JoinList(after.listen));
    }
    if (!portFixed)
    {
        LogChangeTakingRestart("registry port", Number(before.port), Number(after.port));
    }
    LogChangeTakingRestart("board-threads", Number(before.blockingThreads),
                           Number(after.blockingThreads));
    // SIGHUP reads the running TLS files again; other files take a restart.
    LogChangeTakingRestart("tls-cert", before.tls.certificate, after.tls.certificate);
    LogChangeTakingRestart("tls-key", before.tls.key, after.tls.key);
    LogChangeTakingRestart("tls-ca", before.tls.clientCa, after.tls.clientCa);
    LogChangeTakingRestart("first-request-timeout", Number(before.firstRequestTimeoutSeconds),
                           Number(after.firstRequestTimeoutSeconds));
    LogChangeTakingRestart("idle-timeout", Number(before.idleTimeoutSeconds),
                           Number(after.idleTimeoutSeconds));
    LogChangeTakingRestart("event-stall-timeout", Number(before.eventStallSeconds),
                           Number(after.eventStallSeconds));
}

} // namespace

ListenAddresses ParseListen(const std::string& text)
{
    ListenAddresses parsed;
    for (const std::string& entry : SplitList(text))
    {
        const auto [address, port] = ParseListenEntry(entry);
        if (port && parsed.port && *port != *parsed.port)
        {
            throw std::invalid_argument("listen names the ports " + std::to_string(*parsed.port) +
                                        " and " + std::to_string(*port) +
                                        "; the registry listens on one port");
        }
        // An entry without a port keeps the one found earlier, so the order of the entries does
        // not matter.
        parsed.port = port ? port : parsed.port;
        parsed.addresses.push_back(address);
    }
    return parsed;
}

void ReadRegistrySettings(const icfg::Configuration& config, server::ServerOptions& options)
{
    const auto registry = config.FindElements("registry");
    if (registry.empty())
    {
        // Without a <registry> OPTIONS keeps what the caller filled in, such as the default port a
        // reload sets beforehand.
        return;
    }
    icfg::StrictElement settings(*registry.front());
    ReadListenAndPort(settings, options);
    ReadAccessSettings(settings, config.Directory(), options);
    ReadTlsFiles(settings, config.Directory(), options);
    ReadServerLimits(settings, options);
    // Comes after the readers above, because it is given no list of names: what is known is what
    // they asked SETTINGS for. A new attribute must be read before this line.
    settings.RefuseUnknownAttributes();
    for (const auto& child : registry.front()->GetChildren())
    {
        // The list of allowed names is empty, so <registry> may hold no child element.
        icfg::RefuseUnknownElement(*child, "registry", {});
    }
}

// Tries the values out by building what uses them: the policy and the TLS context are thrown away,
// and only their exceptions matter. Files are therefore read here, before a reload changes
// anything in the running server.
void CheckRegistryValues(const icfg::Configuration& config, const server::ServerOptions& options)
{
    const auto registry = config.FindElements("registry");
    // The place goes in front of the reason so that ProblemOf can split it off again; a bare path,
    // used when there is no <registry>, has no line number and stays part of the reason.
    const std::string where = registry.empty() ? config.Path() : registry.front()->Where();
    try
    {
        CheckListenAddresses(options.listen);
        server::AccessPolicy policy;
        policy.SetTrusted(options.trusted);
        if (!options.tokenFile.empty())
        {
            policy.LoadTokenFile(options.tokenFile);
        }
        if (options.tls.IsOn())
        {
            server::TlsContext checked(options.tls);
        }
    }
    catch (const std::exception& e)
    {
        throw icfg::ConfigError(where + ": " + e.what());
    }
}

// Must run while BEFORE still holds the old values: ApplyRegistrySettings calls it ahead of
// copying the new ones, or no difference would be left to log.
void LogRegistryChanges(const server::ServerOptions& before, const server::ServerOptions& after,
                        bool listenFixed, bool portFixed)
{
    LogChangesTakenNow(before, after);
    LogChangesTakingRestart(before, after, listenFixed, portFixed);
}

} // namespace iapp
