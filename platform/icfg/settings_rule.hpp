// The names a configuration may hold and the kinds of their values, and the check of a file
// against them: unknown names with the closest known one, values that do not convert, duplicates
// and elements in the wrong parent, each with the file and line.
//
// Each consumer declares the rule of its own element; the check runs at start, on a reload and
// for --check-config. An error (the root element's name, a problem inside a strict element, a
// second strict element) refuses the start; everything else is a warning, handled by the
// consumer's own rules (an unknown name is ignored, a value that does not convert keeps its
// default, a second element of a worker leaves it on its defaults). Each problem says what the
// daemon does about it. Rules are plain data; the check reads the configuration only.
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

// What a consumer does with a value that does not convert, unless a rule says otherwise.
inline const char* const c_defaultStays = "the default stays";

struct AttributeRule
{
    AttributeRule(std::string attributeName, ValueKind_e valueKind = ValueKind_e::eText,
                  std::string otherwise = c_defaultStays)
        : name(std::move(attributeName)), kind(valueKind), fallback(std::move(otherwise))
    {
    }

    std::string name;
    ValueKind_e kind = ValueKind_e::eText;
    std::string fallback; // what the consumer does with a value that does not convert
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
    bool strict = false;     // a problem in it or below, or a second one, refuses the start
    bool ownReader = false;  // attributes and children are checked by the consumer's own reader
};

struct ConfigProblem
{
    std::string where;    // "FILE:LINE"
    std::string text;     // what is wrong and, for a warning, what the daemon does about it
    bool refused = false; // an error: the daemon does not start; else a warning

    // "FILE:LINE: TEXT", as the log gives it beside its level.
    std::string Message() const;
    // "FILE:LINE: error: TEXT" or "FILE:LINE: warning: TEXT" (without a place: from the kind).
    std::string Report() const;
};

// Checks that the root element is named ROOTNAME and its children follow ROOTCHILDREN: an
// unknown child is ignored, a second one of a name is refused for a strict rule and leaves the
// consumer on its defaults otherwise, what lies inside follows each rule. Problems in document
// order.
std::vector<ConfigProblem> CheckConfiguration(const Configuration& configuration,
                                              const std::string& rootName,
                                              const std::vector<ElementRule>& rootChildren);

} // namespace icfg
