// The Redfish view of the rack under /redfish/v1, on when the configuration has <redfish/>.
//
// Who may do what: trusted addresses (and clients with a certificate of tls-ca) need nothing;
// others give the registry token, as "Authorization: Bearer", as the password of Basic auth, or
// once as the Password of a session (POST SessionService/Sessions) whose X-Auth-Token they send
// from then on. The service root and the login need none. Writes follow the registry's rules
// (same origin for a browser page, 503 once the daemon stops); a write of the fan speed control
// goes through the "fans" node, its range rule and its log line.
//
// Documents come from the registry tree, the readings cache and the fans' last speeds, and are
// answered on the I/O thread; a chassis document reads its board's information leaves and a
// control write sets the fans, both on the blocking pool under the board's serial key.
#pragma once

#include <string>

#include "platform/icfg/configuration.hpp"
#include "platform/icfg/settings_rule.hpp"
#include "platform/mci/tree_node.hpp"
#include "platform/server/router.hpp"

namespace iapp
{
class TalvorApplication;
}

namespace redfish
{

// The rule of <redfish/>: an empty element (anything in it refuses the start).
icfg::ElementRule SettingsRule();
// True when CONFIG has <redfish/>.
bool IsConfigured(const icfg::Configuration& config);

// Adds /redfish when IsConfigured; from OnRegistryAdd until the server starts.
void AddRoutes(iapp::TalvorApplication& application);

// Plans one request below /redfish against ROOT, the registry root; SEED makes the UUIDs
// (NameUuid). Apart from AddRoutes so it can be tested without a server.
server::Dispatch Plan(server::RouteRequest&& request, mci::TreeNode& root, const std::string& seed);

} // namespace redfish
