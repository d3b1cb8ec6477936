// Reading the XML configuration file and handing each consumer its elements.
#include "platform/icfg/configuration.hpp"

#include <algorithm>
#include <boost/crc.hpp>
#include <cstdio>
#include <filesystem>

#include "platform/icfg/document.hpp"
#include "platform/istd/file_read.hpp"

namespace icfg
{

// Takes the checksum and the line table from the raw text before parsing, because a parse error
// comes as a byte offset and needs the table to become a line. "ab\ncd" gives the line starts 0
// and 3. Throws ConfigError, so a constructed Document has a root element.
Document::Document(const std::string& text, std::string name) : m_name(std::move(name))
{
    boost::crc_32_type crc;
    crc.process_bytes(text.data(), text.size());
    m_crc32 = crc.checksum();
    m_lineStarts.push_back(0);
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        if (text[i] == '\n')
        {
            m_lineStarts.push_back(i + 1);
        }
    }
    // pugixml parses its own copy of the buffer, so TEXT need not outlive the constructor.
    const pugi::xml_parse_result result =
        m_xml.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
    if (!result)
    {
        throw ConfigError(m_name + ":" + std::to_string(LineOf(result.offset)) + ": " +
                          result.description());
    }
    if (!m_xml.document_element())
    {
        throw ConfigError(m_name + ":1: no root element");
    }
}

int Document::LineOf(std::ptrdiff_t offset) const
{
    // A negative offset means the position is unknown; 0 is the line ConfigError uses for that.
    if (offset < 0)
    {
        return 0;
    }
    const auto after = std::upper_bound(m_lineStarts.begin(), m_lineStarts.end(),
                                        static_cast<std::size_t>(offset));
    return static_cast<int>(after - m_lineStarts.begin());
}

bool ISerializable::Serialize(std::vector<std::shared_ptr<Element>>& /*elements*/) const
{
    return false;
}

std::string ISerializable::GetClassName() const
{
    return {};
}

std::string ResolvePath(const std::string& file, const std::string& directory)
{
    // Only joins text: "fans.xml" in "/etc/talvor" becomes "/etc/talvor/fans.xml", with no check
    // that it exists and no tidying of "..".
    if (file.empty() || file.front() == '/' || directory.empty())
    {
        return file;
    }
    return directory + "/" + file;
}

Configuration::Configuration() = default;

Configuration Configuration::Load(const std::string& path, const std::string& what,
                                  std::size_t maxBytes)
{
    std::string text;
    try
    {
        text = istd::ReadRegularFile(path, what, maxBytes);
    }
    catch (const std::exception& e)
    {
        throw ConfigError(path + ":0: " + e.what());
    }
    return FromText(text, path);
}

Configuration Configuration::FromText(const std::string& text, const std::string& name)
{
    Configuration configuration;
    // Shared and const: copies of a Configuration refer to this one document, and a reload
    // replaces the handle, not the content.
    configuration.m_document = std::make_shared<const Document>(text, name);
    return configuration;
}

bool Configuration::Read(ISerializable& object) const
{
    // Deserialize is called even when nothing matched, so an absent element is for the object to
    // judge.
    return object.Deserialize(FindElements(object.GetClassName()));
}

std::vector<std::shared_ptr<Element>> Configuration::FindElements(const std::string& name) const
{
    std::vector<std::shared_ptr<Element>> found;
    if (!m_document)
    {
        return found;
    }
    for (const pugi::xml_node& child : m_document->Xml().document_element().children())
    {
        // Direct children of the root only. The type is tested as well because text nodes are
        // children too, and pugixml gives them an empty name.
        if (child.type() == pugi::node_element && name == child.name())
        {
            // The node pointer is owned by the document's tree, so the document's handle is passed
            // along with it.
            found.push_back(std::make_shared<Element>(m_document, child.internal_object()));
        }
    }
    return found;
}

std::shared_ptr<Element> Configuration::Root() const
{
    if (!m_document)
    {
        return nullptr;
    }
    return std::make_shared<Element>(m_document,
                                     m_document->Xml().document_element().internal_object());
}

const std::string& Configuration::Path() const
{
    // Static because a reference is returned, which must outlive the call.
    static const std::string c_none;
    return m_document ? m_document->Name() : c_none;
}

std::string Configuration::Checksum() const
{
    if (!m_document)
    {
        return {};
    }
    char text[16];
    // Padded to eight digits, so 0x1a2b reads "crc32:00001a2b"; with the final null it takes 9 of
    // the 16 bytes.
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(m_document->Crc32()));
    return std::string("crc32:") + text;
}

std::string Configuration::Directory() const
{
    if (!m_document)
    {
        return {};
    }
    const std::string parent = std::filesystem::path(m_document->Name()).parent_path().string();
    // A bare "talvor.xml" has no parent path; "." keeps the result distinct from the empty string
    // of an empty configuration.
    return parent.empty() ? "." : parent;
}

} // namespace icfg
