// Configuration elements and attributes, and the value rules that turn their texts into values.
#include "platform/icfg/element.hpp"

#include <boost/lexical_cast.hpp>
#include <cmath>

#include "platform/icfg/document.hpp"
#include "platform/istd/exception.hpp"
#include "platform/istd/log.hpp"
#include "platform/istd/util.hpp"

namespace icfg
{

namespace
{
// Wraps nodes of the shared parsed document and converts their text to int, unsigned, double or
// bool. An Element pairs a node pointer with shared ownership of the Document, which keeps that
// pointer valid; each child it returns shares the same Document. The typed getters follow one
// contract: true with the value set, or false when the text is absent, empty or does not convert.
// A failed conversion is also traced, while absent or empty text is not. File and Line lead back
// to the source text for messages.
const char* const c_traceFile = "core/shared/icfg/element";
const std::string c_castFailure = "Cannot cast from config value: ";

pugi::xml_node Node(const void* node)
{
    // The document owns the node; pugixml's handle needs it without const.
    return pugi::xml_node(static_cast<pugi::xml_node_struct*>(const_cast<void*>(node)));
}

// Cuts blanks at both ends only: for " 42\n" first is 1 and the last non-blank is 2, so 2
// characters are kept. All-blank text must return early, as substr throws when it starts at npos.
std::string Trim(const std::string& text)
{
    const char* const blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
    {
        return {};
    }
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The whole text must convert, so "12abc" fails rather than giving 12. Failure is turned into
// istd::Exception because that is the type the getters catch.
template <typename T> T DecimalOrThrow(const std::string& text)
{
    T number{};
    if (!boost::conversion::try_lexical_convert(text, number))
    {
        throw istd::Exception("Bad cast from " + text + " to " + istd::CppName<T>(), true);
    }
    return number;
}
} // namespace

Attribute::Attribute(std::string name, std::string value, bool present)
    : m_name(std::move(name)), m_value(std::move(value)), m_present(present)
{
}

template <> bool Attribute::GetValue<unsigned int>(unsigned int& value) const
{
    // Unlike an element's text, the attribute's value is not trimmed here, so one holding only
    // blanks goes on to the conversion.
    if (!m_present || m_value.empty())
    {
        return false;
    }
    try
    {
        // The assignment happens after the conversion has returned, so a throw leaves the caller's
        // value as it was.
        value = istd::FromString<unsigned int>(m_value);
        return true;
    }
    catch (const istd::Exception& e)
    {
        istd::TraceWrite(2, "bool icfg::Attribute::GetValue(T&) const [with T = unsigned int]",
                         c_traceFile, __LINE__, c_castFailure + e.what());
        return false;
    }
}

Element::Element(std::shared_ptr<const Document> document, const void* node)
    : m_document(std::move(document)), m_node(node)
{
}

std::string Element::GetName() const
{
    return Node(m_node).name();
}

std::string Element::GetValue() const
{
    // child_value is the text of the first text or CDATA child only: <a>5<b/>6</a> gives "5".
    return Trim(Node(m_node).child_value());
}

std::vector<std::shared_ptr<Element>> Element::GetChildren() const
{
    std::vector<std::shared_ptr<Element>> children;
    for (const pugi::xml_node& child : Node(m_node).children())
    {
        if (child.type() == pugi::node_element)
        {
            children.push_back(std::make_shared<Element>(m_document, child.internal_object()));
        }
    }
    return children;
}

std::shared_ptr<Element> Element::FindChild(const std::string& name) const
{
    // When several children share the name, the first in document order wins; GetChildren reaches
    // the others.
    const pugi::xml_node child = Node(m_node).child(name.c_str());
    if (!child)
    {
        return nullptr;
    }
    return std::make_shared<Element>(m_document, child.internal_object());
}

bool Element::FindAttr(const std::string& name, Attribute& attribute) const
{
    const pugi::xml_attribute found = Node(m_node).attribute(name.c_str());
    if (!found)
    {
        return false;
    }
    // Written only on success. An attribute present with an empty value still counts as found, so
    // callers that need text must check for it.
    attribute = Attribute(name, found.value(), true);
    return true;
}

std::vector<std::string> Element::GetAttributeNames() const
{
    std::vector<std::string> names;
    for (const pugi::xml_attribute& attribute : Node(m_node).attributes())
    {
        names.emplace_back(attribute.name());
    }
    return names;
}

template <> bool Element::GetValue<int>(int& value) const
{
    const std::string text = GetValue();
    if (text.empty())
    {
        return false;
    }
    try
    {
        // The prefix is matched in lower case and needs at least one character after it. A bare
        // "0x", "0X10" or "-0x10" takes the decimal path and is refused there.
        if (text.size() > 2 && text.compare(0, 2, "0x") == 0)
        {
            // The 32-bit pattern as it stands, so 0xFFFFFFFF is -1.
            value = static_cast<int>(istd::HexTo<unsigned int>(text));
        }
        else
        {
            // Decimal text must fit a signed int: 2147483648 is refused. A leading zero does not
            // mean octal, so "010" is 10.
            value = DecimalOrThrow<int>(text);
        }
        return true;
    }
    catch (const istd::Exception& e)
    {
        istd::TraceWrite(2, "bool icfg::Element::GetValue(T&) const [with T = int]", c_traceFile,
                         __LINE__, c_castFailure + e.what());
        return false;
    }
}

template <> bool Element::GetValue<double>(double& value) const
{
    const std::string text = GetValue();
    if (text.empty())
    {
        return false;
    }
    try
    {
        // Held in a local until the finite check has passed, so a refused "nan" never reaches the
        // caller's value.
        const double number = DecimalOrThrow<double>(text);
        // "nan" and "inf" convert, but no setting is meant to be one of them.
        if (!std::isfinite(number))
        {
            // Caught by the handler just below, so it is traced and reported as false like any
            // other bad number.
            throw istd::Exception("Bad cast from " + text + " to double", true);
        }
        value = number;
        return true;
    }
    catch (const istd::Exception& e)
    {
        istd::TraceWrite(2, "bool icfg::Element::GetValue(T&) const [with T = double]", c_traceFile,
                         __LINE__, c_castFailure + e.what());
        return false;
    }
}

template <> bool Element::GetValue<int>(const std::string& childName, int& value) const
{
    const std::shared_ptr<Element> child = FindChild(childName);
    // A missing child gives false without a trace, and the short circuit keeps the null pointer
    // from being used. A caller cannot tell a missing child from a bad value by the result.
    return child && child->GetValue<int>(value);
}

template <> bool Element::GetValue<double>(const std::string& childName, double& value) const
{
    const std::shared_ptr<Element> child = FindChild(childName);
    return child && child->GetValue<double>(value);
}

template <> bool Element::GetAttrValue<bool>(const std::string& name, bool& value) const
{
    Attribute attribute;
    // An attribute that is absent or written as "" leaves the caller's default in place.
    if (!FindAttr(name, attribute) || attribute.GetValue().empty())
    {
        return false;
    }
    try
    {
        value = istd::ToBool(attribute.GetValue());
        return true;
    }
    catch (const istd::Exception& e)
    {
        // The trace quotes the rejected text as well as the reason, and the caller's value stays
        // unchanged.
        istd::TraceWrite(2,
                         "bool icfg::Element::GetAttrValue(const std::string&, T&) const "
                         "[with T = bool]",
                         c_traceFile, __LINE__,
                         c_castFailure + "Wrong bool value " + attribute.GetValue() +
                             " .Error: " + e.what());
        return false;
    }
}

// Gives the same FILE:LINE prefix that ConfigError messages carry, so problems found after parsing
// can point at the element.
std::string Element::Where() const
{
    return File() + ":" + std::to_string(Line());
}

const std::string& Element::File() const
{
    static const std::string c_unknown;
    return m_document ? m_document->Name() : c_unknown;
}

int Element::Line() const
{
    // pugixml reports a negative offset when it does not know the position, and LineOf turns that
    // into 0, the same result as without a document.
    return m_document ? m_document->LineOf(Node(m_node).offset_debug()) : 0;
}

} // namespace icfg
