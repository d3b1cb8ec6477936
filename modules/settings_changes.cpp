// The log of the settings a reload changed.
#include "modules/settings_changes.hpp"

#include "platform/istd/log.hpp"

namespace
{
// Longer selections are shown by their size: a line per change must stay a line.
constexpr std::size_t c_maxShownSelection = 120;
} // namespace

SettingValue PlainValue(const std::string& text)
{
    return {text, text};
}

// Builds the full text first and shortens only the shown form, so the comparison does not depend
// on the display limit.
SettingValue SelectionValue(const UriSensorList& sensors)
{
    std::string text;
    std::size_t count = 0;
    for (const auto& [uri, ids] : sensors)
    {
        text += (text.empty() ? "" : "; ") + uri.ToString() + " ";
        for (std::size_t i = 0; i < ids.size(); ++i)
        {
            text += (i == 0 ? "" : ",") + std::to_string(ids[i]);
        }
        count += ids.size();
    }
    // Empty only when there are no boards: a board without sensors still adds its address.
    if (text.empty())
    {
        return PlainValue("none");
    }
    if (text.size() <= c_maxShownSelection)
    {
        return PlainValue(text);
    }
    // Swapping one sensor for another may leave both numbers equal; the full text still reveals
    // the change, though the line then shows the same words on both sides.
    return {std::to_string(count) + " sensors on " + std::to_string(sensors.size()) + " boards",
            text};
}

void LogSettingChanges(const std::string& title, const SettingsSummary& before,
                       const SettingsSummary& after)
{
    for (const auto& [name, value] : after)
    {
        for (const auto& [oldName, oldValue] : before)
        {
            // Settings are matched by name, not position; a name found in only one summary is not
            // logged.
            if (oldName == name && oldValue.compared != value.compared)
            {
                istd::LogInfo(title + " " + name + ": " + oldValue.shown + " -> " + value.shown);
            }
        }
    }
}
