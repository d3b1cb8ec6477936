// JSON text of nodes and notifications must parse and say what the leaf gave.
#include "platform/server/node_json.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "test_tree.hpp"

namespace
{

std::string NotificationJson(const mci::Notification& notification)
{
    std::string out = "ahead ";
    server::AppendNotificationJson(out, notification, notification.time.ToString());
    EXPECT_EQ(out.rfind("ahead ", 0), 0u);
    return out.substr(6);
}

TEST(NodeJson, StringsAreEscapedAndInvalidUtf8Replaced)
{
    struct Row
    {
        std::string raw;
        std::string decoded;
    };
    const Row rows[] = {
        {"plain", "plain"},
        {"q\"b\\s\n\t", "q\"b\\s\n\t"},
        {std::string("nul\0x", 5), std::string("nul\0x", 5)},
        {"\x01\x1f\x7f", "\x01\x1f\x7f"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {"bad\xff", "bad\xef\xbf\xbd"},
        {"cut\xe2\x82", "cut\xef\xbf\xbd\xef\xbf\xbd"},
        {"over\xc0\xaf", "over\xef\xbf\xbd\xef\xbf\xbd"},
        {"surrogate\xed\xa0\x80", "surrogate\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
    };
    for (const Row& row : rows)
    {
        std::string out;
        server::AppendJsonString(out, row.raw);
        const nlohmann::json parsed = nlohmann::json::parse(out, nullptr, false);
        ASSERT_FALSE(parsed.is_discarded()) << out;
        EXPECT_EQ(parsed.get<std::string>(), row.decoded) << out;
    }
}

TEST(NodeJson, NotificationCarriesItsValueType)
{
    mci::Notification notification;
    notification.path = "boards/cpu1/sensors/ID_1/value";
    notification.type = 1;
    for (const istd::Any& value : {istd::Any(72.5), istd::Any(3), istd::Any(std::string("hot")),
                                   istd::Any(std::nan("")), istd::Any()})
    {
        notification.value = value;
        const auto parsed = nlohmann::json::parse(NotificationJson(notification));
        EXPECT_EQ(parsed["path"], notification.path);
        EXPECT_EQ(parsed["type"], 1);
        EXPECT_EQ(parsed["time"], notification.time.ToString());
        if (value.type() == typeid(double) && !std::isnan(boost::any_cast<double>(value)))
        {
            EXPECT_EQ(parsed["value"], 72.5);
        }
        else if (value.type() == typeid(int))
        {
            EXPECT_EQ(parsed["value"], 3);
        }
        else if (value.type() == typeid(std::string))
        {
            EXPECT_EQ(parsed["value"], "hot");
        }
        else
        {
            EXPECT_TRUE(parsed["value"].is_null());
        }
    }
}

TEST(NodeJson, OnlyNotificationsThatNameTheirTypeHaveAnEvent)
{
    mci::Notification notification;
    notification.path = "boards/proc1";
    for (const auto& [type, name] :
         std::vector<std::pair<int, const char*>>{{mci::enums::eValueChanged, nullptr},
                                                  {mci::enums::eLimitExceeded, nullptr},
                                                  {mci::enums::eFirstOwnType, "power_down"},
                                                  {99, nullptr}})
    {
        notification.type = type;
        notification.event = name;
        const auto parsed = nlohmann::json::parse(NotificationJson(notification));
        EXPECT_EQ(parsed["type"], type);
        if (name == nullptr)
        {
            EXPECT_FALSE(parsed.contains("event")) << type;
        }
        else
        {
            EXPECT_EQ(parsed["event"], name);
        }
    }
}

TEST(NodeJson, DoublesRoundTrip)
{
    for (double value : {0.1, 1e-300, 123456789.125, -0.0, 1e21, 41.5})
    {
        testtree::DoubleLeaf leaf("x", 2, value);
        std::string out;
        server::AppendNodeJson(out, leaf, 0);
        EXPECT_EQ(nlohmann::json::parse(out)["value"].get<double>(), value) << out;
    }
}

} // namespace
