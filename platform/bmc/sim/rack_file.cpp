// Reads and checks a rack file: every refusal names the file and line of the offending element.
#include "platform/bmc/sim/rack_file.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <map>
#include <sstream>

#include "platform/icfg/strict_element.hpp"

namespace bmc::sim::detail
{
namespace
{

using icfg::Element;
using icfg::StrictElement;

// A name from the enumeration's table ("PROC") or its number ("16").
template <typename E> E OptionalEnum(StrictElement& element, const char* name, E otherwise)
{
    // An absent attribute and an empty one are treated alike: both give OTHERWISE, so an empty
    // text never reaches the unknown-value refusal.
    const std::string text = element.TextOr(name, "");
    if (text.empty())
    {
        return otherwise;
    }
    // Names are tried before numbers, so a text that is a name in the table is never read as a
    // number.
    const auto& table = istd::EnumMap<E>::items;
    if (auto value = table.FromName(text))
    {
        return *value;
    }
    long long number = 0;
    const char* last = text.data() + text.size();
    auto [end, error] = std::from_chars(text.data(), last, number);
    // The whole text has to be the number: "16" passes, while "16x" stops before its end and "+16"
    // does not parse at all. A number too large for long long sets the error and is refused too.
    if (error == std::errc() && end == last)
    {
        // A well-formed number still has to belong to the enumeration; one the table does not hold
        // falls through to the refusal below.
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
    // Nothing is returned after this call, so it relies on Refuse throwing.
    element.Refuse(std::string("attribute \"") + name + "\": unknown value \"" + text +
                   "\" (one of " + names + " or its number)");
}

// Splits at the first colon, so "a:b:c" gives the sub-system "a" and the id "b:c". The sub-system
// therefore never holds a colon, and joining the parts again in ParseRack gives back one
// unambiguous address.
void ParseAddress(StrictElement& element, BoardDescription& board)
{
    const std::string address = element.Required("address");
    const auto colon = address.find(':');
    // Refuses a missing colon, an empty sub-system (":5") and an empty id ("a:").
    if (colon == std::string::npos || colon == 0 || colon + 1 == address.size())
    {
        element.Refuse("board address \"" + address + "\" is not <sub-system>:<id>");
    }
    // Both parts become file names (sensor logs) and must not leave their directory.
    if (address.find('/') != std::string::npos || address.find("..") != std::string::npos)
    {
        element.Refuse("board address \"" + address + "\" must not hold \"/\" or \"..\"");
    }
    board.subSystem = address.substr(0, colon);
    board.id = address.substr(colon + 1);
}

void ParseShortName(StrictElement& element, BoardDescription& board)
{
    board.shortName = element.Required("name");
    // The short name is a registry path component.
    if (board.shortName.find('/') != std::string::npos || board.shortName == "." ||
        board.shortName == "..")
    {
        element.Refuse("short name \"" + board.shortName + "\" must not hold \"/\"");
    }
}

SensorDescription ParseSensor(const Element& xml)
{
    StrictElement element(xml);
    SensorDescription sensor;
    sensor.line = xml.Line();
    // The upper bound is the largest SensorId, so the cast cannot change the number.
    sensor.id = static_cast<SensorId>(
        element.RequiredInteger("id", 0, std::numeric_limits<SensorId>::max()));
    sensor.name = element.Required("name");
    sensor.type = OptionalEnum(element, "type", eUnknownSensor);
    sensor.units = element.Text("units").value_or("");
    sensor.nominal = element.Number("nominal");
    // The entries of c_thresholdKinds must stand in the order of the thresholds array, lowest
    // limit first: the order check below and SimSensor's getters both go by the index.
    for (int i = 0; i < 6; ++i)
    {
        sensor.thresholds[i] = element.Number(c_thresholdKinds[i].name);
    }
    // Among the valid ones: LNR <= LC <= LNC <= HNC <= HC <= HNR.
    int previous = -1;
    for (int i = 0; i < 6; ++i)
    {
        // Absent thresholds are skipped without moving PREVIOUS, so neighbours are compared across
        // gaps: with the first at 10, the second absent and the third at 5, the third is compared
        // with the first and refused. Equal limits pass.
        if (!sensor.thresholds[i])
        {
            continue;
        }
        if (previous >= 0 && *sensor.thresholds[previous] > *sensor.thresholds[i])
        {
            std::ostringstream reason;
            reason << "sensor " << sensor.id
                   << ": thresholds out of order: " << c_thresholdKinds[previous].name << " "
                   << *sensor.thresholds[previous] << " is above " << c_thresholdKinds[i].name
                   << " " << *sensor.thresholds[i];
            element.Refuse(reason.str());
        }
        previous = i;
    }
    sensor.value = element.Number("value");
    // With neither a value nor a nominal the reading stays absent, and SimSensor then starts as
    // not valid and reads as empty.
    if (!sensor.value)
    {
        sensor.value = sensor.nominal;
    }
    // Has to follow the last attribute read: the call gets no list of names, so the element can
    // only know them from the reads before it.
    element.RefuseUnknownAttributes();
    return sensor;
}

// Reads the board's own attributes first and then its children, in file order. Uniqueness within
// the board is checked here; uniqueness between boards is left to ParseRack.
BoardDescription ParseBoard(const Element& xml)
{
    StrictElement element(xml);
    BoardDescription board;
    ParseAddress(element, board);
    ParseShortName(element, board);
    board.reachable = element.Flag("reachable", true);
    board.type = OptionalEnum(element, "type", eUnknownBoard);
    board.devicePrefix = element.Text("prefix").value_or("");
    board.firmware = OptionalEnum(element, "firmware", eApplicationFirmware);
    board.status = OptionalEnum(element, "status", eStatusOk);
    board.power = OptionalEnum(element, "power", ePowerOn);
    board.redLed = OptionalEnum(element, "red_led", eRedLedOff);
    // Integers are read as long long; bounding them by the largest int keeps the casts below
    // exact.
    constexpr long long c_intMax = std::numeric_limits<int>::max();
    board.fpgaRevision = static_cast<int>(element.IntegerOr("fpga_revision", 0, c_intMax, 0));
    board.fwRevision = static_cast<int>(element.IntegerOr("fw_revision", 0, c_intMax, 0));
    board.ipmiVersion = static_cast<int>(element.IntegerOr("ipmi_version", 0, c_intMax, 2));
    // An absent version stays an empty optional, distinct from a version of 0; Fingerprint keeps
    // the two apart as well.
    if (auto v = element.Integer("fw_version", 0, c_intMax))
    {
        board.fwVersion = static_cast<int>(*v);
    }
    if (auto v = element.Integer("flash_id", 0, c_intMax))
    {
        board.flashId = static_cast<int>(*v);
    }
    board.clockOffsetSeconds = element.Number("clock_offset").value_or(0.0);
    board.clockDrift = element.Number("clock_drift").value_or(0.0);
    element.RefuseUnknownAttributes();

    // Each identifier or address with the line that first declared it, for the refusal of a
    // repeat. SimBoard depends on both being unique: it finds a sensor by binary search on its id,
    // and a repeated register would overwrite the earlier one in its map.
    std::map<SensorId, int> sensorLines;
    std::map<long long, int> registerLines;
    // Shared by the register and fan elements, so their addresses are checked against each other.
    // Callers keep both numbers within 0 to 0xFFFF, which the casts below need.
    const auto declareRegister = [&](const Element& child, long long address, long long value)
    {
        // For an address already present emplace changes nothing and gives the existing entry,
        // which still holds the first line.
        auto [it, fresh] = registerLines.emplace(address, child.Line());
        if (!fresh)
        {
            icfg::Refuse(child, "duplicate FPGA register " + std::to_string(address) +
                                    " (first at line " + std::to_string(it->second) + ")");
        }
        board.registers.push_back(
            {static_cast<std::uint16_t>(address), static_cast<std::uint16_t>(value)});
    };
    for (const auto& child : xml.GetChildren())
    {
        const std::string name = child->GetName();
        if (name == "sensor")
        {
            SensorDescription sensor = ParseSensor(*child);
            auto [it, fresh] = sensorLines.emplace(sensor.id, sensor.line);
            if (!fresh)
            {
                icfg::Refuse(*child, "duplicate sensor id " + std::to_string(sensor.id) +
                                         " on board \"" + board.shortName + "\" (first at line " +
                                         std::to_string(it->second) + ")");
            }
            board.sensors.push_back(std::move(sensor));
        }
        else if (name == "register")
        {
            StrictElement entry(*child);
            const long long address = entry.RequiredInteger("address", 0, 0xFFFF);
            const long long value = entry.IntegerOr("value", 0, 0xFFFF, 0);
            entry.RefuseUnknownAttributes();
            declareRegister(*child, address, value);
        }
        else if (name == "fan")
        {
            StrictElement entry(*child);
            // The limit leaves room for the speed register two above: 0xFFFD + 2 is 0xFFFF, the
            // last 16-bit address.
            const long long reference = entry.RequiredInteger("reference", 0, 0xFFFD);
            const long long count = entry.RequiredInteger("count", 0, 0xFFFF);
            entry.RefuseUnknownAttributes();
            // One fan declares two registers with the same count, so its speed starts equal to its
            // reference. Fans at references 10 and 12 clash, because register 12 is already the
            // speed of the first.
            declareRegister(*child, reference, count);
            declareRegister(*child, reference + 2, count);
            board.fanReferences.push_back(static_cast<std::uint16_t>(reference));
        }
        else
        {
            icfg::RefuseUnknownElement(*child, "board", {"sensor", "register", "fan"});
        }
    }
    return board;
}

} // namespace

// Stops at the first refusal by throwing, so a caller gets a fully checked rack or none at all.
RackDescription ParseRack(const icfg::Configuration& configuration)
{
    const auto root = configuration.Root();
    if (!root)
    {
        throw icfg::ConfigError(configuration.Path() + ":0: empty rack file");
    }
    if (root->GetName() != "rack")
    {
        icfg::Refuse(*root, "the root element is <" + root->GetName() + ">, not <rack>");
    }
    StrictElement rackElement(*root);
    RackDescription rack;
    rack.thermal = rackElement.Flag("thermal", false);
    // The fallbacks are the values RackDescription starts with, so these defaults are kept in one
    // place.
    rack.ambient = rackElement.Number("ambient").value_or(rack.ambient);
    rack.thermalTauSeconds = rackElement.Number("thermal_tau").value_or(rack.thermalTauSeconds);
    if (rack.thermalTauSeconds <= 0.0)
    {
        rackElement.Refuse("attribute \"thermal_tau\" must be above 0");
    }
    rackElement.RefuseUnknownAttributes();

    std::map<std::string, int> addressLines;
    std::map<std::string, int> nameLines;
    for (const auto& child : root->GetChildren())
    {
        if (child->GetName() != "board")
        {
            // Must throw, as ParseBoard would otherwise go on to read this element as a board.
            icfg::RefuseUnknownElement(*child, "rack", {"board"});
        }
        BoardDescription board = ParseBoard(*child);
        const std::string address = board.subSystem + ":" + board.id;
        if (auto [it, fresh] = addressLines.emplace(address, child->Line()); !fresh)
        {
            icfg::Refuse(*child, "duplicate board address \"" + address + "\" (first at line " +
                                     std::to_string(it->second) + ")");
        }
        if (auto [it, fresh] = nameLines.emplace(board.shortName, child->Line()); !fresh)
        {
            icfg::Refuse(*child, "duplicate short name \"" + board.shortName +
                                     "\" (first at line " + std::to_string(it->second) + ")");
        }
        // The board is moved from here, so the duplicate checks that use its names have to come
        // first.
        rack.boards.push_back(std::move(board));
    }
    return rack;
}

// Registers and sensors are sorted first, so their order in the file does not matter; fan
// references are written in the order given. A field added to the descriptions must be added here
// too, or boards that differ only in it would get equal texts.
std::string Fingerprint(const BoardDescription& board)
{
    std::ostringstream text;
    // 17 significant digits tell any two doubles apart; the default of 6 would write 0.1234567 and
    // 0.1234568 both as 0.123457.
    text.precision(17);
    // The comma is written even for an absent value, so positions stay fixed: a flash id of 3
    // without a firmware version gives ",3,", the reverse "3,,".
    const auto optional = [&text](const auto& value)
    {
        if (value)
        {
            text << *value;
        }
        text << ',';
    };
    text << board.subSystem << ':' << board.id << ',' << board.type << ',' << board.shortName << ','
         << board.reachable << ',' << board.devicePrefix << ',' << board.firmware << ','
         << board.status << ',' << board.power << ',' << board.redLed << ',' << board.fpgaRevision
         << ',' << board.fwRevision << ',' << board.ipmiVersion << ',';
    optional(board.fwVersion);
    optional(board.flashId);
    text << board.clockOffsetSeconds << ',' << board.clockDrift << ";registers";
    // Sorted as a copy, since the caller's board must stay unchanged.
    std::vector<RegisterDescription> registers = board.registers;
    std::sort(registers.begin(), registers.end(),
              [](const RegisterDescription& a, const RegisterDescription& b)
              { return a.address < b.address; });
    for (const RegisterDescription& reg : registers)
    {
        text << ',' << reg.address << '=' << reg.value;
    }
    text << ";fans";
    for (std::uint16_t reference : board.fanReferences)
    {
        text << ',' << reference;
    }
    // Pointers are sorted in place of the sensors, which avoids copying their texts; they are used
    // only while BOARD is alive.
    std::vector<const SensorDescription*> sensors;
    for (const SensorDescription& sensor : board.sensors)
    {
        sensors.push_back(&sensor);
    }
    std::sort(sensors.begin(), sensors.end(),
              [](const SensorDescription* a, const SensorDescription* b) { return a->id < b->id; });
    for (const SensorDescription* sensor : sensors)
    {
        text << ";sensor " << sensor->id << ',' << sensor->type << ',' << sensor->name << ','
             << sensor->units << ',';
        optional(sensor->nominal);
        for (const std::optional<double>& threshold : sensor->thresholds)
        {
            optional(threshold);
        }
        optional(sensor->value);
    }
    return text.str();
}

} // namespace bmc::sim::detail
