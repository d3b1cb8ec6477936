// A worker's settings as one text per setting, so that a reload can log each change that took
// effect in one INFO line.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "modules/sensor_selection.hpp"

struct SettingValue
{
    std::string shown;    // as the log line gives it
    std::string compared; // what tells a change (the whole value, maybe long)
};
// Setting name to its value, in the order the report gives them.
using SettingsSummary = std::vector<std::pair<std::string, SettingValue>>;

// A text setting shown as compared.
SettingValue PlainValue(const std::string& text);
// A sensor selection: "proc:1 1,2,3; icb:0 4" while short, else "N sensors on M boards".
SettingValue SelectionValue(const UriSensorList& sensors);

// One INFO line "TITLE NAME: BEFORE -> AFTER" per setting whose value changed (TITLE as
// "Monitor settings"); nothing when none did.
void LogSettingChanges(const std::string& title, const SettingsSummary& before,
                       const SettingsSummary& after);
