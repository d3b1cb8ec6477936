// The Prometheus text exposition format.
#include "platform/metrics/text_format.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace metrics
{
namespace
{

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
    return "untyped";
}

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

} // namespace

bool IsValidMetricName(std::string_view name)
{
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
    if (std::isnan(value))
    {
        out += "NaN";
        return;
    }
    if (std::isinf(value))
    {
        out += value > 0 ? "+Inf" : "-Inf";
        return;
    }
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    out.append(text, result.ptr);
}

void AppendEscapedLabelValue(std::string& out, std::string_view value)
{
    for (char c : value)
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

void FamilyText::Line(std::string_view suffix, const LabelSet& labels, std::string_view name,
                      std::string_view value, double number)
{
    m_body += m_name;
    m_body += suffix;
    const bool extra = !name.empty();
    if (!labels.IsEmpty() || extra)
    {
        m_body += '{';
        m_body += labels.Text();
        if (extra)
        {
            if (!labels.IsEmpty())
            {
                m_body += ',';
            }
            m_body += name;
            m_body += "=\"";
            AppendEscapedLabelValue(m_body, value);
            m_body += '"';
        }
        m_body += '}';
    }
    m_body += ' ';
    AppendValue(m_body, number);
    m_body += '\n';
    ++m_samples;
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
    std::uint64_t cumulative = 0;
    std::string bound;
    for (std::size_t i = 0; i < counts.size(); ++i)
    {
        cumulative += counts[i];
        bound.clear();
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

void FamilyText::AppendTo(std::string& out) const
{
    out += m_head;
    out += m_body;
}

FamilyText& Exposition::Family(std::string_view name, std::string_view help, MetricType_e type)
{
    const auto found = m_index.find(std::string(name));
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
    m_index.emplace(std::string(name), m_families.size());
    return m_families.emplace_back(name, help, type);
}

std::string Exposition::Text() const
{
    std::size_t size = 0;
    for (const FamilyText& family : m_families)
    {
        size += family.Size();
    }
    std::string out;
    out.reserve(size);
    for (const FamilyText& family : m_families)
    {
        family.AppendTo(out);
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
