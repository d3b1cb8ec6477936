// The parsed configuration file shared by its elements (internal to icfg).
//
// Immutable after construction, so any thread may read it; elements keep it alive.
#pragma once

#include <cstddef>
#include <cstdint>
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
    std::uint32_t Crc32() const { return m_crc32; } // of the text as given
    // The 1-based line of byte OFFSET of the text; 0 for a negative offset.
    int LineOf(std::ptrdiff_t offset) const;

private:
    pugi::xml_document m_xml;
    std::string m_name;
    std::uint32_t m_crc32 = 0;
    std::vector<std::size_t> m_lineStarts; // byte offset of each line's first character
};

} // namespace icfg
