// Write access: CIDR matching and the bearer token.
#include "platform/server/access.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <stdexcept>

#include <unistd.h>

#include "platform/istd/exception.hpp"
#include "platform/istd/secret_file.hpp"
#include "platform/server/registry_server.hpp"

namespace server
{
namespace
{

// Supplies the checks behind write access: the client's address, the host and origin a browser
// names, and the token. Client addresses and configured networks both pass through Unmapped before
// they are compared, so an IPv4 client that arrives in v4-mapped form still matches IPv4 networks.
// AccessPolicy keeps networks, host names and token under one shared mutex: checks take it shared,
// while setters prepare their result first and take it exclusively only to move that in.
// HasValidToken unpacks the header and leaves the comparison to IsToken.
boost::asio::ip::address Unmapped(const boost::asio::ip::address& address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
    {
        return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
    }
    return address;
}

std::string Trim(const std::string& text)
{
    const char* blanks = " \t\r\n";
    std::size_t begin = text.find_first_not_of(blanks);
    if (begin == std::string::npos)
    {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(blanks) - begin + 1);
}

} // namespace

bool IsSameOrigin(std::string_view origin, std::string_view host)
{
    if (origin.empty())
    {
        return true;
    }
    const auto equalFolded = [](std::string_view a, std::string_view b)
    {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(),
                          [](char x, char y)
                          {
                              return std::tolower(static_cast<unsigned char>(x)) ==
                                     std::tolower(static_cast<unsigned char>(y));
                          });
    };
    for (const std::string_view scheme : {"http://", "https://"})
    {
        if (origin.size() > scheme.size() && equalFolded(origin.substr(0, scheme.size()), scheme))
        {
            return !host.empty() && equalFolded(origin.substr(scheme.size()), host);
        }
    }
    return false;
}

Network ParseCidr(const std::string& cidr)
{
    const std::string text = Trim(cidr);
    const std::size_t slash = text.find('/');
    Network network;
    boost::system::error_code ec;
    network.address = Unmapped(boost::asio::ip::make_address(text.substr(0, slash), ec));
    if (ec)
    {
        throw std::invalid_argument("bad network address: \"" + cidr + "\"");
    }
    const unsigned maxBits = network.address.is_v4() ? 32 : 128;
    network.bits = maxBits;
    if (slash != std::string::npos)
    {
        const char* begin = text.data() + slash + 1;
        const char* end = text.data() + text.size();
        auto [ptr, err] = std::from_chars(begin, end, network.bits);
        if (err != std::errc() || ptr != end || begin == end || network.bits > maxBits)
        {
            throw std::invalid_argument("bad network prefix length: \"" + cidr + "\"");
        }
    }
    return network;
}

bool InNetwork(const boost::asio::ip::address& address, const Network& network)
{
    const boost::asio::ip::address plain = Unmapped(address);
    // The families must agree before the bytes are compared, because to_v4 throws on an IPv6
    // address and an IPv4 prefix says nothing about an IPv6 client.
    if (plain.is_v4() != network.address.is_v4())
    {
        return false;
    }
    auto compare = [&](const auto& a, const auto& b)
    {
        unsigned bits = network.bits;
        // Compares whole bytes until the prefix runs out, so host bits set in the configured
        // address do not matter. A prefix of 0 never enters the loop and matches every address of
        // the family.
        for (std::size_t i = 0; i < a.size() && bits > 0; ++i)
        {
            const unsigned take = std::min(bits, 8u);
            const unsigned mask = (0xffu << (8 - take)) & 0xffu;
            if ((a[i] & mask) != (b[i] & mask))
            {
                return false;
            }
            bits -= take;
        }
        return true;
    };
    if (plain.is_v4())
    {
        return compare(plain.to_v4().to_bytes(), network.address.to_v4().to_bytes());
    }
    return compare(plain.to_v6().to_bytes(), network.address.to_v6().to_bytes());
}

