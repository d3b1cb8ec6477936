// The names a configuration may hold and the kinds of their values, and the check of a file
// against them: unknown names with the closest known one, values that do not convert, duplicates
// and elements in the wrong parent, each with the file and line.
//
// Each consumer declares the rule of its own element; the check runs once at start (and for
// --check-config). A problem inside a strict element refuses the start; elsewhere it is a
// warning and the consumer's value rules apply (an unknown name is ignored, a value that does not
// convert keeps its default). Rules are plain data; the check reads the configuration only.
#pragma once

#include <string>
#include <vector>

#include "platform/icfg/configuration.hpp"

namespace icfg
{

// How a text becomes a value, by the value rules of element.hpp.
enum class ValueKind_e
{
    eText,     // any text
    eInteger,  // Element::GetValue<int>
    eDouble,   // Element::GetValue<double>
    eBool,     // Element::GetAttrValue<bool>
    eUnsigned, // Attribute::GetValue<unsigned int>
};

struct AttributeRule
{
    AttributeRule(std::string attributeName, ValueKind_e valueKind = ValueKind_e::eText)
        : name(std::move(attributeName)), kind(valueKind)
    {
    }

    std::string name;
    ValueKind_e kind = ValueKind_e::eText;
};

struct ElementRule
{
    ElementRule(std::string elementName, ValueKind_e textKind = ValueKind_e::eText,
                std::vector<AttributeRule> attributeRules = {},
                std::vector<ElementRule> childRules = {})
        : name(std::move(elementName)), text(textKind), attributes(std::move(attributeRules)),
          children(std::move(childRules))
    {
    }

    std::string name;
    ValueKind_e text = ValueKind_e::eText; // the element's own text
    std::vector<AttributeRule> attributes;
    std::vector<ElementRule> children;
    bool repeatable = false; // may stand more than once in its parent
    bool strict = false;     // a problem in it or below refuses the start
    bool ownReader = false;  // attributes and children are checked by the consumer's own reader
};

struct ConfigProblem
{
    std::string where; // "FILE:LINE"
    std::string text;
    bool refused = false; // else a warning

    std::string Message() const { return where + ": " + text; }
};

// Checks the root's children against ROOTCHILDREN: every root child is strict (an unknown one
// or a second one of a name is refused), what lies inside follows each rule. Problems in
// document order.
std::vector<ConfigProblem> CheckConfiguration(const Configuration& configuration,
                                              const std::vector<ElementRule>& rootChildren);

} // namespace icfg
