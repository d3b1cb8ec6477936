// The parsed configuration file shared by its elements (internal to icfg).
//
// Immutable after construction, so any thread may read it; elements keep it alive.
#pragma once

#include <cstddef>
#include <pugixml.hpp>
#include <string>
#include <vector>

namespace icfg
{

class Document
{
public:
    // Parses TEXT; throws ConfigError "NAME:LINE: reason" when it is not well-formed or has no
    // root element.
    Document(const std::string& text, std::string name);

    const pugi::xml_document& Xml() const { return m_xml; }
    const std::string& Name() const { return m_name; }
    // The 1-based line of byte OFFSET of the text; 0 for a negative offset.
    int LineOf(std::ptrdiff_t offset) const;

private:
    pugi::xml_document m_xml;
    std::string m_name;
    std::vector<std::size_t> m_lineStarts; // byte offset of each line's first character
};

} // namespace icfg
