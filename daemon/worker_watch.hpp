// Whether the workers that keep the hardware safe still end their passes: the service watchdog
// is fed only while they do.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "modules/worker_thread.hpp"

// The watched workers are temperature control and damage protection. One whose pass loop runs
// must have ended a pass (or begun the loop, before its first) within twice its period plus
// SESSIONTIMEOUT (the longest a board call may wait), or within WATCHDOGINTERVAL when that is
// longer. One that ended by itself (disabled, nothing to control) hangs nowhere and is not
// stuck. Returns "" when none is stuck, else one clause per stuck worker, naming it.
std::string FindStuckWorkers(const std::vector<WorkerStatus>& workers,
                             std::chrono::milliseconds sessionTimeout,
                             std::chrono::microseconds watchdogInterval);
