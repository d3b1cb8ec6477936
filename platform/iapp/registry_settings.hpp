// The registry server's settings: <registry> and the listen lists of it and of --listen, their
// check before a bind, and the log of what a reload changed. Private to platform/iapp.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/icfg/configuration.hpp"
#include "platform/server/registry_server.hpp"

namespace iapp
{

// What a listen list ("ADDR,[IPV6]:PORT,...") names: the addresses and the one port, if any.
struct ListenAddresses
{
    std::vector<std::string> addresses;
    std::optional<unsigned short> port; // the one port the entries name, if any

    // The server listens on these addresses, on the named port or the one it had.
    void ApplyTo(server::ServerOptions& options) const
    {
        options.listen = addresses;
        options.port = port.value_or(options.port);
    }
};

// Listen addresses, each "ADDR", "ADDR:PORT" or "[IPV6]:PORT" (a bare IPv6 address has more than
// one colon); throws std::invalid_argument for a bad port or two different ones.
ListenAddresses ParseListen(const std::string& text);

// <registry listen="ADDRS" port="N" trusted="CIDRS" token-file="FILE" and the limits/> into
// OPTIONS (what is absent stays); throws icfg::ConfigError. A port in listen and port="N" must
// agree.
void ReadRegistrySettings(const icfg::Configuration& config, server::ServerOptions& options);

// What the server would refuse at Bind, with the place of <registry>: the listen addresses, the
// trusted networks, the token file and the TLS files (read by the server's own rules, never
// shown). Throws icfg::ConfigError.
void CheckRegistryValues(const icfg::Configuration& config, const server::ServerOptions& options);

// One INFO line per registry setting a reload changed that the server takes at once, and one
// WARNING per setting that takes a restart. LISTENFIXED/PORTFIXED: the command line set them,
// so the file's do not count.
void LogRegistryChanges(const server::ServerOptions& before, const server::ServerOptions& after,
                        bool listenFixed, bool portFixed);

} // namespace iapp
