// The server's own serial key, for an application that gives no finer one: the top level.
#include "platform/server/serial_key.hpp"

#include <gtest/gtest.h>

namespace
{

TEST(TopLevelKey, OnePerTopLevelNode)
{
    const std::pair<std::string, std::string> rows[] = {
        {"", "/"},
        {"boards", "boards"},
        {"boards/cpu1/sensors/ID_1/value", "boards"},
        {"fans/fan_1", "fans"},
    };
    for (const auto& [path, key] : rows)
    {
        EXPECT_EQ(server::TopLevelKey(path), key) << path;
    }
}

} // namespace