bool AddressInCidr(const std::string& address, const std::string& cidr)
{
    boost::system::error_code ec;
    const auto parsed = boost::asio::ip::make_address(Trim(address), ec);
    if (ec)
    {
        throw std::invalid_argument("bad address: \"" + address + "\"");
    }
    return InNetwork(parsed, ParseCidr(cidr));
}

void AccessPolicy::SetTrusted(const std::vector<std::string>& cidrs)
{
    std::vector<Network> trusted;
    for (const std::string& cidr : cidrs)
    {
        if (!Trim(cidr).empty())
        {
            trusted.push_back(ParseCidr(cidr));
        }
    }
    // Locked only once every entry has parsed, so a bad one throws with the old list still in
    // force.
    std::unique_lock lock(m_mutex);
    m_trusted = std::move(trusted);
}

std::string HostName(std::string_view host)
{
    if (!host.empty() && host.front() == '[')
    {
        // "[::1]:8080" gives "::1". The brackets are handled first because the colons inside them
        // would be taken for the port separator below.
        host = host.substr(1, host.find(']') - 1);
    }
    else if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos)
    {
        host = host.substr(0, colon);
    }
    std::string name(host);
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return name;
}

void AccessPolicy::SetHostNames(const std::vector<std::string>& names)
{
    std::vector<std::string> known{"localhost"};
    // One byte more than gethostname is told of, so the name ends in a zero even if it is cut off
    // without one.
    char own[256] = {};
    if (gethostname(own, sizeof own - 1) == 0 && own[0] != '\0')
    {
        known.push_back(HostName(own));
    }
    for (const std::string& name : names)
    {
        if (!Trim(name).empty())
        {
            known.push_back(HostName(Trim(name)));
        }
    }
    std::unique_lock lock(m_mutex);
    m_hostNames = std::move(known);
}

bool AccessPolicy::IsKnownHost(std::string_view host) const
{
    const std::string name = HostName(host);
    boost::system::error_code ec;
    boost::asio::ip::make_address(name, ec);
    // A host that parses as an address is accepted without consulting the list; only names need to
    // be configured. An empty host is neither an address nor listed, and gives false.
    if (!ec)
    {
        return true;
    }
    std::shared_lock lock(m_mutex);
    return std::find(m_hostNames.begin(), m_hostNames.end(), name) != m_hostNames.end();
}

void AccessPolicy::Update(const std::vector<std::string>& cidrs,
                          const std::vector<std::string>& hostNames, const std::string& tokenFile)
{
    // Built aside, so a refusal leaves the rules in force as they were.
    AccessPolicy next;
    next.SetTrusted(cidrs);
    next.SetHostNames(hostNames);
    // With no file named, the token of next stays empty, and the move below then removes the one
    // in force.
    if (!tokenFile.empty())
    {
        next.LoadTokenFile(tokenFile);
    }
    // One exclusive lock covers all three moves, so no single check sees them half replaced. A
    // caller that makes several checks takes the lock anew for each and may see an update in
    // between.
    std::unique_lock lock(m_mutex);
    m_trusted = std::move(next.m_trusted);
    m_hostNames = std::move(next.m_hostNames);
    m_token = std::move(next.m_token);
}

void AccessPolicy::LoadTokenFile(const std::string& file)
{
    // Blanks cannot be part of a bearer token; a first line of blanks is no token.
    std::string token = Trim(istd::ReadSecretFile(file, "token file"));
    if (token.empty())
    {
        throw istd::Exception("token file " + file + " holds no token on its first line", true);
    }
    // The file is read before locking, so slow storage does not hold up requests and a failed read
    // keeps the previous token.
    std::unique_lock lock(m_mutex);
    m_token = std::move(token);
}

bool AccessPolicy::IsTrusted(const boost::asio::ip::address& address) const
{
    std::shared_lock lock(m_mutex);
    return std::any_of(m_trusted.begin(), m_trusted.end(),
                       [&](const Network& network) { return InNetwork(address, network); });
}

