// The ORB options of the <corba> settings.
#include <boost/asio/ip/address.hpp>
#include <charconv>
#include <stdexcept>

#include "platform/corba/corba_settings.hpp"

namespace corba
{
namespace
{

// Translates checked settings into the name and value strings that omniORB reads at its start.
// OrbOptions builds the list, using RuleAddress to rewrite each allowed network and Bracketed to
// make hosts fit an endpoint. OrbOptionTable then lays pointers to those strings out as the array
// that the ORB's initialisation takes. The order of the transport rules carries meaning, because
// the ORB applies the first one that matches a peer.
constexpr std::string_view c_tcpPrefix = "giop:tcp:";

// "ADDR/BITS" (or a bare ADDR) as a transport rule's address: IPv4 with a dotted mask, which
// every ORB version reads, IPv6 with its prefix length.
std::string RuleAddress(const std::string& cidr)
{
    const std::size_t slash = cidr.find('/');
    const std::string text = cidr.substr(0, slash);
    boost::system::error_code error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(text, error);
    const unsigned maxBits = address.is_v4() ? 32 : 128;
    unsigned bits = maxBits;
    if (slash != std::string::npos)
    {
        const char* begin = cidr.data() + slash + 1;
        const char* end = cidr.data() + cidr.size();
        auto [ptr, ec] = std::from_chars(begin, end, bits);
        if (ec != std::errc() || ptr != end || begin == end)
        {
            bits = maxBits + 1;
        }
    }
    if (error || bits > maxBits)
    {
        throw std::invalid_argument("\"" + cidr + "\" is not a network (ADDR/BITS)");
    }
    if (address.is_v6())
    {
        return address.to_string() + "/" + std::to_string(bits);
    }
    // For 20 bits the shift is 12, giving 0xfffff000 or 255.255.240.0. The outer mask trims a
    // 64-bit long back to 32 bits, and 0 bits is handled apart because shifting by 32 is undefined
    // where long has 32.
    const unsigned long mask = bits == 0 ? 0UL : (0xffffffffUL << (32 - bits)) & 0xffffffffUL;
    const boost::asio::ip::address_v4 network(
        static_cast<boost::asio::ip::address_v4::uint_type>(address.to_v4().to_uint() & mask));
    const boost::asio::ip::address_v4 dotted(
        static_cast<boost::asio::ip::address_v4::uint_type>(mask));
    return network.to_string() + "/" + dotted.to_string();
}

// An IPv6 host needs brackets to keep its colons apart from the port's: "::1" becomes "[::1]". The
// stored address has none, as ParseEndpoint strips them.
std::string Bracketed(const std::string& host)
{
    return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

} // namespace

std::vector<std::pair<std::string, std::string>> OrbOptions(const CorbaSettings& settings)
{
    const std::string port = std::to_string(settings.port);
    // An empty address yields "giop:tcp::5679", which listens on every interface. The granularity
    // is capped by the scan period, so a period of 2 s is checked every 2 s and one of 30 s every
    // 5 s.
    std::vector<std::pair<std::string, std::string>> options{
        {"endPoint", std::string(c_tcpPrefix) + Bracketed(settings.address) + ":" + port},
        // One thread per connection: a connection that stalls holds its own thread only.
        {"threadPerConnectionPolicy", "1"},
        {"inConScanPeriod", std::to_string(settings.scanSeconds)},
        {"outConScanPeriod", std::to_string(settings.scanSeconds)},
        {"scanGranularity", std::to_string(std::min(settings.scanSeconds, 5u))},
        // Pushes carry their own timeout; nothing else of ours calls out.
        {"clientCallTimeOutPeriod", "0"},
        {"supportBootstrapAgent", "0"},
    };
    if (!settings.publishHost.empty())
    {
        options.emplace_back("endPointPublish", std::string(c_tcpPrefix) +
                                                    Bracketed(settings.publishHost) + ":" + port);
    }
    if (settings.allowed.empty())
    {
        options.emplace_back("serverTransportRule", "* unix,tcp");
    }
    for (const std::string& cidr : settings.allowed)
    {
        options.emplace_back("serverTransportRule", RuleAddress(cidr) + " unix,tcp");
    }
    if (!settings.allowed.empty())
    {
        // Has to stay last: ahead of the networks it would match every peer and refuse them all.
        options.emplace_back("serverTransportRule", "* none");
    }
    return options;
}

// The rows point into the strings of m_options, which must therefore be initialised first and not
// change afterwards. The extra row is the terminator.
OrbOptionTable::OrbOptionTable(const CorbaSettings& settings)
    : m_options(OrbOptions(settings)), m_rows(new const char*[m_options.size() + 1][2])
{
    for (std::size_t i = 0; i < m_options.size(); ++i)
    {
        m_rows[i][0] = m_options[i].first.c_str();
        m_rows[i][1] = m_options[i].second.c_str();
    }
    m_rows[m_options.size()][0] = nullptr;
    m_rows[m_options.size()][1] = nullptr;
}

} // namespace corba
