// The XML configuration file and the reader that hands each consumer its elements.
#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/icfg/element.hpp"

namespace icfg
{

// A configuration that cannot be used: what() is "FILE:LINE: reason" (line 0 when unknown).
class ConfigError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Something the configuration reader can fill.
class ISerializable
{
public:
    virtual ~ISerializable() = default;
    // ELEMENTS are the root's children named GetClassName(), in document order (maybe none).
    // True when the settings were applied.
    virtual bool Deserialize(const std::vector<std::shared_ptr<Element>>& elements) = 0;
    // Settings are never written back by this framework; returns false.
    virtual bool Serialize(std::vector<std::shared_ptr<Element>>& elements) const;
    virtual std::string GetClassName() const;
};

// FILE as given when absolute, empty or DIRECTORY is empty; otherwise DIRECTORY/FILE. Paths in a
// configuration are relative to the file that names them.
std::string ResolvePath(const std::string& file, const std::string& directory);

class Configuration
{
public:
    Configuration(); // empty: Read hands every consumer no element

    // The most a configuration file may hold; a rack description may hold more.
    static constexpr std::size_t c_maxBytes = 4 * 1024 * 1024;

    // Throws ConfigError when the file is missing, not a regular file, larger than MAXBYTES or
    // not well-formed; WHAT names it ("configuration file", "rack file"). Never blocks on a FIFO.
    static Configuration Load(const std::string& path,
                              const std::string& what = "configuration file",
                              std::size_t maxBytes = c_maxBytes);
    static Configuration FromText(const std::string& text, const std::string& name);

    // Calls OBJECT.Deserialize with the root's children named OBJECT.GetClassName(); returns its
    // result.
    bool Read(ISerializable& object) const;

    std::vector<std::shared_ptr<Element>> FindElements(const std::string& name) const;
    std::shared_ptr<Element> Root() const; // null for an empty configuration
    const std::string& Path() const;       // "" for an empty configuration
    std::string Directory() const;         // the file's directory, for relative paths in it
    // "crc32:xxxxxxxx" of the file's bytes (as zlib's crc32 gives it); "" for an empty one.
    std::string Checksum() const;

private:
    std::shared_ptr<const Document> m_document;
};

} // namespace icfg
