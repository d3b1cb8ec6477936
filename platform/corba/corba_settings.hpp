// The <corba> element: where and how the registry is served over CORBA, and the ORB options it
// becomes. Read by the daemon before it opens the CORBA module; no ORB code here.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/icfg/configuration.hpp"

namespace corba
{

// The object key of the registry: reachable as corbaloc::HOST:PORT/TalvorRegistry.
inline constexpr const char* c_objectKey = "TalvorRegistry";
inline constexpr unsigned short c_defaultPort = 5679;

struct CorbaSettings
{
    std::string address; // to listen on; "" every address
    unsigned short port = c_defaultPort;
    // The host the object references carry, for clients that reach this machine by a name or an
    // address other than the one listened on (several interfaces, containers, NAT); "" lets the
    // ORB choose (the listen address, else the machine's name).
    std::string publishHost;
    // A naming service (corbaloc::HOST:PORT/NameService) to bind NAME in; "" none.
    std::string namingService;
    std::string name = "talvor/platformd"; // components by "/", "id.kind" each
    // Networks whose peers may connect at all ("ADDR/BITS"); empty: every peer.
    std::vector<std::string> allowed;
    unsigned pushTimeoutMilliseconds = 2000; // a push not answered by then drops the subscriber
    unsigned heartbeatSeconds = 10;          // an empty batch after this long without events
    // Connections idle or stalled mid-request are closed after about two of these periods.
    unsigned scanSeconds = 30;
    std::size_t maxSubscriptions = 64;
    std::size_t maxSubscriptionsPerPeer = 8;
    std::size_t maxWriters = 64; // writer objects alive at once; the oldest goes first
};

// The settings of the <corba> element, nothing when there is none. Throws icfg::ConfigError
// ("FILE:LINE: reason") for a value it cannot use.
std::optional<CorbaSettings> ReadCorbaSettings(const icfg::Configuration& config);

// "giop:tcp:ADDR:PORT" (ADDR may be empty, PORT may be empty for c_defaultPort) into SETTINGS;
// throws std::invalid_argument naming the text.
void ParseEndpoint(const std::string& endpoint, CorbaSettings& settings);

// The ORB's options (name, value) for SETTINGS: the endpoint and its published form, one
// transport rule per allowed network (the rest refused), the scan periods and no call timeout
// of the ORB's own (pushes set theirs).
std::vector<std::pair<std::string, std::string>> OrbOptions(const CorbaSettings& settings);

// OrbOptions as the ORB takes them: a table of (name, value) rows ended by a null row, valid
// while the table lives.
class OrbOptionTable
{
public:
    explicit OrbOptionTable(const CorbaSettings& settings);

    const char* (*Rows())[2] { return m_rows.get(); }

private:
    std::vector<std::pair<std::string, std::string>> m_options;
    std::unique_ptr<const char*[][2]> m_rows;
};

} // namespace corba
