// The fan table: its settings, its check and its row lookup.
#include "modules/fan_table.hpp"

#include <sstream>

#include "platform/bmc/board_walk.hpp"
#include "platform/istd/log.hpp"
#include "platform/istd/util.hpp"

namespace
{

// Reads the table that maps temperature ranges to fan speeds, checks it and finds the row for a
// temperature. FromSettings takes the rows as they are written, without judging them; FindFault
// then reports the first broken rule. RowOf relies on upper limits that rise from row to row, so a
// table should pass FindFault before it is used for look-ups. LowestHighNonCritical works out the
// lowest such threshold among a list of sensors, the kind of limit FindFault holds the rows
// against.
const char* const c_traceFile = "temperature_control";

// Why ROW (the table's I-th) breaks the table's rules; empty when it does not.
std::string RowFault(const std::vector<FanTable::Row>& rows, std::size_t i, double highNonCritical)
{
    const FanTable::Row& row = rows[i];
    std::ostringstream warning;
    // One chain of checks, so a row reports only its first fault. Equal limits pass: a row may
    // cover a single temperature.
    if (row.upper < row.lower)
    {
        warning << "Temperature limits are invalid: " << row.lower << " > " << row.upper;
    }
    else if (static_cast<double>(row.upper) > highNonCritical)
    {
        warning << "Upper temperature limit is invalid: " << row.upper << " > " << highNonCritical;
    }
    else if (row.rpm < FanTable::c_minSpeed || row.rpm > FanTable::c_maxSpeed)
    {
        warning << "RPM value is out of range "
                << " [" << FanTable::c_minSpeed << ".." << FanTable::c_maxSpeed << "]: " << row.rpm;
    }
    else if (i > 0)
    {
        // FindFault goes through the rows in order and stops at the first fault, so the previous
        // row has already passed its own checks here.
        const FanTable::Row& previous = rows[i - 1];
        if (row.lower <= previous.lower)
        {
            warning << "Lower temperature limits are not in sequence: " << row.lower
                    << " <= " << previous.lower;
        }
        else if (row.upper <= previous.upper)
        {
            warning << "Upper temperature limits are not in sequence: " << row.upper
                    << " <= " << previous.upper;
        }
        else if (row.rpm <= previous.rpm)
        {
            warning << "RPM values are not in sequence: " << row.rpm << " <= " << previous.rpm;
        }
        // Between two rows that do not meet, no row holds and the fans would swing between them
        // on every pass.
        else if (row.lower > previous.upper)
        {
            // Rows may touch or overlap: after a row 20 to 40, one starting at 40 or 35 is
            // accepted, while one starting at 41 is reported as a gap.
            warning << "Temperature ranges leave a gap between rows " << previous.lower << ", "
                    << previous.upper << " -> " << previous.rpm << " and " << row.lower << ", "
                    << row.upper << " -> " << row.rpm;
        }
    }
    return warning.str();
}

} // namespace

icfg::ElementRule FanTable::SettingsRule()
{
    using icfg::ValueKind_e;
    // A value that does not convert is 0 in the row, and the table check then judges the row.
    const std::string zero = "it counts as 0";
    icfg::ElementRule row{"set",
                          ValueKind_e::eText,
                          {{"upper", ValueKind_e::eUnsigned, zero},
                           {"lower", ValueKind_e::eUnsigned, zero},
                           {"rpm", ValueKind_e::eUnsigned, zero}}};
    // The table is written as one "set" element per row, so the name must be allowed more than
    // once.
    row.repeatable = true;
    icfg::ElementRule fans{"fans"};
    fans.children.push_back(row);
    return fans;
}

FanTable FanTable::FromSettings(const icfg::Element& element)
{
    FanTable table;
    const std::shared_ptr<icfg::Element> fans = element.FindChild("fans");
    if (!fans)
    {
        return table;
    }
    for (const std::shared_ptr<icfg::Element>& child : fans->GetChildren())
    {
        if (child->GetName() != "set")
        {
            continue;
        }
        // A missing attribute stays 0 and is left for the check: a row with only lower = 20 is
        // later reported as "20 > 0".
        Row row{0, 0, 0};
        icfg::Attribute attribute;
        if (child->FindAttr("upper", attribute))
        {
            attribute.GetValue(row.upper);
        }
        if (child->FindAttr("lower", attribute))
        {
            attribute.GetValue(row.lower);
        }
        if (child->FindAttr("rpm", attribute))
        {
            attribute.GetValue(row.rpm);
        }
        table.m_rows.push_back(row);
        // Pushed together with the row, so both lists share an index and FindFault can name the
        // place of a faulty row.
        table.m_places.push_back(child->Where());
    }
    return table;
}

std::string FanTable::Text() const
{
    std::string text;
    for (const Row& row : m_rows)
    {
        // Two rows come out as "20, 40 -> 1000; 40, 60 -> 2000".
        text += (text.empty() ? "" : "; ") + std::to_string(row.lower) + ", " +
                std::to_string(row.upper) + " -> " + std::to_string(row.rpm);
    }
    return text;
}

std::optional<FanTable::Fault> FanTable::FindFault(double highNonCritical) const
{
    // A table without rows is not a fault, so callers have to tell an empty table apart
    // themselves.
    if (m_rows.empty())
    {
        return std::nullopt;
    }
    {
        std::ostringstream text;
        text << "Lowest HNC found: " << highNonCritical;
        istd::TraceWrite(1, istd::ThisFncName(), c_traceFile, __LINE__, text.str());
    }
    for (std::size_t i = 0; i < m_rows.size(); ++i)
    {
        std::string text = RowFault(m_rows, i, highNonCritical);
        if (!text.empty())
        {
            return Fault{i < m_places.size() ? m_places[i] : "", std::move(text)};
        }
    }
    return std::nullopt;
}

std::size_t FanTable::RowOf(double temperature) const
{
    std::size_t row = 0;
    // With upper limits 40, 60 and 80, a temperature of 40 gives row 0, 40.5 gives row 1 and 95
    // stays on row 2, the last. Lower limits are not looked at, so anything below the first range
    // also gives row 0. An empty table gives 0 too, which is then no valid index.
    while (row + 1 < m_rows.size() && temperature > static_cast<double>(m_rows[row].upper))
    {
        ++row;
    }
    return row;
}

double LowestHighNonCritical(const UriSensorList& sensors)
{
    // Found or not is kept apart from the value: a threshold of exactly 0 is one.
    std::optional<double> lowest;
    bmc::ForEachSelectedSensor(sensors,
                               [&lowest](const bmc::SensorAt& at)
                               {
                                   const bmc::SensorReading threshold =
                                       at.sensor.GetHighNonCritical();
                                   // A sensor without a valid threshold is left out, so it cannot
                                   // pull the minimum down.
                                   if (!threshold.IsValid())
                                   {
                                       return;
                                   }
                                   const double t = threshold.Converted();
                                   if (!lowest || t < *lowest)
                                   {
                                       lowest = t;
                                   }
                               });
    // 0.0 stands for "no threshold found" as well as for a real 0. Given to FindFault, it makes
    // every row with an upper limit above 0 a fault.
    return lowest.value_or(0.0);
}