bool AccessPolicy::HasToken() const
{
    std::shared_lock lock(m_mutex);
    return !m_token.empty();
}

bool AccessPolicy::IsToken(std::string_view given) const
{
    std::shared_lock lock(m_mutex);
    if (m_token.empty())
    {
        return false;
    }
    // Every byte of the given text is compared, so the time tells nothing about the token.
    unsigned diff = given.size() == m_token.size() ? 0 : 1;
    for (std::size_t i = 0; i < given.size(); ++i)
    {
        // The modulo keeps the index inside the token when the given text is longer; the empty
        // token was turned away above, so it never divides by zero. With token "ab", the text
        // "abab" matches at every byte, yet fails because diff started at 1 for the length.
        diff |= static_cast<unsigned char>(given[i]) ^
                static_cast<unsigned char>(m_token[i % m_token.size()]);
    }
    return diff == 0;
}

bool AccessPolicy::HasValidToken(std::string_view authorization) const
{
    // HasToken releases the lock before IsToken takes it again. The token may be replaced in
    // between, so IsToken repeats the test for an empty one.
    if (!HasToken() || authorization.size() < 6)
    {
        return false;
    }
    const std::size_t blank = authorization.find(' ');
    if (blank == std::string_view::npos)
    {
        return false;
    }
    std::string scheme(authorization.substr(0, blank));
    std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    std::string_view given = authorization.substr(blank);
    while (!given.empty() && given.front() == ' ')
    {
        given.remove_prefix(1);
    }
    if (scheme == "bearer")
    {
        return IsToken(given);
    }
    if (scheme == "basic")
    {
        // Any user name: the token is the password.
        const std::optional<std::string> pair = DecodeBase64(given);
        const std::size_t colon = pair ? pair->find(':') : std::string::npos;
        // Split at the first colon, so the token may itself contain colons but the user name may
        // not. Without a colon there is no password and the answer is false.
        return colon != std::string::npos && IsToken(std::string_view(*pair).substr(colon + 1));
    }
    return false;
}

std::optional<std::string> DecodeBase64(std::string_view text)
{
    // Only trailing padding is dropped; a "=" in the middle reaches the last branch below and
    // refuses the text.
    while (!text.empty() && text.back() == '=')
    {
        text.remove_suffix(1);
    }
    std::string out;
    out.reserve(text.size() * 3 / 4);
    unsigned bits = 0;
    int count = 0;
    for (const char c : text)
    {
        unsigned value = 0;
        if (c >= 'A' && c <= 'Z')
        {
            value = static_cast<unsigned>(c - 'A');
        }
        else if (c >= 'a' && c <= 'z')
        {
            value = static_cast<unsigned>(c - 'a') + 26;
        }
        else if (c >= '0' && c <= '9')
        {
            value = static_cast<unsigned>(c - '0') + 52;
        }
        else if (c == '+')
        {
            value = 62;
        }
        else if (c == '/')
        {
            value = 63;
        }
        else
        {
            return std::nullopt;
        }
        // Each character adds 6 bits at the low end, and a byte is taken from the top as soon as 8
        // are pending. For "dTp0" the pending count goes 6, 12 to 4, 10 to 2, 8 to 0, giving the
        // three bytes "u:t". Older bits shifted out of the unsigned value have already been
        // written.
        bits = (bits << 6) | value;
        count += 6;
        if (count >= 8)
        {
            count -= 8;
            out += static_cast<char>((bits >> count) & 0xFF);
        }
    }
    // A last group of two characters leaves 4 bits and one of three leaves 2, so 6 pending bits
    // mean a single character, which cannot hold a byte.
    if (count >= 6)
    {
        return std::nullopt; // one character alone cannot end a group
    }
    return out;
}

} // namespace server
