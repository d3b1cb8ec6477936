// The Prometheus text exposition format (version 0.0.4): label sets, families and samples.
//
// An Exposition gathers the samples of one scrape. Samples of one family always come out
// together under its HELP and TYPE lines, in the order the families were first named, so a
// collector may return to a family it wrote before. The family named last writes straight into
// the text; one written family after family costs no copy. Not thread-safe: one scrape fills
// one Exposition on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace metrics
{

enum class MetricType_e
{
    eCounter,
    eGauge,
    eHistogram
};

// True for a valid metric name ([a-zA-Z_:][a-zA-Z0-9_:]*) and label name ([a-zA-Z_][a-zA-Z0-9_]*,
// not starting with "__", which Prometheus reserves).
bool IsValidMetricName(std::string_view name);
bool IsValidLabelName(std::string_view name);

// A value as the format writes it: shortest round-trip text, "NaN", "+Inf", "-Inf".
void AppendValue(std::string& out, double value);
// A label value with backslash, double quote and newline escaped.
void AppendEscapedLabelValue(std::string& out, std::string_view value);

// Label pairs, escaped once and reused for every sample that carries them.
class LabelSet
{
public:
    LabelSet() = default;
    LabelSet(std::initializer_list<std::pair<std::string_view, std::string_view>> labels);

    LabelSet& Add(std::string_view name, std::string_view value);
    const std::string& Text() const { return m_text; } // name="value",... without braces
    bool IsEmpty() const { return m_text.empty(); }

private:
    std::string m_text;
};

// The sample lines of one family; on its own, or a part of an Exposition.
class FamilyText
{
public:
    FamilyText(std::string_view name, std::string_view help, MetricType_e type);

    void Sample(const LabelSet& labels, double value);
    // LABELS plus one more pair, without copying LABELS (a threshold's level, a bucket's le).
    void Sample(const LabelSet& labels, std::string_view name, std::string_view value,
                double number);
    // The _bucket lines (cumulative counts, "le" last with "+Inf" at the end), _sum and _count.
    // BOUNDS are the finite upper bounds; COUNTS has one more entry, for +Inf, and is not
    // cumulative.
    void Histogram(const LabelSet& labels, const std::vector<double>& bounds,
                   const std::vector<std::uint64_t>& counts, double sum);

    // Room for SAMPLES more samples whose label texts come to LABELBYTES in all, so large
    // families are written without regrowing. In an Exposition the room is in its text, so one
    // call may size this family and the ones that follow it.
    void Reserve(std::size_t samples, std::size_t labelBytes);

    const std::string& Name() const { return m_name; }
    MetricType_e Type() const { return m_type; }
    std::size_t SampleCount() const { return m_samples; }
    // HELP, TYPE and the samples. SHARED is the text of the Exposition it writes into, if any.
    void AppendTo(std::string& out, const std::string* shared = nullptr) const;

private:
    friend class Exposition;
    // The Exposition's part: from Attach on, the family writes at the end of TEXT; from Detach
    // on, into a body of its own, which the Exposition places after that part at the end.
    void Attach(std::string& text);
    void Detach();
    bool HasDetachedSamples() const { return m_sharedEnd != 0 && !m_body.empty(); }
    std::string& Target() { return m_shared != nullptr ? *m_shared : m_body; }
    void Line(std::string_view suffix, const LabelSet& labels, std::string_view name,
              std::string_view value, double number);

    std::string m_name;
    MetricType_e m_type;
    std::string m_head;
    std::string m_body;
    std::string* m_shared = nullptr; // the Exposition's text while this family is its last
    std::size_t m_sharedBegin = 0;   // this family's part of it
    std::size_t m_sharedEnd = 0;     // 0 while attached or never attached
    std::size_t m_samples = 0;
};

class Exposition
{
public:
    // The family NAME, started on first use. Throws std::invalid_argument for an invalid name,
    // or for a name used before with another type.
    FamilyText& Family(std::string_view name, std::string_view help, MetricType_e type);

    // The whole text; the Exposition is spent afterwards.
    std::string Text();
    std::size_t SampleCount() const;

private:
    std::deque<FamilyText> m_families; // stable: callers keep the references
    std::unordered_map<std::string, std::size_t> m_index;
    std::string m_text;
};

// The Content-Type of the text format.
inline constexpr const char* c_textContentType = "text/plain; version=0.0.4; charset=utf-8";

} // namespace metrics
