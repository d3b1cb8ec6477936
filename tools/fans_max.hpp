// talvor-fans-max: sets the chassis fans to full speed without a daemon, for the service
// manager to run when the daemon did not end cleanly (a crash, a kill, a hung watchdog).
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tools
{

// How long the fans that could not be set are tried again, by default.
inline constexpr unsigned c_defaultRetrySeconds = 30;

// ARGS without the program name: [-c FILE] (the daemon's configuration, default
// /etc/talvor/talvor-platformd.xml) [-r SECONDS] or -h. Opens the configured backend, finds the
// fan board and writes each fan's reference register for full speed on its own; a fan not set
// (or a fan board not reachable) is tried again about once a second for SECONDS (default
// c_defaultRetrySeconds). Setting fans that already run at full speed changes nothing, so it is
// safe after a clean stop. Returns 0 when all six were written (or the backend is the simulated
// rack, whose registers end with its process), 1 when any was not by then or the board could
// not be opened, each failure named on ERR; 2 for a bad command line.
int RunFansMax(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace tools
