// The value rules by which configuration texts become numbers and booleans.
#include "platform/icfg/element.hpp"

#include <optional>

#include <gtest/gtest.h>

#include "platform/icfg/configuration.hpp"
#include "tests/fakes/log_capture.hpp"

namespace
{

// Shared start of the expected failure traces; the rows hold only what follows it.
const std::string c_cast = "Cannot cast from config value: ";

// The first child of the root of a configuration made of BODY.
std::shared_ptr<icfg::Element> FirstElement(const std::string& body)
{
    static std::vector<icfg::Configuration> keep; // the elements keep the document alive anyway
    keep.push_back(icfg::Configuration::FromText("<root>" + body + "</root>", "test.xml"));
    // Takes the first element of the body; at() throws if the body holds none.
    return keep.back().Root()->GetChildren().at(0);
}

// One text and what reading it must give. The text is pasted into XML as it stands, so a row must
// not contain characters such as < or &, nor a double quote where the test puts it in an
// attribute.
template <typename T> struct RuleRow
{
    const char* text;
    std::optional<T> value; // empty: no value obtained
    const char* trace;      // the level-2 trace entry, or "" for none
};

// GoogleTest finds this function by argument-dependent lookup and uses it to show the row in
// failure messages.
template <typename T> void PrintTo(const RuleRow<T>& row, std::ostream* os)
{
    *os << '"' << row.text << '"';
}

// Runs READ on a target preset to SENTINEL and checks value, unchanged target and trace.
template <typename T, typename Read> void CheckRule(const RuleRow<T>& row, T sentinel, Read read)
{
    // Must exist before the read, so that a trace written during it is captured.
    fakes::LogCapture capture(2);
    T value = sentinel;
    const bool obtained = read(value);
    EXPECT_EQ(obtained, row.value.has_value());
    // One comparison covers both outcomes: a row with a value expects that value, a row without
    // one expects the sentinel to be untouched. The sentinel must therefore differ from the
    // expected values, or a missing write would go unseen.
    EXPECT_EQ(value, row.value.value_or(sentinel));
    const auto traces = capture.Traces();
    // Turned into a string first, because comparing the bare pointer with "" would compare
    // addresses.
    if (std::string(row.trace).empty())
    {
        EXPECT_TRUE(traces.empty());
    }
    else
    {
        // Leaves CheckRule when the count is wrong, so traces[0] is not read from an empty list.
        ASSERT_EQ(traces.size(), 1u);
        EXPECT_EQ(traces[0].level, 2);
        EXPECT_EQ(traces[0].text, c_cast + row.trace);
    }
}

class IntRuleTest : public testing::TestWithParam<RuleRow<int>>
{
};

TEST_P(IntRuleTest, ChildTextGivesValueOrTracesWhy)
{
    const auto& row = GetParam();
    // The text is placed in a child of the element, so these rows cover reading by child name as
    // well as the conversion.
    auto element = FirstElement(std::string("<m><frequency>") + row.text + "</frequency></m>");
    CheckRule<int>(row, -4242, [&](int& v) { return element->GetValue<int>("frequency", v); });
}

// A lower-case 0x selects hexadecimal: 0x3C is 3 * 16 + 12 = 60, while 0X3C is refused. Hex
// reading stops at the first character that is no digit, so 0x1Fzz gives 31, whereas the decimal
// 12abc is refused whole. Hex values go through unsigned int, so 0xFFFFFFFF becomes -1 and
// 0x80000000 the smallest int; 0x100000000 needs a 33rd bit and fails. A bare 0x gets the plain
// message, not the hex one. Empty text gives no value and no trace.
INSTANTIATE_TEST_SUITE_P(
    Texts, IntRuleTest,
    testing::Values(RuleRow<int>{"0x3C", 60, ""},
                    RuleRow<int>{"0X3C", std::nullopt, "Bad cast from 0X3C to int"},
                    RuleRow<int>{"0xZZ", std::nullopt, "Bad hex cast from 0xZZ to unsigned int"},
                    RuleRow<int>{"0x1Fzz", 31, ""},
                    RuleRow<int>{"0x", std::nullopt, "Bad cast from 0x to int"},
                    RuleRow<int>{"", std::nullopt, ""}, RuleRow<int>{"0xFFFFFFFF", -1, ""},
                    RuleRow<int>{"0x80000000", -2147483647 - 1, ""},
                    RuleRow<int>{"0x100000000", std::nullopt,
                                 "Bad hex cast from 0x100000000 to unsigned int"},
                    RuleRow<int>{"  120 ", 120, ""}, RuleRow<int>{"-5", -5, ""},
                    RuleRow<int>{"4.5", std::nullopt, "Bad cast from 4.5 to int"},
                    RuleRow<int>{"12abc", std::nullopt, "Bad cast from 12abc to int"},
                    RuleRow<int>{"2147483648", std::nullopt, "Bad cast from 2147483648 to int"}));

class DoubleRuleTest : public testing::TestWithParam<RuleRow<double>>
{
};

TEST_P(DoubleRuleTest, ChildTextGivesValueOrTracesWhy)
{
    const auto& row = GetParam();
    auto element = FirstElement(std::string("<m><ratio>") + row.text + "</ratio></m>");
    CheckRule<double>(row, -1.5, [&](double& v) { return element->GetValue<double>("ratio", v); });
}

// There is no hex form for doubles, and nan and inf are refused although the C library's strtod
// would accept all three. The decimal separator is a point, so 1,5 fails as a whole instead of
// giving 1.
INSTANTIATE_TEST_SUITE_P(
    Texts, DoubleRuleTest,
    testing::Values(RuleRow<double>{"2.5", 2.5, ""}, RuleRow<double>{"-40", -40.0, ""},
                    RuleRow<double>{"", std::nullopt, ""},
                    RuleRow<double>{"0x10", std::nullopt, "Bad cast from 0x10 to double"},
                    RuleRow<double>{"nan", std::nullopt, "Bad cast from nan to double"},
                    RuleRow<double>{"inf", std::nullopt, "Bad cast from inf to double"},
                    RuleRow<double>{"1,5", std::nullopt, "Bad cast from 1,5 to double"}));

class BoolRuleTest : public testing::TestWithParam<RuleRow<bool>>
{
};

TEST_P(BoolRuleTest, AttributeGivesValueOrTracesWhy)
{
    const auto& row = GetParam();
    // Attribute text reaches the conversion untrimmed, which the row with a leading space relies
    // on.
    auto element = FirstElement(std::string("<m enabled=\"") + row.text + "\"/>");
    // The sentinel is the opposite of the expected value, so a write shows.
    const bool sentinel = !row.value.value_or(false);
    // For a row without a value the sentinel is true, so a false written by mistake on failure
    // would be noticed.
    CheckRule<bool>(row, sentinel,
                    [&](bool& v) { return element->GetAttrValue<bool>("enabled", v); });
}

// Case does not matter, as FALSE and Yes show. The leading space in " true" makes it fail, unlike
// the spaces around 120 in the int rows, which are trimmed because they stand in an element's
// text. The two spaces in its expected message are the fixed one and the one from the value.
INSTANTIATE_TEST_SUITE_P(
    Texts, BoolRuleTest,
    testing::Values(RuleRow<bool>{"true", true, ""}, RuleRow<bool>{"FALSE", false, ""},
                    RuleRow<bool>{"Yes", true, ""}, RuleRow<bool>{"no", false, ""},
                    RuleRow<bool>{"on", true, ""}, RuleRow<bool>{"off", false, ""},
                    RuleRow<bool>{"1", true, ""}, RuleRow<bool>{"0", false, ""},
                    RuleRow<bool>{"", std::nullopt, ""},
                    RuleRow<bool>{"maybe", std::nullopt,
                                  "Wrong bool value maybe .Error: Bad cast from maybe to bool"},
                    RuleRow<bool>{" true", std::nullopt,
                                  "Wrong bool value  true .Error: Bad cast from  true to bool"}));

class UnsignedRuleTest : public testing::TestWithParam<RuleRow<unsigned int>>
{
};

TEST_P(UnsignedRuleTest, AttributeGivesValueOrTracesWhy)
{
    const auto& row = GetParam();
    auto element = FirstElement(std::string("<m min=\"") + row.text + "\"/>");
    icfg::Attribute attribute;
    // Stops the test if the attribute is not found. Otherwise an attribute left unfilled would
    // also give no value, and the rows that expect none would pass for the wrong reason. The row
    // with empty text shows that an empty attribute still counts as found.
    ASSERT_TRUE(element->FindAttr("min", attribute));
    CheckRule<unsigned int>(row, 777u,
                            [&](unsigned int& v) { return attribute.GetValue<unsigned int>(v); });
}

// The largest value is 4294967295, in decimal or as 0xFFFFFFFF, the same text that gives -1 for
// int. One more, 4294967296, is refused, and -1 is refused instead of wrapping round to the top of
// the range.
INSTANTIATE_TEST_SUITE_P(
    Texts, UnsignedRuleTest,
    testing::Values(
        RuleRow<unsigned int>{"2500", 2500u, ""}, RuleRow<unsigned int>{"0x10", 16u, ""},
        RuleRow<unsigned int>{"0xFFFFFFFF", 4294967295u, ""},
        RuleRow<unsigned int>{"", std::nullopt, ""},
        RuleRow<unsigned int>{"-1", std::nullopt, "Bad cast from -1 to unsigned int"},
        RuleRow<unsigned int>{"0xZZ", std::nullopt, "Bad hex cast from 0xZZ to unsigned int"},
        RuleRow<unsigned int>{"4294967296", std::nullopt,
                              "Bad cast from 4294967296 to unsigned int"},
        RuleRow<unsigned int>{"12 rpm", std::nullopt, "Bad cast from 12 rpm to unsigned int"}));

TEST(ValueRules, AbsentChildOrAttributeGivesNoValueAndNoTrace)
{
    // Captures above level 2, so a failure trace would be seen if one were written.
    fakes::LogCapture capture(5);
    auto element = FirstElement("<m><other>1</other></m>");
    int number = 9;
    double ratio = 9.5;
    bool flag = true;
    icfg::Attribute attribute;
    unsigned int speed = 9;
    EXPECT_FALSE(element->GetValue<int>("frequency", number));
    EXPECT_FALSE(element->GetValue<double>("ratio", ratio));
    EXPECT_FALSE(element->GetAttrValue<bool>("enabled", flag));
    // This attribute was never filled by FindAttr, so it behaves like one that is absent from the
    // element.
    EXPECT_FALSE(attribute.GetValue<unsigned int>(speed));
    EXPECT_EQ(number, 9);
    EXPECT_EQ(ratio, 9.5);
    EXPECT_TRUE(flag);
    EXPECT_EQ(speed, 9u);
    EXPECT_TRUE(capture.TraceTexts(2).empty());
}

TEST(ValueRules, FailureIsNotTracedBelowLevelTwo)
{
    // One level below that of the failure trace. Only the trace may vanish: the false result and
    // the untouched target must stay as they are at level 2.
    fakes::LogCapture capture(1);
    auto element = FirstElement("<m>0xZZ</m>");
    int number = 3;
    // Without a child name the element's own text is read.
    EXPECT_FALSE(element->GetValue<int>(number));
    EXPECT_EQ(number, 3);
    EXPECT_TRUE(capture.Traces().empty());
    EXPECT_TRUE(capture.Logs().empty());
}

// Navigation: children are elements only, in order; the first of equal names is found; texts
// are trimmed; Where names the file and line.
TEST(Element, NavigatesChildrenAttributesAndPlaces)
{
    const auto configuration = icfg::Configuration::FromText("<root>\n"
                                                             "  <m a=\"x\">\n"
                                                             "    <!-- note -->\n"
                                                             "    <first> one </first>\n"
                                                             "    text\n"
                                                             "    <second/>\n"
                                                             "    <first>two</first>\n"
                                                             "  </m>\n"
                                                             "</root>\n",
                                                             "dir/cfg.xml");
    const auto module = configuration.FindElements("m").at(0);
    const auto children = module->GetChildren();
    // Must hold before the indexing that follows.
    ASSERT_EQ(children.size(), 3u);
    EXPECT_EQ(children[0]->GetName(), "first");
    EXPECT_EQ(children[1]->GetName(), "second");
    EXPECT_EQ(children[2]->GetValue(), "two");
    // The later element of the same name, with the text two, is reached only through GetChildren.
    EXPECT_EQ(module->FindChild("first")->GetValue(), "one");
    EXPECT_EQ(module->FindChild("missing"), nullptr);

    icfg::Attribute attribute;
    EXPECT_TRUE(module->FindAttr("a", attribute));
    EXPECT_EQ(attribute.GetName(), "a");
    EXPECT_EQ(attribute.GetValue(), "x");
    EXPECT_TRUE(attribute.IsPresent());
    EXPECT_FALSE(module->FindAttr("b", attribute));

    EXPECT_EQ(module->Where(), "dir/cfg.xml:2");
    EXPECT_EQ(children[1]->Where(), "dir/cfg.xml:6");
    EXPECT_EQ(children[2]->Line(), 7);
}

} // namespace
