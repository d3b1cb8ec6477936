// The temperature control's table of fan speeds: its rows as the settings give them, the check
// that refuses a table, and the row that holds a temperature. The control and the configuration
// check both ask it, so a table is judged by one rule.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modules/sensor_selection.hpp"
#include "platform/icfg/element.hpp"
#include "platform/icfg/settings_rule.hpp"
#include "registry/fan_node.hpp"

class FanTable
{
public:
    // One row: the fans run at RPM while the hottest temperature is within LOWER..UPPER.
    struct Row
    {
        std::uint32_t lower;
        std::uint32_t upper;
        std::uint32_t rpm;
        bool operator==(const Row&) const = default;
    };

    // The first row the check refuses, with why (the row's place, "FILE:LINE", when it came from
    // a file).
    struct Fault
    {
        std::string where;
        std::string text;
    };

    // The slowest and the fastest speed a row may hold.
    static constexpr std::uint32_t c_minSpeed = FanNode::c_minSpeed;
    static constexpr std::uint32_t c_maxSpeed = FanNode::c_maxSpeed;

    // The "fans" element of the settings: its repeatable "set" rows.
    static icfg::ElementRule SettingsRule();
    // The "set" rows of ELEMENT's "fans" child, in their order, each with its place; a value that
    // does not convert counts as 0, for the check to judge. Other children are ignored.
    static FanTable FromSettings(const icfg::Element& element);

    const std::vector<Row>& Rows() const { return m_rows; }
    bool Empty() const { return m_rows.empty(); }
    // "LOWER, UPPER -> RPM" of each row, joined by "; "; empty for no rows.
    std::string Text() const;

    // The check against the lowest upper non-critical threshold of the controlled sensors: the
    // first row that breaks a rule (limits reversed or above HIGH_NON_CRITICAL, a speed out of
    // range, rows not rising, a gap between two rows), or nothing for a valid or empty table.
    std::optional<Fault> FindFault(double highNonCritical) const;
    // The first row whose upper limit TEMPERATURE does not pass, else the top row. The table must
    // not be empty.
    std::size_t RowOf(double temperature) const;

private:
    std::vector<Row> m_rows;
    std::vector<std::string> m_places; // "FILE:LINE" of each row; may be empty
};

// The lowest valid upper non-critical threshold of SENSORS (unreachable ones skipped); 0.0 when
// there is none.
double LowestHighNonCritical(const UriSensorList& sensors);
