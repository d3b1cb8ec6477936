// How talvor-reg prints the registry's nodes, whatever transport brought them: nodes are the JSON
// objects of the network API ({"name", "type", "value" or "error", "children"}).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace tools
{

// A leaf's value as a user reads it: text as it is, a number in six significant digits, no
// reading (null) as "-", a failed read as "<error: TEXT>".
std::string ValueText(const nlohmann::json& node);

// The lines of `ls` for NODE fetched with its children two levels deep: a leaf lists itself,
// a node with children lists them (also one with a value of its own: the fans' six fans, whose
// mean `get fans` gives). Columns, aligned: the child's name ("ID_3/" for one with children),
// what it stands for ("CPU temp" for a sensor) with its value and units, and for a sensor its
// state against its thresholds ("normal", "above HNC", "below LC", "no reading"). The name is
// the first word of each line (the shell completion reads it).
std::vector<std::string> ListLines(const nlohmann::json& node);

} // namespace tools
