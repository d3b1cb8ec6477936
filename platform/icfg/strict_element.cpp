// Strict reading of configuration elements, and the names suggested for unknown ones.
#include "platform/icfg/strict_element.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <sstream>

#include "platform/istd/exception.hpp"
#include "platform/istd/util.hpp"

namespace icfg
{
namespace
{

// Reads attributes so that a bad value ends in a ConfigError naming the element's place, and
// builds the suggestions for misspelt names. The StrictElement accessors go through Text, which
// records the requested name before looking it up. RefuseUnknownAttributes compares the element's
// attributes with that record, so it has to run after the last accessor. Suggestions come from
// ClosestName, which compares lower-case forms by edit distance, and DidYouMean turns the result
// into message text.
std::string Lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char can hold for bytes above 127.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Insertions, deletions, substitutions and swaps of two neighbours each count one.
std::size_t EditDistance(const std::string& a, const std::string& b)
{
    // d[i][j] is the distance between the first i characters of a and the first j of b. The extra
    // row and column stand for the empty prefix, which costs one insertion or deletion per
    // character.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i)
    {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= b.size(); ++j)
    {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= a.size(); ++i)
    {
        for (std::size_t j = 1; j <= b.size(); ++j)
        {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two neighbours changed places. For "prot" and "port" at i = 3, j = 3 the cost is
            // d[1][1] + 1 = 1 instead of two substitutions. The tests i > 1 and j > 1 keep the
            // indexes from wrapping below zero.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
            {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// A typo changes about one letter in four; more than that is another word.
std::size_t LikelyTypoDistance(const std::string& name)
{
    // Integer division, held between 1 and 3: a name of 3 letters allows 1 change, 8 letters allow
    // 2, and 12 or more allow 3.
    return std::max<std::size_t>(1, std::min<std::size_t>(3, name.size() / 4));
}

} // namespace

std::string DidYouMean(const std::string& name, const std::vector<std::string>& known)
{
    const std::string closest = ClosestName(name, known);
    if (closest.empty())
    {
        return {};
    }
    // Equal lower-case forms mean distance 0, as with "Port" for "port", where the bare suggestion
    // could be overlooked.
    const bool caseOnly = Lower(closest) == Lower(name);
    return " (did you mean `" + closest + "`?" + (caseOnly ? " names are case-sensitive)" : ")");
}

void Refuse(const Element& element, const std::string& reason)
{
    throw ConfigError(element.Where() + ": " + reason);
}

std::string ClosestName(const std::string& name, const std::vector<std::string>& known)
{
    const std::string lower = Lower(name);
    std::string best;
    // Starts one above the limit so that the strict comparison below accepts the limit itself. For
    // a name of 8 letters it starts at 3, and a distance of 2 still counts. On a tie the earlier
    // candidate stays.
    std::size_t bestDistance = LikelyTypoDistance(name) + 1;
    for (const std::string& candidate : known)
    {
        const std::size_t distance = EditDistance(lower, Lower(candidate));
        if (distance < bestDistance)
        {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

std::string UnknownElementText(const std::string& name, const std::string& parent,
                               const std::vector<std::string>& known)
{
    return "unknown element <" + name + "> in <" + parent + ">" + DidYouMean(name, known);
}

std::string UnknownAttributeText(const std::string& name, const std::string& element,
                                 const std::vector<std::string>& known)
{
    return "unknown attribute \"" + name + "\" of <" + element + ">" + DidYouMean(name, known);
}

void RefuseUnknownElement(const Element& child, const std::string& parent,
                          const std::vector<std::string>& known)
{
    Refuse(child, UnknownElementText(child.GetName(), parent, known));
}

// Only a reference is kept, so the element must outlive this reader.
StrictElement::StrictElement(const Element& element) : m_element(element) {}

void StrictElement::Refuse(const std::string& reason) const
{
    // The qualifier is needed because the member function hides the free function of the same
    // name.
    icfg::Refuse(m_element, reason);
}

void StrictElement::Know(const std::string& name)
{
    // An attribute may be asked for twice, as RequiredInteger does, but is listed once.
    if (std::find(m_known.begin(), m_known.end(), name) == m_known.end())
    {
        m_known.push_back(name);
    }
}

// True for an attribute that is present but empty; asking also makes the name known.
bool StrictElement::Has(const std::string& name)
{
    return Text(name).has_value();
}

std::optional<std::string> StrictElement::Text(const std::string& name)
{
    // Recorded before the lookup, so an absent optional attribute can still be suggested for a
    // misspelt one.
    Know(name);
    Attribute attribute;
    if (!m_element.FindAttr(name, attribute))
    {
        return std::nullopt;
    }
    return attribute.GetValue();
}

std::string StrictElement::TextOr(const std::string& name, const std::string& otherwise)
{
    const auto text = Text(name);
    return text && !text->empty() ? *text : otherwise;
}

std::string StrictElement::Required(const std::string& name)
{
    const auto text = Text(name);
    // Refuse does not return, so the text below is present and not empty.
    if (!text || text->empty())
    {
        Refuse("<" + m_element.GetName() + "> needs the attribute \"" + name + "\"");
    }
    return *text;
}

std::optional<long long> StrictElement::Integer(const std::string& name, long long min,
                                                long long max)
{
    const auto text = Text(name);
    if (!text)
    {
        return std::nullopt;
    }
    // "0x" alone is too short to count as hexadecimal. It is then read as decimal, stops at the x
    // and is refused.
    const bool hex =
        text->size() > 2 && (*text)[0] == '0' && ((*text)[1] == 'x' || (*text)[1] == 'X');
    const char* first = text->data() + (hex ? 2 : 0);
    const char* last = text->data() + text->size();
    long long value = 0;
    const auto [end, error] = std::from_chars(first, last, value, hex ? 16 : 10);
    // The whole text must be used up: "12a" yields 12 but leaves "a". The error test matters on
    // overflow, where value stays 0 and might lie within the range.
    if (text->empty() || error != std::errc() || end != last || value < min || value > max)
    {
        std::ostringstream reason;
        reason << "attribute \"" << name << "\": \"" << *text << "\" is not a whole number from "
               << min << " to " << max;
        Refuse(reason.str());
    }
    return value;
}

long long StrictElement::IntegerOr(const std::string& name, long long min, long long max,
                                   long long otherwise)
{
    // The fallback covers an absent attribute only and is not checked against the range.
    return Integer(name, min, max).value_or(otherwise);
}

long long StrictElement::RequiredInteger(const std::string& name, long long min, long long max)
{
    // Gives an absent or empty attribute its own message first, and ensures that Integer returns a
    // value to dereference.
    Required(name);
    return *Integer(name, min, max);
}

bool StrictElement::Flag(const std::string& name, bool otherwise)
{
    const std::string text = TextOr(name, "");
    if (text.empty())
    {
        return otherwise;
    }
    // ToBool's exception does not know the element, so it is replaced by a refusal with the file
    // and line.
    try
    {
        return istd::ToBool(text);
    }
    catch (const istd::Exception&)
    {
        Refuse("attribute \"" + name + "\": \"" + text + "\" is not a flag (0, 1, true or false)");
    }
}

std::optional<double> StrictElement::Number(const std::string& name)
{
    const auto text = Text(name);
    if (!text)
    {
        return std::nullopt;
    }
    double value = 0.0;
    const char* last = text->data() + text->size();
    const auto [end, error] = std::from_chars(text->data(), last, value);
    // std::from_chars also accepts "inf" and "nan", which the finite test turns away.
    if (text->empty() || error != std::errc() || end != last || !std::isfinite(value))
    {
        Refuse("attribute \"" + name + "\": \"" + *text + "\" is not a number");
    }
    return value;
}

void StrictElement::RefuseUnknownAttributes() const
{
    for (const std::string& name : m_element.GetAttributeNames())
    {
        // Anything not requested by now counts as unknown, and the first such name ends the check.
        if (std::find(m_known.begin(), m_known.end(), name) == m_known.end())
        {
            Refuse(UnknownAttributeText(name, m_element.GetName(), m_known));
        }
    }
}

} // namespace icfg
