// Tests of the fan table on its own: rows read from the settings with their places, the check's
// verdict by the lowest threshold it is given, and the row that holds a temperature.
#include "modules/fan_table.hpp"

#include <gtest/gtest.h>

#include "platform/icfg/configuration.hpp"

namespace
{

FanTable Table(const std::string& rows)
{
    const icfg::Configuration config = icfg::Configuration::FromText(
        "<cfg>\n<temperature_control>\n<fans>\n" + rows + "</fans>\n</temperature_control>\n</cfg>",
        "test.xml");
    return FanTable::FromSettings(*config.FindElements("temperature_control").front());
}

// Each row's upper limit is the next one's lower limit, so 40 and 60 belong to two rows on paper.
const std::string c_threeRows = R"(<set lower="0" upper="40" rpm="2500"/>
<set lower="40" upper="60" rpm="4000"/>
<set lower="60" upper="70" rpm="6500"/>
)";

TEST(FanTable, RowsComeInTheirOrderWithUnreadableValuesAsZeroAndOtherChildrenIgnored)
{
    const FanTable table = Table(R"(<set lower="0" upper="40" rpm="2500"/>
<note/>
<set lower="40" upper="x"/>
)");
    // Both the unreadable "x" and the missing rpm become 0; the row is kept, and the note between
    // the rows leaves no gap.
    EXPECT_EQ(table.Rows(), (std::vector<FanTable::Row>{{0, 40, 2500}, {40, 0, 0}}));
    EXPECT_EQ(table.Text(), "0, 40 -> 2500; 40, 0 -> 0");
    EXPECT_TRUE(Table("").Empty());
    EXPECT_EQ(Table("").Text(), "");
}

TEST(FanTable, TheCheckNamesTheFirstRefusedRowByItsPlace)
{
    const FanTable table = Table(c_threeRows);
    EXPECT_FALSE(table.FindFault(70.0)) << "an upper limit at the threshold holds";
    const std::optional<FanTable::Fault> fault = table.FindFault(65.0);
    ASSERT_TRUE(fault);
    EXPECT_EQ(fault->where, "test.xml:6");
    EXPECT_EQ(fault->text, "Upper temperature limit is invalid: 70 > 65");
    EXPECT_FALSE(Table("").FindFault(0.0)) << "an empty table is no fault";
}

TEST(FanTable, RowOfATemperatureIsTheFirstWhoseUpperLimitItDoesNotPass)
{
    const FanTable table = Table(c_threeRows);
    const struct
    {
        double temperature;
        std::size_t row;
    } cases[] = {{-5.0, 0}, {40.0, 0}, {40.5, 1}, {60.0, 1}, {65.0, 2}, {100.0, 2}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(table.RowOf(c.temperature), c.row) << c.temperature;
    }
}

} // namespace
