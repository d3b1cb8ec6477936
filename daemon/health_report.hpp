// The judgement of /healthz: "ok", "degraded" with the reasons, or "failing".
//
// Degraded (HTTP 200, so load balancers do not flap): boards down, boards switched off or about
// to be by damage protection, no fans node, fans at full speed and why, fans held at a client's
// speed, a worker whose last pass failed, that is overdue or that stopped, a sensor log that
// cannot be written, a configuration reload that was refused (until a good one). Failing (503):
// no board of the rack answers. A worker turned off by its "enabled" setting is no reason.
#pragma once

#include <string>
#include <vector>

#include "modules/sensor_log.hpp"
#include "modules/worker_thread.hpp"

struct HealthInputs
{
    struct Board
    {
        std::string name; // short name, or label when never reached
        bool up = false;
        std::string why; // the last failure when down
    };
    std::vector<Board> boards;
    std::vector<std::string> protection; // damage protection's own: boards held off, pending
    bool hasFansNode = false;
    std::string fullSpeedReason; // "" when the table drives the fans
    std::string fansWriteFault;  // why the fans' last writes failed; "" when they worked
    std::string fansReadFault;   // why the fans' last reads failed; "" when they worked
    bool fansHeld = false;       // a client holds the fans at a speed of its own (FanHold)
    std::vector<WorkerStatus> workers;
    std::vector<SensorLog::State> sensorLogs;
    std::string reloadRefusal; // "configuration reload refused: FILE:LINE: ..."; "" when none
};

struct HealthVerdict
{
    std::string status; // "ok", "degraded", "failing"
    std::vector<std::string> reasons;
};

// A worker is overdue when no pass has ended for two periods and this grace.
inline constexpr double c_overdueGraceSeconds = 30;

HealthVerdict JudgeHealth(const HealthInputs& inputs);
