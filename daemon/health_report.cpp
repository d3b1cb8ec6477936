// The judgement of /healthz.
#include "daemon/health_report.hpp"

#include <cmath>

namespace
{

// Turns a snapshot of the rack and the daemon into one verdict. JudgeHealth reads only its inputs
// and gathers reasons in a fixed order: boards, protection, refused reload, fans, workers, sensor
// logs. The status is chosen last, from the number of boards that are up and from whether there is
// a reason at all. Seconds rounds to whole seconds for the texts, so 49.6 reads "50 s".
std::string Seconds(double seconds)
{
    return std::to_string(static_cast<long long>(std::llround(seconds))) + " s";
}

} // namespace

HealthVerdict JudgeHealth(const HealthInputs& inputs)
{
    HealthVerdict verdict;
    std::size_t up = 0;
    for (const HealthInputs::Board& board : inputs.boards)
    {
        if (board.up)
        {
            ++up;
            continue;
        }
        verdict.reasons.push_back("board " + board.name + " is down" +
                                  (board.why.empty() ? "" : ": " + board.why));
    }
    verdict.reasons.insert(verdict.reasons.end(), inputs.protection.begin(),
                           inputs.protection.end());
    if (!inputs.reloadRefusal.empty())
    {
        verdict.reasons.push_back(inputs.reloadRefusal);
    }
    if (!inputs.hasFansNode)
    {
        verdict.reasons.push_back("no fans node: the fans are not controlled");
    }
    // Full speed is claimed only when the fans took it: a refused write is its own reason.
    if (!inputs.fansWriteFault.empty())
    {
        verdict.reasons.push_back("fans cannot be written: " + inputs.fansWriteFault);
    }
    else if (!inputs.fullSpeedReason.empty())
    {
        verdict.reasons.push_back("fans at full speed: " + inputs.fullSpeedReason);
    }
    if (!inputs.fansReadFault.empty())
    {
        verdict.reasons.push_back("fan speeds cannot be read: " + inputs.fansReadFault);
    }
    if (inputs.fansHeld)
    {
        verdict.reasons.push_back("fans held at a client's speed (Redfish fan control in "
                                  "Override): the temperature table does not drive them");
    }
    for (const WorkerStatus& worker : inputs.workers)
    {
        // Tested before the state, so a worker that is both disabled and stopped gives no reason.
        if (worker.disabled)
        {
            continue;
        }
        if (worker.state == "stopped")
        {
            verdict.reasons.push_back("worker " + worker.name + " has stopped");
            // A stopped worker gets this one reason; without the skip it would soon be reported as
            // overdue too.
            continue;
        }
        if (worker.lastPassFailed)
        {
            verdict.reasons.push_back("worker " + worker.name + ": its last pass failed");
        }
        // With a period of 10 s the limit is 2 * 10 + 30 = 50 s: 50 passes, 51 is overdue.
        if (worker.secondsSinceLastPass > 2 * worker.periodSeconds + c_overdueGraceSeconds)
        {
            verdict.reasons.push_back("worker " + worker.name + " is overdue: no pass for " +
                                      Seconds(worker.secondsSinceLastPass) + " (period " +
                                      Seconds(worker.periodSeconds) + ")");
        }
    }
    for (const SensorLog::State& log : inputs.sensorLogs)
    {
        if (!log.failure.empty())
        {
            verdict.reasons.push_back("sensor log of " + log.name + " " + log.failure);
        }
    }
    // An empty board list is not failing, since no board was expected to answer. With one of two
    // boards up the verdict is "degraded".
    if (!inputs.boards.empty() && up == 0)
    {
        verdict.status = "failing";
        verdict.reasons.insert(verdict.reasons.begin(), "no board of the rack answers");
    }
    else
    {
        verdict.status = verdict.reasons.empty() ? "ok" : "degraded";
    }
    return verdict;
}
