// The daemon's part of --check-config: the workers' sensor selections and the fan table against
// the boards of the installed pool.
#pragma once

#include <vector>

#include "platform/icfg/configuration.hpp"
#include "platform/icfg/settings_rule.hpp"

// Every "include" or "exclude" item that names no board of the pool, a sensor none of its boards
// has (for the temperature control: no temperature sensor), or an identifier or board type that
// does not convert. Warnings: the workers skip such items.
std::vector<icfg::ConfigProblem> CheckSensorSelections(const icfg::Configuration& configuration);

// The temperature control's table check, as the worker runs it at start; a refused table leaves
// the fans at full speed, which is a warning here (the daemon starts).
std::vector<icfg::ConfigProblem> CheckFanTable(const icfg::Configuration& configuration);
