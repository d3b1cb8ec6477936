// The key that serialises the board calls of a registry node: the server runs the calls of one
// key one at a time, in order, and those of other keys beside them. The application that knows
// its tree gives the rule; the server's own knows no more than the top level.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace server
{

// The key of the node at registry PATH ("a/b", no leading "/"). Called on any server thread.
using SerialKeyRule = std::function<std::string(std::string_view path)>;

// The first component of PATH ("fans" for "fans/fan_1"); "/" for the root.
inline std::string TopLevelKey(std::string_view path)
{
    return path.empty() ? std::string("/") : std::string(path.substr(0, path.find('/')));
}

} // namespace server
