// Read-only view of one element of an XML configuration file, with the value rules by which
// configuration texts become numbers and booleans.
//
// Value rules (the only place they live):
// - GetValue<int>(name, v): the child NAME's text by the integer rule; no child, no value.
// - GetValue<int>(v): empty text gives no value (no trace); "0x" + more is hexadecimal (HexTo),
//   its 32-bit pattern stored as signed; otherwise the whole text as decimal. A failure traces
//   "Cannot cast from config value: " + reason at level 2 and gives no value.
// - GetValue<double>(v): as the integer rule without the hexadecimal branch.
// - GetAttrValue<bool>(name, v): absent or empty gives no value; otherwise istd::ToBool, a
//   failure traced as "Cannot cast from config value: Wrong bool value <text> .Error: <reason>".
// - Attribute::GetValue<unsigned int>(v): absent or empty gives no value; otherwise
//   istd::FromString<unsigned int>, a failure traced as "Cannot cast from config value: " + reason.
// "No value" means: the call returns false and leaves V unchanged.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace icfg
{

class Document;

class Attribute
{
public:
    Attribute() = default;
    Attribute(std::string name, std::string value, bool present);

    const std::string& GetName() const { return m_name; }
    const std::string& GetValue() const { return m_value; }
    bool IsPresent() const { return m_present; }

    template <typename T> bool GetValue(T& value) const;

private:
    std::string m_name;
    std::string m_value;
    bool m_present = false;
};

class Element
{
public:
    Element(std::shared_ptr<const Document> document, const void* node);

    std::string GetName() const;
    std::string GetValue() const; // the element's own text, blanks around it removed
    std::vector<std::shared_ptr<Element>> GetChildren() const; // elements only, document order
    std::shared_ptr<Element> FindChild(const std::string& name) const; // the first; null if none
    // True and ATTRIBUTE filled when the attribute exists.
    bool FindAttr(const std::string& name, Attribute& attribute) const;
    std::vector<std::string> GetAttributeNames() const; // document order

    template <typename T> bool GetValue(const std::string& childName, T& value) const;
    template <typename T> bool GetValue(T& value) const;
    template <typename T> bool GetAttrValue(const std::string& name, T& value) const;

    // Where the element stands, for messages: "FILE:LINE".
    std::string Where() const;
    const std::string& File() const;
    int Line() const;

private:
    std::shared_ptr<const Document> m_document;
    const void* m_node; // a pugi::xml_node_struct owned by the document
};

template <> bool Attribute::GetValue<unsigned int>(unsigned int& value) const;
template <> bool Element::GetValue<int>(const std::string& childName, int& value) const;
template <> bool Element::GetValue<double>(const std::string& childName, double& value) const;
template <> bool Element::GetValue<int>(int& value) const;
template <> bool Element::GetValue<double>(double& value) const;
template <> bool Element::GetAttrValue<bool>(const std::string& name, bool& value) const;

} // namespace icfg
