// Reading <corba> and turning it into ORB options.
#include "platform/corba/corba_settings.hpp"

#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <stdexcept>

#include "platform/icfg/strict_element.hpp"
#include "platform/istd/util.hpp"
#include "platform/server/access.hpp"

namespace corba
{
namespace
{

// Turns the attributes of one configuration element into a checked CorbaSettings value.
// ReadCorbaSettings drives it: ParseEndpoint fills the address and port, SplitList cuts up the
// networks, and the remaining attributes are read with the struct's own defaults as fallback. Bad
// endpoint or network text surfaces as std::invalid_argument, which is rethrown through the
// element so that the message carries its place in the file.
constexpr std::string_view c_tcpPrefix = "giop:tcp:";

std::vector<std::string> SplitList(const std::string& text)
{
    std::vector<std::string> items;
    for (auto& item : istd::TokenizeString(text, ", "))
    {
        // An empty piece, such as one between two neighbouring separators, would otherwise be
        // checked as a network and refused.
        if (!item.empty())
        {
            items.push_back(item);
        }
    }
    return items;
}

} // namespace

void ParseEndpoint(const std::string& endpoint, CorbaSettings& settings)
{
    // Throws on each call, so the checks below need no return after it.
    const auto refuse = [&endpoint](const std::string& why)
    {
        throw std::invalid_argument("endpoint \"" + endpoint + "\" " + why +
                                    " (giop:tcp:ADDRESS:PORT)");
    };
    if (endpoint.rfind(c_tcpPrefix, 0) != 0)
    {
        refuse("is not a TCP endpoint");
    }
    const std::string rest = endpoint.substr(c_tcpPrefix.size());
    // The last colon splits off the port, because an IPv6 address has colons of its own:
    // "[::1]:5680" gives "[::1]" and "5680". A bare ":" gives two empty parts, meaning every
    // address and the default port.
    const std::size_t colon = rest.rfind(':');
    if (colon == std::string::npos)
    {
        refuse("has no port part");
    }
    std::string address = rest.substr(0, colon);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    {
        address = address.substr(1, address.size() - 2);
    }
    if (!address.empty())
    {
        boost::system::error_code error;
        // Parses only, without a name lookup, so a host name is refused here.
        boost::asio::ip::make_address(address, error);
        if (error)
        {
            refuse("does not name an IPv4 or IPv6 address");
        }
    }
    const std::string port = rest.substr(colon + 1);
    unsigned value = c_defaultPort;
    if (!port.empty())
    {
        auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // The pointer test refuses trailing characters ("5679x"), and the error code covers
        // overflow and signs. Port 0 is refused, as it would let the system pick one.
        if (ec != std::errc() || ptr != port.data() + port.size() || value == 0 || value > 65535)
        {
            refuse("has a bad port");
        }
    }
    // Written only after every check has passed, so a refused endpoint leaves SETTINGS as it was.
    settings.address = address;
    settings.port = static_cast<unsigned short>(value);
}

std::optional<CorbaSettings> ReadCorbaSettings(const icfg::Configuration& config)
{
    const auto elements = config.FindElements("corba");
    if (elements.empty())
    {
        return std::nullopt;
    }
    icfg::StrictElement element(*elements.front());
    CorbaSettings settings;
    try
    {
        if (auto endpoint = element.Text("endpoint"))
        {
            ParseEndpoint(*endpoint, settings);
        }
        if (auto allowed = element.Text("allow"))
        {
            settings.allowed = SplitList(*allowed);
            for (const std::string& cidr : settings.allowed)
            {
                // Called for its exception alone; the text itself is what the settings keep.
                server::ParseCidr(cidr);
            }
        }
    }
    catch (const std::invalid_argument& e)
    {
        element.Refuse(e.what());
    }
    settings.publishHost = element.TextOr("publish-host", "");
    settings.namingService = element.TextOr("naming-service", "");
    settings.name = element.TextOr("name", settings.name);
    // Each of these forms ("/a", "a/", "a//b") holds an empty component, which a naming service
    // name cannot express.
    if (settings.name.empty() || settings.name.front() == '/' || settings.name.back() == '/' ||
        settings.name.find("//") != std::string::npos)
    {
        element.Refuse("name \"" + settings.name + "\" must be components joined by \"/\"");
    }
    settings.pushTimeoutMilliseconds = static_cast<unsigned>(
        element.IntegerOr("push-timeout-ms", 10, 600000, settings.pushTimeoutMilliseconds));
    settings.heartbeatSeconds = static_cast<unsigned>(
        element.IntegerOr("heartbeat-seconds", 1, 3600, settings.heartbeatSeconds));
    // The lower bound matters: omniORB takes a scan period of 0 as no scanning at all.
    settings.scanSeconds =
        static_cast<unsigned>(element.IntegerOr("scan-seconds", 1, 3600, settings.scanSeconds));
    settings.maxSubscriptions = static_cast<std::size_t>(element.IntegerOr(
        "max-subscriptions", 1, 10000, static_cast<long long>(settings.maxSubscriptions)));
    settings.maxSubscriptionsPerPeer = static_cast<std::size_t>(
        element.IntegerOr("max-subscriptions-per-peer", 1, 10000,
                          static_cast<long long>(settings.maxSubscriptionsPerPeer)));
    settings.maxWriters = static_cast<std::size_t>(
        element.IntegerOr("max-writers", 1, 10000, static_cast<long long>(settings.maxWriters)));
    element.RefuseUnknownAttributes();
    // The list of accepted children is empty, so settings can be given as attributes only.
    for (const auto& child : elements.front()->GetChildren())
    {
        icfg::RefuseUnknownElement(*child, "corba", {});
    }
    return settings;
}

} // namespace corba
