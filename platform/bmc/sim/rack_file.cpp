// Reads and checks a rack file: every refusal names the file and line of the offending element.
#include "platform/bmc/sim/rack_file.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <sstream>

#include "platform/icfg/element.hpp"
#include "platform/istd/exception.hpp"
#include "platform/istd/util.hpp"

namespace bmc::sim::detail
{
namespace
{

using icfg::Element;

[[noreturn]] void Refuse(const Element& element, const std::string& reason)
{
    throw icfg::ConfigError(element.Where() + ": " + reason);
}

std::optional<std::string> Attr(const Element& element, const char* name)
{
    icfg::Attribute attribute;
    if (!element.FindAttr(name, attribute) || !attribute.IsPresent())
    {
        return std::nullopt;
    }
    return attribute.GetValue();
}

std::string Required(const Element& element, const char* name)
{
    auto text = Attr(element, name);
    if (!text || text->empty())
    {
        Refuse(element, "<" + element.GetName() + "> needs the attribute \"" + name + "\"");
    }
    return *text;
}

long long ParseInteger(const Element& element, const char* name, const std::string& text,
                       long long min, long long max)
{
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* first = text.data() + (hex ? 2 : 0);
    const char* last = text.data() + text.size();
    long long value = 0;
    auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
    if (text.empty() || error != std::errc() || end != last || value < min || value > max)
    {
        std::ostringstream reason;
        reason << "attribute \"" << name << "\": \"" << text << "\" is not a whole number from "
               << min << " to " << max;
        Refuse(element, reason.str());
    }
    return value;
}

std::optional<long long> OptionalInteger(const Element& element, const char* name, long long min,
                                         long long max)
{
    auto text = Attr(element, name);
    if (!text || text->empty())
    {
        return std::nullopt;
    }
    return ParseInteger(element, name, *text, min, max);
}

std::optional<double> OptionalDouble(const Element& element, const char* name)
{
    auto text = Attr(element, name);
    if (!text || text->empty())
    {
        return std::nullopt;
    }
    double value = 0.0;
    const char* last = text->data() + text->size();
    auto [end, error] = std::from_chars(text->data(), last, value);
    if (error != std::errc() || end != last || !std::isfinite(value))
    {
        Refuse(element,
               std::string("attribute \"") + name + "\": \"" + *text + "\" is not a number");
    }
    return value;
}

// 0/1 or true/false (also yes/no, on/off).
bool OptionalFlag(const Element& element, const char* name, bool otherwise)
{
    auto text = Attr(element, name);
    if (!text || text->empty())
    {
        return otherwise;
    }
    try
    {
        return istd::ToBool(*text);
    }
    catch (const istd::Exception&)
    {
        Refuse(element, std::string("attribute \"") + name + "\": \"" + *text +
                            "\" is not a flag (0, 1, true or false)");
    }
}

// A name from the enumeration's table ("PROC") or its number ("16").
template <typename E> E OptionalEnum(const Element& element, const char* name, E otherwise)
{
    auto text = Attr(element, name);
    if (!text || text->empty())
    {
        return otherwise;
    }
    const auto& table = istd::EnumMap<E>::items;
    if (auto value = table.FromName(*text))
    {
        return *value;
    }
    long long number = 0;
    const char* last = text->data() + text->size();
    auto [end, error] = std::from_chars(text->data(), last, number);
    if (error == std::errc() && end == last)
    {
        if (auto value = table.FromInteger(number))
        {
            return *value;
        }
    }
    std::string names;
    for (const auto& [value, valueName] : table.ValueToName())
    {
        names += (names.empty() ? "" : ", ") + valueName;
    }
    Refuse(element, std::string("attribute \"") + name + "\": unknown value \"" + *text +
                        "\" (one of " + names + " or its number)");
}

void ParseAddress(const Element& element, BoardSpec& board)
{
    const std::string address = Required(element, "address");
    const auto colon = address.find(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size())
    {
        Refuse(element, "board address \"" + address + "\" is not <sub-system>:<id>");
    }
    // Both parts become file names (sensor logs) and must not leave their directory.
    if (address.find('/') != std::string::npos || address.find("..") != std::string::npos)
    {
        Refuse(element, "board address \"" + address + "\" must not hold \"/\" or \"..\"");
    }
    board.subSystem = address.substr(0, colon);
    board.id = address.substr(colon + 1);
}

void ParseShortName(const Element& element, BoardSpec& board)
{
    board.shortName = Required(element, "name");
    // The short name is a registry path component.
    if (board.shortName.find('/') != std::string::npos || board.shortName == "." ||
        board.shortName == "..")
    {
        Refuse(element, "short name \"" + board.shortName + "\" must not hold \"/\"");
    }
}

constexpr const char* c_thresholdNames[6] = {"lnr", "lc", "lnc", "hnc", "hc", "hnr"};

SensorSpec ParseSensor(const Element& element)
{
    SensorSpec sensor;
    sensor.line = element.Line();
    sensor.id = static_cast<SensorId>(ParseInteger(element, "id", Required(element, "id"), 0,
                                                   std::numeric_limits<SensorId>::max()));
    sensor.name = Required(element, "name");
    sensor.type = OptionalEnum(element, "type", eUnknownSensor);
    sensor.units = Attr(element, "units").value_or("");
    sensor.nominal = OptionalDouble(element, "nominal");
    for (int i = 0; i < 6; ++i)
    {
        sensor.thresholds[i] = OptionalDouble(element, c_thresholdNames[i]);
    }
    // Among the valid ones: LNR <= LC <= LNC <= HNC <= HC <= HNR.
    int previous = -1;
    for (int i = 0; i < 6; ++i)
    {
        if (!sensor.thresholds[i])
        {
            continue;
        }
        if (previous >= 0 && *sensor.thresholds[previous] > *sensor.thresholds[i])
        {
            std::ostringstream reason;
            reason << "sensor " << sensor.id
                   << ": thresholds out of order: " << c_thresholdNames[previous] << " "
                   << *sensor.thresholds[previous] << " is above " << c_thresholdNames[i] << " "
                   << *sensor.thresholds[i];
            Refuse(element, reason.str());
        }
        previous = i;
    }
    sensor.value = OptionalDouble(element, "value");
    if (!sensor.value)
    {
        sensor.value = sensor.nominal;
    }
    return sensor;
}

BoardSpec ParseBoard(const Element& element)
{
    BoardSpec board;
    ParseAddress(element, board);
    ParseShortName(element, board);
    board.reachable = OptionalFlag(element, "reachable", true);
    board.type = OptionalEnum(element, "type", eUnknownBoard);
    board.devicePrefix = Attr(element, "prefix").value_or("");
    board.firmware = OptionalEnum(element, "firmware", eApplicationFirmware);
    board.status = OptionalEnum(element, "status", eStatusOk);
    board.power = OptionalEnum(element, "power", ePowerOn);
    board.redLed = OptionalEnum(element, "red_led", eRedLedOff);
    constexpr long long c_intMax = std::numeric_limits<int>::max();
    board.fpgaRevision =
        static_cast<int>(OptionalInteger(element, "fpga_revision", 0, c_intMax).value_or(0));
    board.fwRevision =
        static_cast<int>(OptionalInteger(element, "fw_revision", 0, c_intMax).value_or(0));
    board.ipmiVersion =
        static_cast<int>(OptionalInteger(element, "ipmi_version", 0, c_intMax).value_or(2));
    if (auto v = OptionalInteger(element, "fw_version", 0, c_intMax))
    {
        board.fwVersion = static_cast<int>(*v);
    }
    if (auto v = OptionalInteger(element, "flash_id", 0, c_intMax))
    {
        board.flashId = static_cast<int>(*v);
    }
    board.clockOffsetSeconds = OptionalDouble(element, "clock_offset").value_or(0.0);
    board.clockDrift = OptionalDouble(element, "clock_drift").value_or(0.0);

    std::map<SensorId, int> sensorLines;
    std::map<long long, int> registerLines;
    const auto declareRegister = [&](const Element& child, long long address, long long value)
    {
        auto [it, fresh] = registerLines.emplace(address, child.Line());
        if (!fresh)
        {
            Refuse(child, "duplicate FPGA register " + std::to_string(address) +
                              " (first at line " + std::to_string(it->second) + ")");
        }
        board.registers.push_back(
            {static_cast<std::uint16_t>(address), static_cast<std::uint16_t>(value)});
    };
    for (const auto& child : element.GetChildren())
    {
        const std::string name = child->GetName();
        if (name == "sensor")
        {
            SensorSpec sensor = ParseSensor(*child);
            auto [it, fresh] = sensorLines.emplace(sensor.id, sensor.line);
            if (!fresh)
            {
                Refuse(*child, "duplicate sensor id " + std::to_string(sensor.id) + " on board \"" +
                                   board.shortName + "\" (first at line " +
                                   std::to_string(it->second) + ")");
            }
            board.sensors.push_back(std::move(sensor));
        }
        else if (name == "register")
        {
            const long long address =
                ParseInteger(*child, "address", Required(*child, "address"), 0, 0xFFFF);
            declareRegister(*child, address,
                            OptionalInteger(*child, "value", 0, 0xFFFF).value_or(0));
        }
        else if (name == "fan")
        {
            const long long reference =
                ParseInteger(*child, "reference", Required(*child, "reference"), 0, 0xFFFD);
            const long long count =
                ParseInteger(*child, "count", Required(*child, "count"), 0, 0xFFFF);
            declareRegister(*child, reference, count);
            declareRegister(*child, reference + 2, count);
            board.fanReferences.push_back(static_cast<std::uint16_t>(reference));
        }
        else
        {
            Refuse(*child, "unknown element <" + name + "> in <board>");
        }
    }
    return board;
}

} // namespace

RackSpec ParseRack(const icfg::Configuration& configuration)
{
    const auto root = configuration.Root();
    if (!root)
    {
        throw icfg::ConfigError(configuration.Path() + ":0: empty rack file");
    }
    if (root->GetName() != "rack")
    {
        Refuse(*root, "the root element is <" + root->GetName() + ">, not <rack>");
    }
    RackSpec rack;
    rack.thermal = OptionalFlag(*root, "thermal", false);
    rack.ambient = OptionalDouble(*root, "ambient").value_or(rack.ambient);
    rack.thermalTauSeconds = OptionalDouble(*root, "thermal_tau").value_or(rack.thermalTauSeconds);
    if (rack.thermalTauSeconds <= 0.0)
    {
        Refuse(*root, "attribute \"thermal_tau\" must be above 0");
    }

    std::map<std::string, int> addressLines;
    std::map<std::string, int> nameLines;
    for (const auto& child : root->GetChildren())
    {
        if (child->GetName() != "board")
        {
            Refuse(*child, "unknown element <" + child->GetName() + "> in <rack>");
        }
        BoardSpec board = ParseBoard(*child);
        const std::string address = board.subSystem + ":" + board.id;
        if (auto [it, fresh] = addressLines.emplace(address, child->Line()); !fresh)
        {
            Refuse(*child, "duplicate board address \"" + address + "\" (first at line " +
                               std::to_string(it->second) + ")");
        }
        if (auto [it, fresh] = nameLines.emplace(board.shortName, child->Line()); !fresh)
        {
            Refuse(*child, "duplicate short name \"" + board.shortName + "\" (first at line " +
                               std::to_string(it->second) + ")");
        }
        rack.boards.push_back(std::move(board));
    }
    return rack;
}

} // namespace bmc::sim::detail
