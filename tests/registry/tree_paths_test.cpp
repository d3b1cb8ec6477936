// The serial key of the board tree: one per board subtree, one per other top-level node.
#include "registry/tree_paths.hpp"

#include <gtest/gtest.h>

namespace
{

TEST(SerialKey, OnePerBoardAndPerTopLevelNode)
{
    const std::pair<std::string, std::string> rows[] = {
        {"", "/"},
        {"boards", "boards"},
        {"boards/cpu1", "boards/cpu1"},
        {"boards/cpu1/sensors/ID_1/value", "boards/cpu1"},
        {"boards/cpu10/board_info", "boards/cpu10"},
        {"fans", "fans"},
        {"fans/fan_1", "fans"},
        {"simulator/boards/cpu1/delay_ms", "simulator"},
    };
    for (const auto& [path, key] : rows)
    {
        EXPECT_EQ(tree_paths::SerialKey(path), key) << path;
    }
}

} // namespace
