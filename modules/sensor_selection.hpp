// The two forms of a worker's sensor selection.
#pragma once

#include <map>
#include <set>
#include <vector>

#include "platform/bmc/bmc.hpp"

// Board to its selected sensors; boards by pointer value, identifiers as signed integers.
using SensorSelection = std::map<bmc::Board*, std::set<bmc::SensorId>>;
// Board address (ordered by its text) to its selected sensors in ascending order.
using UriSensorList = std::map<bmc::Uri, std::vector<bmc::SensorId>>;
