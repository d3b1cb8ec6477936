// The configuration check: which mistakes are refused, which are warnings, and where they stand.
#include "platform/icfg/settings_rule.hpp"

#include <gtest/gtest.h>

namespace
{

using icfg::ValueKind_e;

// A worker with a strict table and a lenient one beside its lenient settings, and a strict
// platform element with a reader of its own.
std::vector<icfg::ElementRule> Rules()
{
    // The members are given in the order name, kind of value, attributes, child elements.
    icfg::ElementRule row{"row", ValueKind_e::eText, {{"rpm", ValueKind_e::eUnsigned}}};
    // Without this the two rows in the "clean" case would be reported as a duplicate.
    row.repeatable = true;
    icfg::ElementRule table{"table", ValueKind_e::eText, {}, {row}};
    // Only the table is marked, yet the cases expect a bad attribute of a <row> inside it to be
    // refused: strictness reaches down to the elements below.
    table.strict = true;
    // The third member of the attribute replaces the ending "the default stays" in the warning, as
    // the row with rpm="fast" shows.
    icfg::ElementRule set{
        "set", ValueKind_e::eText, {{"rpm", ValueKind_e::eUnsigned, "it counts as 0"}}};
    set.repeatable = true;
    icfg::ElementRule fans{"fans", ValueKind_e::eText, {}, {set}};
    icfg::ElementRule worker{
        "worker",
        ValueKind_e::eText,
        {{"enabled", ValueKind_e::eBool}},
        {{"period", ValueKind_e::eInteger}, {"ratio", ValueKind_e::eDouble}, table, fans}};
    icfg::ElementRule platform{"platform"};
    // The check leaves the contents to that reader: the "clean" case has an unknown attribute and
    // an unknown child in <platform> without any problem. Being strict still counts for the
    // element itself, so a second <platform> is refused.
    platform.ownReader = true;
    platform.strict = true;
    return {worker, platform};
}

struct CheckRow
{
    const char* what;
    const char* body; // inside the root, from line 2
    int line;         // 0: no problem expected
    const char* text;
    // True when the problem refuses the configuration, false when it is a warning. A warning's
    // text goes on to say what happens instead, such as "ignored" or "the default stays".
    bool refused;
};

class CheckConfigurationTest : public ::testing::TestWithParam<CheckRow>
{
};

TEST_P(CheckConfigurationTest, ReportsTheFirstProblemWithItsPlaceAndWeight)
{
    const CheckRow& row = GetParam();
    const std::string text = row.body[0] == '<' && row.body[1] == '!'
                                 ? std::string(row.body + 2)
                                 : std::string("<root>\n") + row.body + "</root>";
    const auto config = icfg::Configuration::FromText(text, "c.xml");
    const auto problems = icfg::CheckConfiguration(config, "root", Rules());
    if (row.line == 0)
    {
        // The streamed part is evaluated only when the check fails, so front() is not called on an
        // empty list.
        EXPECT_TRUE(problems.empty()) << row.what << ": " << problems.front().Message();
        return;
    }
    // Exactly one problem is expected: a misspelt root, for example, must not bring further
    // complaints about the <worker> in it. The assertion also ends the test before front() could
    // be used on an empty list.
    ASSERT_EQ(problems.size(), 1U) << row.what;
    EXPECT_EQ(problems.front().where, "c.xml:" + std::to_string(row.line)) << row.what;
    EXPECT_EQ(problems.front().text, row.text) << row.what;
    EXPECT_EQ(problems.front().refused, row.refused) << row.what;
}

// Pairs of cases mark the limits. 0x3C is accepted as an integer but 0X3C is not; rpm takes 0 to
// 4294967295, the range of 32 bits without a sign, so -1 is refused. An empty value is no problem
// at all. A duplicate is reported at the second element and names the line of the first. For a
// lenient root child neither of the two is used, while for a child of <worker> the first one is. A
// line break inside a body moves the expected line from 2 to 3.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckConfigurationTest,
    ::testing::Values(
        CheckRow{"clean",
                 "<worker enabled=\"off\"><period>0x3C</period><ratio>-0.5</ratio>"
                 "<table><row rpm=\"1\"/><row rpm=\"2\"/></table></worker>"
                 "<platform anything=\"x\"><whatever/></platform>",
                 0, "", false},
        CheckRow{"empty values keep their defaults silently",
                 "<worker enabled=\"\"><period></period></worker>", 0, "", false},
        CheckRow{"unknown root child", "<wroker/>", 2,
                 "unknown element <wroker> in <root> (did you mean `worker`?); ignored", false},
        CheckRow{"second worker", "<worker/>\n<worker/>", 3,
                 "second <worker> in <root> (the first is at line 2); neither is used: <worker> "
                 "runs on its defaults",
                 false},
        CheckRow{"second strict root child", "<platform/>\n<platform/>", 3,
                 "second <platform> in <root> (the first is at line 2)", true},
        // "<!" marks a body that is the whole document.
        CheckRow{"misspelt root", "<!\n<rot><worker/></rot>", 2,
                 "the root element is <rot>, not <root> (did you mean `root`?); nothing in it "
                 "would be found",
                 true},
        CheckRow{"child in the wrong parent", "<period>3</period>", 2,
                 "<period> does not belong in <root>; it goes in <worker>; ignored", false},
        CheckRow{"lenient row value with its own fallback",
                 "<worker><fans>\n<set rpm=\"fast\"/></fans></worker>", 3,
                 "rpm=\"fast\" is not a whole number from 0 to 4294967295; it counts as 0", false},
        CheckRow{"unknown worker child", "<worker>\n<perod>3</perod></worker>", 3,
                 "unknown element <perod> in <worker> (did you mean `period`?); ignored", false},
        CheckRow{"second worker child", "<worker><period>3</period>\n<period>4</period></worker>",
                 3, "second <period> in <worker> (the first is at line 2); only the first is used",
                 false},
        CheckRow{"flag", "<worker enabled=\"maybe\"/>", 2,
                 "enabled=\"maybe\" is not true or false; the default stays", false},
        CheckRow{"integer", "<worker><period>0X3C</period></worker>", 2,
                 "<period> \"0X3C\" is not a whole number; the default stays", false},
        CheckRow{"double", "<worker><ratio>nan</ratio></worker>", 2,
                 "<ratio> \"nan\" is not a number; the default stays", false},
        CheckRow{"strict row attribute", "<worker><table>\n<row rmp=\"1\"/></table></worker>", 3,
                 "unknown attribute \"rmp\" of <row> (did you mean `rpm`?)", true},
        CheckRow{"strict row value", "<worker><table><row rpm=\"-1\"/></table></worker>", 2,
                 "rpm=\"-1\" is not a whole number from 0 to 4294967295", true},
        CheckRow{"strict table child", "<worker><table>\n<rows/></table></worker>", 3,
                 "unknown element <rows> in <table> (did you mean `row`?)", true}),
    [](const ::testing::TestParamInfo<CheckRow>& row)
    {
        std::string name = row.param.what;
        // The descriptions contain spaces, which GoogleTest does not allow in test names.
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

} // namespace
