// Enumeration name tables: lookups both ways and the check of the table itself.
#include "platform/istd/enum_map.hpp"

#include <gtest/gtest.h>

namespace
{

// Checks a table that ties enumerators to names and integers, using a small test enum and its own
// table. The lookups run in each direction, including ones that find nothing. Further tables are
// then built on the spot to show which entries may not stand together. The enumerators leave a
// gap, so 3 can serve as an integer that no entry covers.
enum class Colour_e
{
    eRed = 1,
    eGreen = 2,
    eBlue = 7
};

} // namespace

// This specialisation stands before the first use of the member and outside the unnamed namespace,
// because it belongs to a template of istd.
template <>
const istd::BiMap<Colour_e> istd::EnumMap<Colour_e>::items{
    {Colour_e::eRed, "red"}, {Colour_e::eGreen, "green"}, {Colour_e::eBlue, "blue"}};

namespace
{

TEST(EnumMap, LooksUpNamesValuesAndIntegers)
{
    const auto& items = istd::EnumMap<Colour_e>::items;
    EXPECT_EQ(items.ToString(Colour_e::eBlue), "blue");
    EXPECT_EQ(items.FromName("green"), Colour_e::eGreen);
    // Names match by exact case, and a miss gives an empty optional instead of an exception.
    EXPECT_EQ(items.FromName("Green"), std::nullopt);
    EXPECT_EQ(items.FromInteger(7), Colour_e::eBlue);
    EXPECT_EQ(items.FromInteger(3), std::nullopt);
    EXPECT_EQ(items.ValueToName().size(), 3u);
    EXPECT_EQ(items.IntToName().at(1), "red");
}

TEST(EnumMap, ValueWithoutNameIsInvalid)
{
    try
    {
        // The enum has a fixed underlying type, so casting 3 is well defined although no
        // enumerator has that value.
        istd::EnumMap<Colour_e>::items.ToString(static_cast<Colour_e>(3));
        FAIL();
    }
    catch (const istd::Exception& e)
    {
        EXPECT_STREQ(e.what(), "invalid value");
    }
}

TEST(EnumMap, TableWithSharedNameOrValueIsRefused)
{
    using Table = istd::BiMap<Colour_e>;
    // Turns the outcome into text that can be compared: the exception's message if the table is
    // refused, an empty string if it is built.
    const auto build = [](std::initializer_list<std::pair<Colour_e, const char*>> pairs)
    {
        try
        {
            Table table(pairs);
            return std::string();
        }
        catch (const istd::Exception& e)
        {
            return std::string(e.what());
        }
    };
    EXPECT_EQ(build({{Colour_e::eRed, "x"}, {Colour_e::eGreen, "x"}}),
              "invalid enum description table");
    // One value with two names would leave ToString without a single answer, so it is refused just
    // like one name for two values.
    EXPECT_EQ(build({{Colour_e::eRed, "x"}, {Colour_e::eRed, "y"}}),
              "invalid enum description table");
    EXPECT_EQ(build({{Colour_e::eRed, "x"}, {Colour_e::eGreen, "y"}}), "");
}

} // namespace
