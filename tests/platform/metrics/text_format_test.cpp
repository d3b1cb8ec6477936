// The text format: values, escaping, names, and families grouped whatever order samples come in.
#include "platform/metrics/text_format.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include <gtest/gtest.h>

namespace
{

// Text is compared as a whole string, so a row fixes each character of the output.
struct ValueRow
{
    double value;
    const char* text;
};

class ValueText : public ::testing::TestWithParam<ValueRow>
{
};

TEST_P(ValueText, IsWhatPrometheusParses)
{
    // Starting empty makes the comparison cover exactly what AppendValue adds.
    std::string out;
    metrics::AppendValue(out, GetParam().value);
    EXPECT_EQ(out, GetParam().text);
}

// Whole numbers carry no decimal point, and 123456789 must not be cut to six significant digits
// (1.23457e+08). A small value takes an exponent of two digits, 1e-07. Both infinities show their
// sign, NaN has none.
INSTANTIATE_TEST_SUITE_P(
    Values, ValueText,
    ::testing::Values(ValueRow{0, "0"}, ValueRow{-2, "-2"}, ValueRow{1.5, "1.5"},
                      ValueRow{123456789, "123456789"}, ValueRow{0.1, "0.1"},
                      ValueRow{1e-7, "1e-07"},
                      ValueRow{std::numeric_limits<double>::quiet_NaN(), "NaN"},
                      ValueRow{std::numeric_limits<double>::infinity(), "+Inf"},
                      ValueRow{-std::numeric_limits<double>::infinity(), "-Inf"}));

TEST(LabelSet, EscapesBackslashQuoteAndNewlineOnly)
{
    // The third value holds a real line break, which would split a sample over two lines if it
    // were not escaped. Braces, blanks and non-ASCII bytes pass unchanged.
    const metrics::LabelSet labels{
        {"a", "C:\\dir"}, {"b", "say \"hi\""}, {"c", "two\nlines"}, {"d", "µ°C {x}"}};
    // In the raw literal a backslash stands for itself, so this is the text byte for byte: pairs
    // in the given order, joined by commas, without the outer braces.
    EXPECT_EQ(labels.Text(), R"(a="C:\\dir",b="say \"hi\"",c="two\nlines",d="µ°C {x}")");
}

// Two verdicts per name, because the rules for metrics and labels differ.
struct NameRow
{
    const char* name;
    bool metric;
    bool label;
};

class Names : public ::testing::TestWithParam<NameRow>
{
};

TEST_P(Names, FollowTheFormatsRules)
{
    EXPECT_EQ(metrics::IsValidMetricName(GetParam().name), GetParam().metric);
    EXPECT_EQ(metrics::IsValidLabelName(GetParam().name), GetParam().label);
}

// A colon or two leading underscores suit a metric but not a label. A digit is accepted after the
// first character (_x9) but not as the first.
INSTANTIATE_TEST_SUITE_P(Rows, Names,
                         ::testing::Values(NameRow{"talvor_x", true, true},
                                           NameRow{"_x9", true, true}, NameRow{"a:b", true, false},
                                           NameRow{"__reserved", true, false},
                                           NameRow{"9lives", false, false},
                                           NameRow{"has-dash", false, false},
                                           NameRow{"", false, false}));

TEST(Exposition, GroupsEachFamilyUnderOneHeadInFirstUseOrder)
{
    // A collector walking sensors writes two families turn about.
    metrics::Exposition out;
    for (const char* board : {"a", "b"})
    {
        const metrics::LabelSet labels{{"board", board}};
        // On the second turn this finds the family begun on the first, so the sample joins it and
        // no second head is written.
        out.Family("t_value", "Value.", metrics::MetricType_e::eGauge).Sample(labels, 1);
        // The help text's backslash and line break must come out escaped, which keeps the HELP
        // head on one line. The extra pair level="hnc" follows the set's own labels.
        out.Family("t_threshold", "Threshold\\limit\nnext.", metrics::MetricType_e::eGauge)
            .Sample(labels, "level", "hnc", 2);
    }
    EXPECT_EQ(out.Text(), "# HELP t_value Value.\n"
                          "# TYPE t_value gauge\n"
                          "t_value{board=\"a\"} 1\n"
                          "t_value{board=\"b\"} 1\n"
                          "# HELP t_threshold Threshold\\\\limit\\nnext.\n"
                          "# TYPE t_threshold gauge\n"
                          "t_threshold{board=\"a\",level=\"hnc\"} 2\n"
                          "t_threshold{board=\"b\",level=\"hnc\"} 2\n");
    // Two boards times two families; the HELP and TYPE lines are not counted.
    EXPECT_EQ(out.SampleCount(), 4u);
}

TEST(Exposition, RefusesBadNamesAndTwoTypesForOneName)
{
    metrics::Exposition out;
    EXPECT_THROW(out.Family("bad-name", "", metrics::MetricType_e::eGauge), std::invalid_argument);
    // Accepted, and so t_x is a gauge when the next call asks for it as a counter.
    out.Family("t_x", "", metrics::MetricType_e::eGauge);
    EXPECT_THROW(out.Family("t_x", "", metrics::MetricType_e::eCounter), std::invalid_argument);
}

TEST(FamilyText, HistogramBucketsAreCumulativeWithInfLastAndCountEqualToIt)
{
    metrics::FamilyText family("t_seconds", "Durations.", metrics::MetricType_e::eHistogram);
    // Counts are per bucket, one more than the bounds; the last is for what lies above 1. The
    // output adds them up: 2, 2+0=2, 2+0+3=5.
    family.Histogram({}, {0.5, 1}, {2, 0, 3}, 7.25);
    // A second series under the same head: 0, 0+1=1, 1+0=1. Its own label comes before le.
    family.Histogram({{"w", "x"}}, {0.5, 1}, {0, 1, 0}, 0.75);
    std::string text;
    family.AppendTo(text);
    EXPECT_EQ(text, "# HELP t_seconds Durations.\n"
                    "# TYPE t_seconds histogram\n"
                    "t_seconds_bucket{le=\"0.5\"} 2\n"
                    "t_seconds_bucket{le=\"1\"} 2\n"
                    "t_seconds_bucket{le=\"+Inf\"} 5\n"
                    "t_seconds_sum 7.25\n"
                    "t_seconds_count 5\n"
                    "t_seconds_bucket{w=\"x\",le=\"0.5\"} 0\n"
                    "t_seconds_bucket{w=\"x\",le=\"1\"} 1\n"
                    "t_seconds_bucket{w=\"x\",le=\"+Inf\"} 1\n"
                    "t_seconds_sum{w=\"x\"} 0.75\n"
                    "t_seconds_count{w=\"x\"} 1\n");
}

} // namespace
