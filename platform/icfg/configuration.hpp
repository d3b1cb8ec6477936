// The XML configuration file and the reader that hands each consumer its elements.
#pragma once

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

    // Throws ConfigError when the file is missing or not well-formed.
    static Configuration Load(const std::string& path);
    static Configuration FromText(const std::string& text, const std::string& name);

    // Calls OBJECT.Deserialize with the root's children named OBJECT.GetClassName(); returns its
    // result.
    bool Read(ISerializable& object) const;

    std::vector<std::shared_ptr<Element>> FindElements(const std::string& name) const;
    std::shared_ptr<Element> Root() const; // null for an empty configuration
    const std::string& Path() const;       // "" for an empty configuration
    std::string Directory() const;         // the file's directory, for relative paths in it

private:
    std::shared_ptr<const Document> m_document;
};

} // namespace icfg
