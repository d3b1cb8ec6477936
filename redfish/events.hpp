// The Redfish event stream: the daemon's notifications as SensorEvent and ResourceEvent
// messages, filtered by the resource they concern.
//
//   a reading beyond a limit (once per new band)   SensorEvent ReadingAbove.../ReadingBelow...
//   its return inside the non-critical band        SensorEvent SensorReadingNormalRange
//   power_down, shutdown                           ResourceEvent ResourcePoweredOff (the chassis)
//   board_down / board_up                          ResourceEvent ResourceStatusChangedCritical/OK
//   fans_full_speed / fans_controlled              ResourceEvent ResourceStatusChangedWarning/OK
//                                                  (the fan board's ThermalSubsystem)
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/server/router.hpp"

namespace redfish
{

// What a stream asked for: events whose OriginOfCondition is one of ORIGINS, or below one when
// SUBORDINATES; every event when ORIGINS is empty.
struct EventFilter
{
    std::vector<std::string> origins;
    bool subordinates = false;

    bool Takes(const std::string& origin) const;
    // The registry path to subscribe to: the one board all origins lie on, else "" (all).
    std::string RegistryPrefix() const;
};

// Parses $filter: "OriginResource eq '<path>'" and "SubordinateResources eq true|false" joined
// by "and"/"or", parentheses allowed. nullopt with WHY for anything else.
std::optional<EventFilter> ParseEventFilter(const std::string& text, std::string& why);

// What the formatter knows of the rack.
struct EventContext
{
    std::string fanBoard; // registry name of the fan board, "" when none
};

// A new stream's formatter: each event as its SSE frame ("id: N\ndata: {...}\n\n"), nothing for
// a notification that makes none. It remembers which sensors it reported beyond a limit, so a
// reading that stays there is told once, and its return is told.
server::EventFormatter MakeEventFormatter(EventFilter filter, EventContext context);

} // namespace redfish
