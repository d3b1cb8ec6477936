// The watchdog's rule for the safety workers.
#include "daemon/worker_watch.hpp"

#include <algorithm>
#include <array>
#include <iomanip>
#include <sstream>

namespace
{

// Finds the safety workers that have gone too long without ending a pass and describes them in one
// text. FindStuckWorkers filters with IsWatched, works out a time limit for each worker and adds a
// clause when it is exceeded. The names must match WorkerStatus::name exactly, or a worker goes
// unwatched.
constexpr std::array<const char*, 2> c_watchedWorkers{"temperature_control", "damage_protection"};

bool IsWatched(const WorkerStatus& status)
{
    return std::find(c_watchedWorkers.begin(), c_watchedWorkers.end(), status.name) !=
               c_watchedWorkers.end() &&
           (status.state == "starting" || status.state == "running");
}

} // namespace

std::string FindStuckWorkers(const std::vector<WorkerStatus>& workers,
                             std::chrono::milliseconds sessionTimeout,
                             std::chrono::microseconds watchdogInterval)
{
    using Seconds = std::chrono::duration<double>;
    std::ostringstream stuck;
    stuck << std::fixed << std::setprecision(1);
    for (const WorkerStatus& status : workers)
    {
        if (!IsWatched(status) || status.secondsSinceLastPass < 0)
        {
            continue;
        }
        // With a period of 10 s and a session timeout of 30 s the limit is 2 * 10 + 30 = 50 s; a
        // watchdog interval of 60 s would raise it to 60 s.
        const double allowed = std::max(2 * status.periodSeconds + Seconds(sessionTimeout).count(),
                                        Seconds(watchdogInterval).count());
        if (status.secondsSinceLastPass > allowed)
        {
            stuck << (stuck.tellp() > 0 ? "; " : "") << status.name << " has ended no pass for "
                  << status.secondsSinceLastPass << " s (allowed " << allowed << " s)";
        }
    }
    return stuck.str();
}
