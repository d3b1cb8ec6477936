// Who may write: trusted networks, and everybody else only with the bearer token.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace server
{

struct Network
{
    boost::asio::ip::address address;
    unsigned bits = 0;
};

// Parses "ADDR/BITS" or a bare "ADDR" (all bits); throws std::invalid_argument naming the text.
Network ParseCidr(const std::string& cidr);
// v4-mapped IPv6 addresses ("::ffff:10.0.0.1") count as the IPv4 address they carry.
bool InNetwork(const boost::asio::ip::address& address, const Network& network);

// True when a browser's ORIGIN ("scheme://host[:port]") names the HOST header it sent, or when
// there is no Origin (a client that is not a browser). A page of another site, or an opaque
// origin ("null"), gives false: such a page must not write, even from a trusted address.
bool IsSameOrigin(std::string_view origin, std::string_view host);

// Standard base64 (padding optional); nullopt for a character outside the alphabet.
std::optional<std::string> DecodeBase64(std::string_view text);

// The name part of a Host header ("name:port", "[v6]:port", "name"), lower case.
std::string HostName(std::string_view host);

// Thread-safe: the rules may be replaced (Update) while requests are checked against them.
class AccessPolicy
{
public:
    AccessPolicy() { SetHostNames({}); }

    // Throws std::invalid_argument for a bad entry.
    void SetTrusted(const std::vector<std::string>& cidrs);
    // The token is the first line of FILE (surrounding blanks removed), read by
    // istd::ReadSecretFile with its rules; throws istd::Exception as it does, or when the line
    // holds only blanks. The error text never contains the token.
    void LoadTokenFile(const std::string& file);
    // All three at once (an empty TOKENFILE: no token), or nothing when one is refused (the
    // exceptions of SetTrusted and LoadTokenFile).
    void Update(const std::vector<std::string>& cidrs, const std::vector<std::string>& hostNames,
                const std::string& tokenFile);

    // Names a browser page may reach the server by and still write as a trusted address, beside
    // addresses, "localhost" and this machine's own name. A page reached by any other name may
    // be another site whose name was made to resolve to this server: it needs the token.
    void SetHostNames(const std::vector<std::string>& names);
    bool IsKnownHost(std::string_view host) const;

    bool IsTrusted(const boost::asio::ip::address& address) const;
    // AUTHORIZATION is the header's value: "Bearer TOKEN", or "Basic" with the token as the
    // password of any user name. The comparison takes the same time wherever it differs.
    bool HasValidToken(std::string_view authorization) const;
    // GIVEN is the token itself (false when there is none); the same timing as HasValidToken.
    bool IsToken(std::string_view given) const;
    bool HasToken() const;

private:
    mutable std::shared_mutex m_mutex;
    std::vector<Network> m_trusted;
    std::vector<std::string> m_hostNames; // lower case
    std::string m_token;
};

} // namespace server
