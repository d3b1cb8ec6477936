// Strict reading of one configuration element: required attributes, ranged numbers and the
// refusal of what it does not know, every refusal naming the file and line.
//
// For the files that must be right before the daemon may start (the rack file, the board
// management entries, the registry settings). Each accessor declares its attribute as known, so
// RefuseUnknownAttributes, called once every attribute was read, refuses the others.
// Refusals throw ConfigError "FILE:LINE: reason". Not thread-safe; a reader uses it on one thread.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/icfg/configuration.hpp"
#include "platform/icfg/element.hpp"

namespace icfg
{

// Throws ConfigError ELEMENT.Where() + ": " + REASON.
[[noreturn]] void Refuse(const Element& element, const std::string& reason);

// The name among KNOWN closest to NAME by edit distance, ignoring case; "" when none is close
// enough to be a likely typo.
std::string ClosestName(const std::string& name, const std::vector<std::string>& known);

// " (did you mean `X`?)" for the closest of KNOWN, with a note when only the case differs; ""
// when none is close.
std::string DidYouMean(const std::string& name, const std::vector<std::string>& known);

// "unknown element <NAME> in <PARENT>" with DidYouMean.
std::string UnknownElementText(const std::string& name, const std::string& parent,
                               const std::vector<std::string>& known);
// "unknown attribute \"NAME\" of <ELEMENT>" with the same suggestion.
std::string UnknownAttributeText(const std::string& name, const std::string& element,
                                 const std::vector<std::string>& known);

// Refuses CHILD, an element PARENT does not take, naming the closest of KNOWN.
[[noreturn]] void RefuseUnknownElement(const Element& child, const std::string& parent,
                                       const std::vector<std::string>& known);

class StrictElement
{
public:
    explicit StrictElement(const Element& element);

    const Element& Get() const { return m_element; }
    [[noreturn]] void Refuse(const std::string& reason) const;

    bool Has(const std::string& name);
    // The text as it stands (maybe empty); nothing when the attribute is absent.
    std::optional<std::string> Text(const std::string& name);
    // OTHERWISE when the attribute is absent or empty.
    std::string TextOr(const std::string& name, const std::string& otherwise);
    // Refused when absent or empty.
    std::string Required(const std::string& name);

    // Whole numbers: decimal, or hexadecimal after "0x"/"0X"; refused unless the whole text is
    // one from MIN to MAX. An empty text is refused like any other bad one.
    std::optional<long long> Integer(const std::string& name, long long min, long long max);
    long long IntegerOr(const std::string& name, long long min, long long max, long long otherwise);
    long long RequiredInteger(const std::string& name, long long min, long long max);
    // 0/1, true/false, yes/no or on/off; OTHERWISE when absent or empty.
    bool Flag(const std::string& name, bool otherwise);
    // A finite decimal number (an empty text refused); nothing when the attribute is absent.
    std::optional<double> Number(const std::string& name);

    // Refuses the first attribute no accessor asked for, naming the closest known one.
    void RefuseUnknownAttributes() const;

private:
    void Know(const std::string& name);

    const Element& m_element;
    std::vector<std::string> m_known;
};

} // namespace icfg
