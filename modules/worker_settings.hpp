// The settings every worker shares, as a rule for the configuration check: "enabled",
// "frequency", "deadline" (how long a pass waits for a board) and, for the workers that select
// sensors, "sensors" with its include and exclude items. A worker adds its own settings to it; a
// name missing here is warned about at start.
#pragma once

#include <string>
#include <vector>

#include "platform/icfg/settings_rule.hpp"

struct WorkerSettings
{
    bool selectsSensors = true;
    std::vector<icfg::ElementRule> own; // the worker's own child elements
};

icfg::ElementRule WorkerSettingsRule(const std::string& name, WorkerSettings settings);
