// The strict reader: ranged numbers, required attributes, unknown names and their suggestions.
#include "platform/icfg/strict_element.hpp"

#include <gtest/gtest.h>

namespace
{

struct ClosestRow
{
    const char* name;
    const char* expected; // "" for no suggestion
};

class ClosestNameTest : public ::testing::TestWithParam<ClosestRow>
{
};

TEST_P(ClosestNameTest, SuggestsOnlyLikelyTypos)
{
    // The order matters for hnk, which is one letter away from both hnc and hnr; the expected
    // answer is the one listed first.
    const std::vector<std::string> known = {
        "frequency", "enabled", "sensors", "hnc", "hnr", "temperature_control", "monitor"};
    EXPECT_EQ(icfg::ClosestName(GetParam().name, known), GetParam().expected);
}

// A dropped letter, a changed letter or a different case still finds its name. The text mon begins
// monitor but lacks four of its seven letters, so it gets no suggestion, and xyz shares no letter
// with the short names.
INSTANTIATE_TEST_SUITE_P(
    Names, ClosestNameTest,
    ::testing::Values(ClosestRow{"frequncy", "frequency"}, ClosestRow{"enabld", "enabled"},
                      ClosestRow{"hnk", "hnc"}, ClosestRow{"Monitor", "monitor"},
                      ClosestRow{"temperature_contrl", "temperature_control"},
                      ClosestRow{"xyz", ""}, ClosestRow{"speed", ""}, ClosestRow{"mon", ""}));

struct StrictRow
{
    // Used unchanged as the test's name, hence the underscores; it must be unique.
    const char* what;
    const char* xml;    // the element on line 2
    const char* reason; // "" when accepted
};

class StrictElementTest : public ::testing::TestWithParam<StrictRow>
{
};

// Reads what a small reader would: a required name, a ranged count, a number, a text.
void ReadAll(const icfg::Element& xml)
{
    icfg::StrictElement element(xml);
    // Asked for first, so a missing name is reported ahead of the other mistakes. An empty value
    // counts as missing.
    element.Required("name");
    // Both bounds are allowed: 0xff is 255 and passes, 256 is refused. The last argument is for an
    // absent attribute only; an empty one is refused.
    element.IntegerOr("count", 0, 255, 7);
    element.Number("ratio");
    element.TextOr("label", "x");
    // Has to come last. The calls before it tell the reader which names are known, so an earlier
    // check would refuse attributes that had not been asked for yet.
    element.RefuseUnknownAttributes();
}

TEST_P(StrictElementTest, RefusesWithFileLineAndReason)
{
    const StrictRow& row = GetParam();
    const auto config =
        icfg::Configuration::FromText(std::string("<c>\n") + row.xml + "</c>", "some.xml");
    const auto element = config.Root()->GetChildren().front();
    if (std::string(row.reason).empty())
    {
        EXPECT_NO_THROW(ReadAll(*element)) << row.what;
        return;
    }
    try
    {
        ReadAll(*element);
        // Reached only if nothing was thrown. It records the failure without throwing, so the
        // handler below does not run for it.
        ADD_FAILURE() << row.what << ": accepted";
    }
    catch (const icfg::ConfigError& e)
    {
        const std::string message = e.what();
        // The place must open the message, while the reason may stand anywhere after it, so a row
        // can give just a fragment.
        EXPECT_EQ(message.rfind("some.xml:2: ", 0), 0U) << row.what << ": " << message;
        EXPECT_NE(message.find(row.reason), std::string::npos) << row.what << ": " << message;
    }
}

// Numbers must fill the whole attribute: the space after 12 and the letter O in 9O are enough to
// refuse them. An empty label is accepted where an empty name is not. Ratio differs from a known
// name only in case, and the suggestion then adds that names are case-sensitive.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrictElementTest,
    ::testing::Values(
        StrictRow{"all_good", R"(<e name="a" count="0xff" ratio="-1.5e3" label=""/>)", ""},
        StrictRow{"no_name", R"(<e count="1"/>)", "<e> needs the attribute \"name\""},
        StrictRow{"empty_name", R"(<e name=""/>)", "needs the attribute \"name\""},
        StrictRow{"count_above", R"(<e name="a" count="256"/>)",
                  "attribute \"count\": \"256\" is not a whole number from 0 to 255"},
        StrictRow{"count_negative", R"(<e name="a" count="-1"/>)", "from 0 to 255"},
        StrictRow{"count_empty", R"(<e name="a" count=""/>)", "\"\" is not a whole number"},
        StrictRow{"count_trailing", R"(<e name="a" count="12 "/>)", "is not a whole number"},
        StrictRow{"count_bare_hex", R"(<e name="a" count="0x"/>)", "is not a whole number"},
        StrictRow{"ratio_text", R"(<e name="a" ratio="9O"/>)", "\"9O\" is not a number"},
        StrictRow{"ratio_infinite", R"(<e name="a" ratio="inf"/>)", "is not a number"},
        StrictRow{"typo", R"(<e name="a" cuont="3"/>)",
                  "unknown attribute \"cuont\" of <e> (did you mean `count`?)"},
        StrictRow{"wrong_case", R"(<e name="a" Ratio="3"/>)",
                  "(did you mean `ratio`? names are case-sensitive)"},
        StrictRow{"stranger", R"(<e name="a" colour="red"/>)",
                  "unknown attribute \"colour\" of <e>"}),
    [](const ::testing::TestParamInfo<StrictRow>& row) { return std::string(row.param.what); });

TEST(ResolvePath, RelativePathsAreTakenFromTheFilesDirectory)
{
    EXPECT_EQ(icfg::ResolvePath("rack.xml", "/etc/talvor"), "/etc/talvor/rack.xml");
    EXPECT_EQ(icfg::ResolvePath("/srv/rack.xml", "/etc/talvor"), "/srv/rack.xml");
    // An empty path stays empty and does not turn into the directory itself, so a caller can still
    // see that no file was named.
    EXPECT_EQ(icfg::ResolvePath("", "/etc/talvor"), "");
    // Without a directory no slash is put in front, which would make the path absolute.
    EXPECT_EQ(icfg::ResolvePath("rack.xml", ""), "rack.xml");
}

} // namespace
