// talvor-reg's text forms of the API's nodes.
#include "tools/reg_format.hpp"

#include <gtest/gtest.h>

namespace
{

using json = nlohmann::json;

// The type is "double" even when the value is text or null, so the expected texts below depend on
// the JSON value itself and not on the declared type.
json Leaf(const char* name, json value)
{
    return {{"name", name}, {"type", "double"}, {"value", std::move(value)}};
}

// The hc limit is fixed at 80, while hnc and lc can be null for a sensor without that limit. The
// name and units leaves supply the label and the unit in the listed line.
json Sensor(const char* id, json value, json hnc, json lc)
{
    return {{"name", id},
            {"type", nullptr},
            {"children",
             {Leaf("name", "Inlet"), Leaf("value", std::move(value)), Leaf("units", "degrees C"),
              Leaf("hnc", std::move(hnc)), Leaf("hc", 80.0), Leaf("lc", std::move(lc))}}};
}

TEST(ValueText, ReadingsInSixDigitsNoReadingAsADashErrorsNamed)
{
    struct Row
    {
        json node;
        const char* text;
    };
    // The last row carries an error and no value key, so the error text must be chosen before any
    // value is looked up. 41.342587654321 shortens to 41.3426, six significant digits, and 12.0
    // loses its fraction.
    for (const Row& row : std::vector<Row>{
             {Leaf("value", 41.342587654321), "41.3426"},
             {Leaf("value", 12.0), "12"},
             {Leaf("value", 6516), "6516"},
             {Leaf("value", nullptr), "-"},
             {Leaf("name", "12V main"), "12V main"},
             {{{"name", "value"}, {"type", "double"}, {"error", "timeout"}}, "<error: timeout>"},
         })
    {
        EXPECT_EQ(tools::ValueText(row.node), row.text) << row.node.dump();
    }
}

TEST(ListLines, SensorsGetAStateColumnAndTheFansTheirSixLeaves)
{
    const json sensors = {
        {"name", "sensors"},
        {"type", nullptr},
        {"children",
         {Sensor("ID_1", 41.3426, 70.0, 0.0), Sensor("ID_10", 75.5, 70.0, 0.0),
          Sensor("ID_2", nullptr, 70.0, 0.0), Sensor("ID_3", -3.0, nullptr, 0.0)}}};
    // The rows cover one state each: 75.5 lies over hnc 70 but under hc 80, and -3 lies under lc 0
    // with hnc null. Columns are padded to the widest entry, here ID_10/ and the 75.5 reading.
    EXPECT_EQ(tools::ListLines(sensors),
              (std::vector<std::string>{"ID_1/   Inlet = 41.3426 degrees C  normal",
                                        "ID_10/  Inlet = 75.5 degrees C     above HNC",
                                        "ID_2/   Inlet = - degrees C        no reading",
                                        "ID_3/   Inlet = -3 degrees C       below LC"}));

    // The fans node has a value of its own (the mean) and one leaf per fan: it lists the fans,
    // and shows as a node with children where it is listed.
    json fans = Leaf("fans", 4608.0);
    fans["children"] = {Leaf("left_front", 4608.0), Leaf("right_rear", nullptr)};
    EXPECT_EQ(tools::ListLines(fans),
              (std::vector<std::string>{"left_front = 4608", "right_rear = -"}));
    const json root = {{"name", ""}, {"type", nullptr}, {"children", {fans}}};
    EXPECT_EQ(tools::ListLines(root), std::vector<std::string>{"fans/  = 4608"});
    // A node without children is listed as itself, so listing a leaf gives one line and not an
    // empty result.
    EXPECT_EQ(tools::ListLines(Leaf("name", "Inlet")), std::vector<std::string>{"name = Inlet"});
}

} // namespace
