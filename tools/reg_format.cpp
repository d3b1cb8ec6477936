// talvor-reg's text forms of nodes.
#include "tools/reg_format.hpp"

#include <algorithm>
#include <cstddef>
#include <sstream>

#include "platform/bmc/bmc.hpp"

namespace tools
{
namespace
{

using json = nlohmann::json;

bool IsLeaf(const json& node)
{
    return node.contains("type") && !node["type"].is_null();
}

// Only children that came as objects count. At depth 0 they are plain names, and such a node, like
// one with an empty list, is treated as having none.
bool HasChildren(const json& node)
{
    if (!node.contains("children") || !node["children"].is_array())
    {
        return false;
    }
    const json& children = node["children"];
    return std::any_of(children.begin(), children.end(),
                       [](const json& child) { return child.is_object(); });
}

// The result points into NODE and is valid only as long as NODE is. A child container of the same
// name is passed over.
const json* FindLeaf(const json& node, const char* name)
{
    if (!node.contains("children") || !node["children"].is_array())
    {
        return nullptr;
    }
    for (const json& child : node["children"])
    {
        if (child.is_object() && child.value("name", "") == name && IsLeaf(child))
        {
            return &child;
        }
    }
    return nullptr;
}

// Null for a missing leaf and also for one without a number, such as a failed read or a null
// value, so callers have one case to handle.
const json* NumberOf(const json& node, const char* name)
{
    const json* leaf = FindLeaf(node, name);
    return leaf != nullptr && leaf->contains("value") && (*leaf)["value"].is_number()
               ? &(*leaf)["value"]
               : nullptr;
}

// A sensor's band as the daemon computes it: strict comparisons, the most severe limit first,
// a limit that is not set never passed.
std::string SensorState(const json& sensor)
{
    const json* value = NumberOf(sensor, "value");
    if (value == nullptr)
    {
        return "no reading";
    }
    const double reading = value->get<double>();
    for (const int band : bmc::c_bandsMostSevereFirst)
    {
        // The result is dereferenced unchecked: each band in the list must have a threshold. Its
        // name is also the name of the sensor's leaf that holds the limit.
        const bmc::ThresholdKind& kind = *bmc::ThresholdOfBand(band);
        const json* bound = NumberOf(sensor, kind.name);
        // The first limit passed decides, which is why the order of the bands matters. A reading
        // equal to a limit has not passed it.
        if (bound != nullptr &&
            (kind.IsUpper() ? reading > bound->get<double>() : reading < bound->get<double>()))
        {
            return (kind.IsUpper() ? "above " : "below ") + std::string(kind.label);
        }
    }
    return "normal";
}

struct Row
{
    std::string name;  // "ID_3/" for a container
    std::string value; // "CPU temp = 41.5 C", "= 41.5" for a plain leaf, "" for a container
    std::string state; // a sensor's, "" for anything else
};

// Picks the form by what the node holds. A sensor with the leaves name "CPU temp", value 41.5 and
// units "C" gives "CPU temp = 41.5 C"; a container with a value leaf but no name gives "value =
// 41.5"; one with a value of its own gives "= 41.5".
Row RowOf(const json& node)
{
    const std::string name = node.value("name", "");
    if (IsLeaf(node) && !HasChildren(node))
    {
        return {name, "= " + ValueText(node), ""};
    }
    Row row{name + "/", "", ""};
    const json* label = FindLeaf(node, "name");
    // The node's own value goes before a child leaf called "value".
    const json* value = IsLeaf(node) ? &node : FindLeaf(node, "value");
    if (label != nullptr)
    {
        row.value = ValueText(*label) + (value != nullptr ? " " : "");
    }
    else if (value != nullptr && !IsLeaf(node))
    {
        row.value = "value ";
    }
    if (value != nullptr)
    {
        row.value += "= " + ValueText(*value);
        const json* units = FindLeaf(node, "units");
        const std::string unitText = units != nullptr ? ValueText(*units) : "";
        // ValueText gives "-" for null units, so that is dropped like an empty text.
        row.value += unitText.empty() || unitText == "-" ? "" : " " + unitText;
    }
    // Only a node with both a name and a value leaf counts as a sensor. A row with a state
    // therefore always has a value text too, which Aligned relies on to place the state column.
    if (label != nullptr && FindLeaf(node, "value") != nullptr)
    {
        row.state = SensorState(node);
    }
    return row;
}

// "name = value" for a leaf, "name/  value" for a container, the states in a column of their own.
std::vector<std::string> Aligned(const std::vector<Row>& rows)
{
    // First pass: the widest name and value, in bytes. With "ID_3/" and "ID_12/" the name width is
    // 6, so "ID_3/" gets one blank of padding before the two that separate the columns.
    std::size_t nameWidth = 0;
    std::size_t valueWidth = 0;
    for (const Row& row : rows)
    {
        nameWidth = std::max(nameWidth, row.name.size());
        valueWidth = std::max(valueWidth, row.value.size());
    }
    std::vector<std::string> lines;
    for (const Row& row : rows)
    {
        std::string line = row.name;
        if (!row.value.empty())
        {
            line.append(nameWidth - row.name.size(), ' ');
            line += row.name.back() == '/' ? "  " : " ";
            line += row.value;
        }
        if (!row.state.empty())
        {
            line.append(valueWidth - row.value.size(), ' ');
            line += "  " + row.state;
        }
        lines.push_back(line);
    }
    return lines;
}

} // namespace

std::string ValueText(const json& node)
{
    // Tested first, so a node with an error shows it whatever value it also carries.
    if (node.contains("error"))
    {
        return "<error: " + node["error"].get<std::string>() + ">";
    }
    // A missing value is handled as null and prints as "-".
    const json& value = node.contains("value") ? node["value"] : json();
    if (value.is_string())
    {
        return value.get<std::string>();
    }
    if (value.is_null())
    {
        return "-";
    }
    if (value.is_number_float())
    {
        std::ostringstream text;
        text << value.get<double>(); // the stream's default form: six significant digits
        return text.str();
    }
    // Integers keep all their digits: 1234567 prints as it is, while the float 1234567.0 above
    // gives 1.23457e+06.
    return value.dump();
}

std::vector<std::string> ListLines(const json& node)
{
    std::vector<Row> rows;
    // Without child nodes the node is its own single row; that is how a leaf lists itself, and an
    // empty container still gives one line.
    if (!HasChildren(node))
    {
        rows.push_back(RowOf(node));
    }
    else
    {
        for (const json& child : node["children"])
        {
            if (child.is_object())
            {
                rows.push_back(RowOf(child));
            }
        }
    }
    return Aligned(rows);
}

} // namespace tools
