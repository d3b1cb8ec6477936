// The registry paths of what the board tree publishes, for everyone who names a node of it
// (notifications, action events, the reading history, metrics, the page's routes): the one home
// of "boards/<short name>/sensors/ID_<n>".
#pragma once

#include <charconv>
#include <string>
#include <string_view>

#include "platform/bmc/bmc.hpp"

namespace tree_paths
{

inline constexpr std::string_view c_boards = "boards";
inline constexpr std::string_view c_sensors = "sensors";
inline constexpr std::string_view c_sensorPrefix = "ID_"; // + the sensor's number
inline constexpr std::string_view c_fans = "fans";

// "ID_<n>": a sensor's node name below its board's "sensors".
inline std::string SensorNodeName(bmc::SensorId id)
{
    return std::string(c_sensorPrefix) + std::to_string(id);
}

// "boards/<board>"
inline std::string BoardPath(std::string_view board)
{
    return std::string(c_boards).append("/").append(board);
}

// OUT = "boards/<board>/sensors/ID_", the start of every sensor path of BOARD; a buffer kept
// by a caller that names many sensors allocates once.
inline void AssignSensorsPrefix(std::string& out, std::string_view board)
{
    out.assign(c_boards).append("/").append(board).append("/").append(c_sensors).append("/").append(
        c_sensorPrefix);
}

// OUT = "boards/<board>/sensors/ID_<id>".
inline void AssignSensorPath(std::string& out, std::string_view board, bmc::SensorId id)
{
    AssignSensorsPrefix(out, board);
    char digits[16];
    const auto written = std::to_chars(digits, digits + sizeof digits, id);
    out.append(digits, written.ptr);
}

inline std::string SensorPath(std::string_view board, bmc::SensorId id)
{
    std::string path;
    AssignSensorPath(path, board, id);
    return path;
}

// The key under which the server serialises the board calls of the node at PATH (no leading
// "/"): "boards/<board>" for a board's subtree, so a board that hangs holds up no other one;
// else the first component ("fans", "simulator"); "/" for the root.
inline std::string SerialKey(std::string_view path)
{
    if (path.empty())
    {
        return "/";
    }
    const std::size_t first = path.find('/');
    if (path.substr(0, first) != c_boards || first == std::string_view::npos)
    {
        return std::string(path.substr(0, first));
    }
    return std::string(path.substr(0, path.find('/', first + 1)));
}

} // namespace tree_paths
