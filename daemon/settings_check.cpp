// The workers' settings checked against the boards, for --check-config.
#include "daemon/settings_check.hpp"

#include <optional>

#include "modules/fan_table.hpp"
#include "modules/module.hpp"
#include "modules/sensor_list_helper.hpp"
#include "platform/istd/log.hpp"
#include "platform/istd/util.hpp"

namespace
{

// The workers that select sensors, with what each can select from.
struct SelectingWorker
{
    const char* name;
    // When true, the worker's items are held against the temperature sensors alone, so a fan or
    // voltage sensor that exists on the board still draws a warning.
    bool temperaturesOnly;
};
constexpr SelectingWorker c_selectingWorkers[] = {
    {"monitor", false}, {"damage_protection", false}, {"temperature_control", true}};

// The fallback stands in only for an absent attribute; one that is present is returned as it was
// written.
std::string AttrText(const icfg::Element& element, const char* name, const std::string& otherwise)
{
    icfg::Attribute attribute;
    return element.FindAttr(name, attribute) ? attribute.GetValue() : otherwise;
}

// Works from the outside in: first the board type, then the boards, then each sensor identifier. A
// bad type or an empty board match ends the check with a single warning, since the identifiers
// then have no boards to be looked up on. A bad identifier costs only itself, and the rest of the
// list is still checked.
void CheckItem(const icfg::Element& item, const SensorSelection& available, bool temperaturesOnly,
               std::vector<icfg::ConfigProblem>& problems)
{
    const auto warn = [&](const std::string& text)
    {
        problems.push_back({item.Where(), "<" + item.GetName() + ">: " + text, false});
    };
    const std::string board = AttrText(item, "board", "all");
    // Keeps this value when the item has no boardType attribute; the warning for an unmatched item
    // uses it to decide whether to name the type or the board.
    bmc::BoardType_e type = c_noBoardType;
    icfg::Attribute typeAttribute;
    if (item.FindAttr("boardType", typeAttribute))
    {
        try
        {
            type = ParseBoardType(typeAttribute.GetValue());
        }
        catch (const std::exception& e)
        {
            warn("boardType=\"" + typeAttribute.GetValue() + "\": " + e.what() + "; skipped");
            return;
        }
    }
    // The boards are looked up in the same selection that the identifiers are checked against
    // below.
    SensorListHelper helper(available, {});
    const std::vector<bmc::Board*> boards = helper.FindUris(board, type);
    if (boards.empty())
    {
        warn((type != c_noBoardType ? "no board of type \"" + typeAttribute.GetValue() + "\""
                                    : "no board \"" + board + "\" in the rack") +
             "; skipped until such a board joins");
        return;
    }
    const std::string list = item.GetValue();
    // Asks for whatever the matched boards have, so no single identifier can be missing.
    if (list == "all")
    {
        return;
    }
    for (const std::string& token : istd::TokenizeString(list, ","))
    {
        bmc::SensorId id = 0;
        try
        {
            id = ToSensorId(token);
        }
        catch (const std::exception&)
        {
            warn("sensor id \"" + token + "\" is not a number; skipped");
            continue;
        }
        bool found = false;
        // One board having the sensor is enough. With boards holding {1, 2} and {3}, the list
        // "2,9" passes 2 because of the first board and warns about 9, which neither holds.
        for (bmc::Board* candidate : boards)
        {
            // A matched board may have no entry in the selection; it then counts as having none of
            // the sensors.
            const auto ids = available.find(candidate);
            found = found || (ids != available.end() && ids->second.count(id) != 0);
        }
        if (!found)
        {
            warn("sensor " + std::to_string(id) + " is on none of the boards it names" +
                 (temperaturesOnly ? " as a temperature sensor" : "") + "; skipped");
        }
    }
}

} // namespace

std::vector<icfg::ConfigProblem> CheckSensorSelections(const icfg::Configuration& configuration)
{
    std::vector<icfg::ConfigProblem> problems;
    // Both selections are collected once, before the loop, and shared by the workers, so the items
    // are judged against the same state of the boards.
    SensorSelection all;
    SensorSelection temperatures;
    Module::GetAllSensors(all);
    Module::GetTemperatureSensors(temperatures);
    for (const SelectingWorker& worker : c_selectingWorkers)
    {
        const auto elements = configuration.FindElements(worker.name);
        const auto sensors = elements.empty() ? nullptr : elements.front()->FindChild("sensors");
        // A worker that is not configured, or has no sensors element, names nothing that could be
        // wrong.
        if (!sensors)
        {
            continue;
        }
        for (const auto& item : sensors->GetChildren())
        {
            if (item->GetName() == "include" || item->GetName() == "exclude")
            {
                CheckItem(*item, worker.temperaturesOnly ? temperatures : all,
                          worker.temperaturesOnly, problems);
            }
        }
    }
    return problems;
}

// Rebuilds the input of the worker's own table check: the temperature sensors its settings select,
// and the table read from the same element. At most one problem comes back, because FindFault
// yields a single fault.
std::vector<icfg::ConfigProblem> CheckFanTable(const icfg::Configuration& configuration)
{
    const auto elements = configuration.FindElements("temperature_control");
    // With no such element, or more than one, there is no single table to judge, and the result is
    // empty.
    if (elements.size() != 1 || !elements.front())
    {
        return {};
    }
    const std::shared_ptr<icfg::Element>& element = elements.front();
    SensorSelection temperatures;
    Module::GetTemperatureSensors(temperatures);
    UriSensorList sensors;
    Module::Convert(Module::HandleSensorsList(element, temperatures, temperatures), sensors);
    // Without a sensor the worker judges the table when one joins.
    if (sensors.empty())
    {
        return {};
    }
    const std::optional<FanTable::Fault> fault =
        FanTable::FromSettings(*element).FindFault(LowestHighNonCritical(sensors));
    if (!fault)
    {
        return {};
    }
    const auto fans = element->FindChild("fans");
    // The position falls back from the fault's own place to the fans element, and from there to
    // the whole temperature_control element, so the warning has a place to point to even without a
    // fans element.
    return {{fault->where.empty() ? (fans ? fans : element)->Where() : fault->where,
             fault->text + "; the fan table is refused: the fans will run at full speed", false}};
}
