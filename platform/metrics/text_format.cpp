// The Prometheus text exposition format.
#include "platform/metrics/text_format.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <numeric>
#include <stdexcept>

namespace metrics
{
namespace
{

// Builds the text of a scrape. Exposition hands out one FamilyText per metric name; the newest
// family is attached to a string shared by all, and starting another detaches it and fixes where
// its part ends. Samples and histograms both end in FamilyText::Line, which writes one finished
// line. Exposition::Text comes last: it gives the shared string away as it is, or, when a family
// was written to after its turn, puts the parts together family by family.
bool IsNameStart(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

bool IsNameChar(char c)
{
    return IsNameStart(c) || (c >= '0' && c <= '9');
}

const char* TypeText(MetricType_e type)
{
    switch (type)
    {
    case MetricType_e::eCounter:
        return "counter";
    case MetricType_e::eGauge:
        return "gauge";
    case MetricType_e::eHistogram:
        return "histogram";
    }
    // Reached only by a value outside the enumerators. With no default case, a compiler can warn
    // when a new type is not handled.
    return "untyped";
}

// Quotes stay as they are because help text is not quoted. A raw newline would end the HELP line
// early.
void AppendEscapedHelp(std::string& out, std::string_view help)
{
    for (char c : help)
    {
        if (c == '\\')
        {
            out += "\\\\";
        }
        else if (c == '\n')
        {
            out += "\\n";
        }
        else
        {
            out += c;
        }
    }
}

// The text of VALUE in BUFFER; its length.
constexpr std::size_t c_valueChars = 32;
// NaN and the infinities are spelled out because to_chars writes them as "nan" and "inf". For
// other values it gives the shortest text that reads back as the same double, at most 24
// characters, so the buffer suffices. No terminating null is written: callers must use the length.
std::size_t FormatValue(char (&buffer)[c_valueChars], double value)
{
    std::string_view special;
    if (std::isnan(value))
    {
        special = "NaN";
    }
    else if (std::isinf(value))
    {
        special = value > 0 ? "+Inf" : "-Inf";
    }
    if (!special.empty())
    {
        special.copy(buffer, special.size());
        return special.size();
    }
    return static_cast<std::size_t>(std::to_chars(buffer, buffer + c_valueChars, value).ptr -
                                    buffer);
}

} // namespace

bool IsValidMetricName(std::string_view name)
{
    // The empty test comes first, since name[0] needs a character. A colon is allowed here but not
    // in label names: "a:b" passes, "9a" does not.
    if (name.empty() || !(IsNameStart(name[0]) || name[0] == ':'))
    {
        return false;
    }
    for (char c : name)
    {
        if (!IsNameChar(c) && c != ':')
        {
            return false;
        }
    }
    return true;
}

bool IsValidLabelName(std::string_view name)
{
    // Prometheus reserves label names that begin with two underscores: "_x" passes, "__x" does
    // not.
    if (name.empty() || !IsNameStart(name[0]) || name.starts_with("__"))
    {
        return false;
    }
    for (char c : name)
    {
        if (!IsNameChar(c))
        {
            return false;
        }
    }
    return true;
}

void AppendValue(std::string& out, double value)
{
    char text[c_valueChars];
    out.append(text, FormatValue(text, value));
}

void AppendEscapedLabelValue(std::string& out, std::string_view value)
{
    // Most values need no escape: copied whole, they cost one append.
    const std::size_t first = value.find_first_of("\\\"\n");
    // When nothing was found, first is npos and substr gives the whole value.
    out.append(value.substr(0, first));
    if (first == std::string_view::npos)
    {
        return;
    }
    // For a"b the a was copied above, and the loop adds the escaped quote and the b.
    for (char c : value.substr(first))
    {
        if (c == '\\')
        {
            out += "\\\\";
        }
        else if (c == '"')
        {
            out += "\\\"";
        }
        else if (c == '\n')
        {
            out += "\\n";
        }
        else
        {
            out += c;
        }
    }
}

LabelSet::LabelSet(std::initializer_list<std::pair<std::string_view, std::string_view>> labels)
{
    for (const auto& [name, value] : labels)
    {
        Add(name, value);
    }
}

// The text is kept without braces, which Line adds, since it may have to append one more label.
// Adding a=1 and then b=2 gives a="1",b="2".
LabelSet& LabelSet::Add(std::string_view name, std::string_view value)
{
    if (!m_text.empty())
    {
        m_text += ',';
    }
    m_text += name;
    m_text += "=\"";
    AppendEscapedLabelValue(m_text, value);
    m_text += '"';
    return *this;
}

// The head is built once and kept: Attach copies it into the shared text, and AppendTo falls back
// on it for a family that has no part there.
FamilyText::FamilyText(std::string_view name, std::string_view help, MetricType_e type)
    : m_name(name), m_type(type)
{
    m_head = "# HELP ";
    m_head += name;
    m_head += ' ';
    AppendEscapedHelp(m_head, help);
    m_head += "\n# TYPE ";
    m_head += name;
    m_head += ' ';
    m_head += TypeText(type);
    m_head += '\n';
}

// The size is computed first and the line is then written through a raw pointer, so each piece put
// below must be counted there; the 3 stands for the equals sign and two quotes. For name m, suffix
// _bucket, label a="1", le 0.5 and number 3, the line m_bucket{a="1",le="0.5"} 3 takes 27 bytes
// with its newline.
void FamilyText::Line(std::string_view suffix, const LabelSet& labels, std::string_view name,
                      std::string_view value, double number)
{
    // Declared outside the block because VALUE may point into it until the line is written.
    std::string escaped;
    if (value.find_first_of("\\\"\n") != std::string_view::npos)
    {
        AppendEscapedLabelValue(escaped, value);
        value = escaped;
    }
    char numberBuffer[c_valueChars];
    const std::string_view numberText(numberBuffer, FormatValue(numberBuffer, number));
    const bool extra = !name.empty();
    const bool braces = !labels.IsEmpty() || extra;
    const std::string_view labelText = labels.Text();
    const bool comma = !labels.IsEmpty() && extra;
    // One resize and plain copies: a large scrape writes this a hundred thousand times.
    const std::size_t size = m_name.size() + suffix.size() + (braces ? 2 : 0) + labelText.size() +
                             (comma ? 1 : 0) + (extra ? name.size() + value.size() + 3 : 0) + 1 +
                             numberText.size() + 1;
    std::string& target = Target();
    const std::size_t old = target.size();
    target.resize(old + size);
    // Taken after the resize, which may move the string's storage.
    char* out = target.data() + old;
    const auto put = [&out](std::string_view text)
    {
        if (!text.empty()) // an empty view may hold no pointer at all
        {
            std::memcpy(out, text.data(), text.size());
            out += text.size();
        }
    };
    put(m_name);
    put(suffix);
    if (braces)
    {
        *out++ = '{';
        put(labelText);
        if (comma)
        {
            *out++ = ',';
        }
        if (extra)
        {
            put(name);
            put("=\"");
            put(value);
            *out++ = '"';
        }
        *out++ = '}';
    }
    *out++ = ' ';
    put(numberText);
    *out++ = '\n';
    // Counts lines, not calls: a histogram with two bounds adds five, three buckets plus sum and
    // count.
    ++m_samples;
}

void FamilyText::Reserve(std::size_t samples, std::size_t labelBytes)
{
    // name{labels,level="..."} value\n, the value at most 24 characters
    std::string& target = Target();
    // LABELBYTES is the total for all samples, not for one. Ten samples of a six-letter name with
    // 200 label bytes reserve 10 * 46 + 200 = 660 more bytes. A low estimate costs just a later
    // reallocation.
    target.reserve(target.size() + samples * (m_name.size() + 40) + labelBytes);
}

void FamilyText::Sample(const LabelSet& labels, double value)
{
    Line({}, labels, {}, {}, value);
}

void FamilyText::Sample(const LabelSet& labels, std::string_view name, std::string_view value,
                        double number)
{
    Line({}, labels, name, value, number);
}

void FamilyText::Histogram(const LabelSet& labels, const std::vector<double>& bounds,
                           const std::vector<std::uint64_t>& counts, double sum)
{
    // The format wants running totals, while COUNTS holds each bucket alone. Counts {2, 3, 1} with
    // bounds {0.1, 0.5} are written as 2, 5 and 6, and _count repeats the 6.
    std::uint64_t cumulative = 0;
    std::string bound;
    for (std::size_t i = 0; i < counts.size(); ++i)
    {
        cumulative += counts[i];
        bound.clear();
        // COUNTS must have one entry more than BOUNDS; that last one yields the +Inf line.
        if (i < bounds.size())
        {
            AppendValue(bound, bounds[i]);
        }
        else
        {
            bound = "+Inf";
        }
        Line("_bucket", labels, "le", bound, static_cast<double>(cumulative));
    }
    Line("_sum", labels, {}, {}, sum);
    Line("_count", labels, {}, {}, static_cast<double>(cumulative));
}

void FamilyText::Attach(std::string& text)
{
    // Noted before the head is added, so the family's part includes its head.
    m_sharedBegin = text.size();
    text += m_head;
    m_shared = &text;
}

void FamilyText::Detach()
{
    // A repeated call must not move the end, as by then the shared text may hold other families.
    if (m_shared != nullptr)
    {
        m_sharedEnd = m_shared->size();
        m_shared = nullptr;
    }
}

void FamilyText::AppendTo(std::string& out, const std::string* shared) const
{
    // The end is 0 until Detach has run, and cannot be 0 afterwards because the head is never
    // empty.
    if (shared != nullptr && m_sharedEnd != 0)
    {
        out.append(*shared, m_sharedBegin, m_sharedEnd - m_sharedBegin);
    }
    else
    {
        out += m_head;
    }
    out += m_body;
}

FamilyText& Exposition::Family(std::string_view name, std::string_view help, MetricType_e type)
{
    const auto found = m_index.find(std::string(name));
    // A known family is returned without being attached again, and its first help text stays.
    if (found != m_index.end())
    {
        FamilyText& family = m_families[found->second];
        if (family.Type() != type)
        {
            throw std::invalid_argument("metric " + std::string(name) +
                                        " is written with two types");
        }
        return family;
    }
    if (!IsValidMetricName(name))
    {
        throw std::invalid_argument("invalid metric name: " + std::string(name));
    }
    if (!m_families.empty())
    {
        // The previous family's part must end before the new head is written: if it spans bytes 0
        // to 50, the new one begins at 50.
        m_families.back().Detach();
    }
    // The size before the insertion is the index the new family will get.
    m_index.emplace(std::string(name), m_families.size());
    FamilyText& family = m_families.emplace_back(name, help, type);
    family.Attach(m_text);
    return family;
}

std::string Exposition::Text()
{
    if (!m_families.empty())
    {
        // The last family is still attached, and AppendTo needs its end.
        m_families.back().Detach();
    }
    const bool inOrder = std::none_of(m_families.begin(), m_families.end(),
                                      [](const FamilyText& f) { return f.HasDetachedSamples(); });
    if (inOrder)
    {
        // This empties the exposition's text, so Text is meant to be called once, at the end.
        return std::move(m_text);
    }
    // Some family was returned to after another began: each part goes in its place.
    std::string out;
    // m_text already holds the heads, so only the bodies are added to its size.
    out.reserve(m_text.size() + std::accumulate(m_families.begin(), m_families.end(),
                                                std::size_t{0},
                                                [](std::size_t n, const FamilyText& f)
                                                { return n + f.m_body.size(); }));
    for (const FamilyText& family : m_families)
    {
        // If A, B and then A again were written, the result is both parts of A followed by B,
        // since the format wants a family's lines in one group.
        family.AppendTo(out, &m_text);
    }
    return out;
}

std::size_t Exposition::SampleCount() const
{
    std::size_t count = 0;
    for (const FamilyText& family : m_families)
    {
        count += family.SampleCount();
    }
    return count;
}

} // namespace metrics
