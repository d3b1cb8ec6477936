// The commands of talvor-reg over any transport.
#include "tools/reg_commands.hpp"

#include <array>
#include <stdexcept>

#include "tools/reg_format.hpp"

namespace tools
{
namespace
{

using nlohmann::json;

// A container has no "type" or a null one; a typed node counts as a leaf even when it has children
// as well.
bool IsLeaf(const json& node)
{
    return node.contains("type") && !node["type"].is_null();
}

// A number when the whole text reads as one, a string otherwise.
json ValueFromText(const std::string& text, bool forceText)
{
    if (!forceText && !text.empty())
    {
        // Parsing without exceptions: text that is not JSON comes back discarded. "41.5" is sent
        // as a number, while "007" (not valid JSON) and "true" (valid, but no number) are sent as
        // strings.
        json parsed = json::parse(text, nullptr, false);
        if (!parsed.is_discarded() && parsed.is_number())
        {
            return parsed;
        }
    }
    return text;
}

int List(const RegRequest& request, RegistryTransport& transport, std::ostream& out)
{
    // Two levels, because ListLines describes each child by the child's own leaves (name, value,
    // units, thresholds), which must therefore arrive as nodes and not as bare names.
    const json node = transport.GetNode(request.path, 2);
    if (request.asJson)
    {
        // For a container only the array of children is printed, without the node around it; a
        // leaf is printed whole.
        out << (IsLeaf(node) ? node : node["children"]).dump(2) << "\n";
        return 0;
    }
    for (const std::string& line : ListLines(node))
    {
        out << line << "\n";
    }
    return 0;
}

int Get(const RegRequest& request, RegistryTransport& transport, std::ostream& out)
{
    const json node = transport.GetNode(request.path, 0);
    // A container has no single value to print, so it takes the JSON form even without --json. A
    // failed read still prints its node here, and only the exit status 1 tells of it.
    if (request.asJson || !IsLeaf(node))
    {
        out << node.dump(2) << "\n";
        return node.contains("error") ? 1 : 0;
    }
    if (node.contains("error"))
    {
        // In text form a failed read is thrown, so RunRegTool prints it to the error stream and
        // the output stays empty.
        throw std::runtime_error(request.path + ": " + node["error"].get<std::string>());
    }
    out << ValueText(node) << "\n";
    return 0;
}

int Set(const RegRequest& request, RegistryTransport& transport, std::ostream& /*out*/)
{
    try
    {
        transport.Set(request.path, ValueFromText(request.value, request.asText));
    }
    catch (const RefusedError& e)
    {
        // A refusal does not have to name the node, so the path is put in front; other failures,
        // such as an unreachable daemon, pass through unchanged.
        throw std::runtime_error("set " + request.path + ": " + e.what());
    }
    return 0;
}

int Dump(const RegRequest& request, RegistryTransport& transport, std::ostream& out)
{
    if (request.asJson)
    {
        out << transport.GetNode(request.path, -1).dump(2) << "\n";
    }
    else
    {
        out << transport.Dump(request.path);
    }
    return 0;
}

int Watch(const RegRequest& request, RegistryTransport& transport, std::ostream& out)
{
    unsigned seen = 0;
    transport.Watch(request.path,
                    [&](const std::string& data)
                    {
                        // endl flushes, so a reader at the other end of a pipe gets each
                        // notification as it comes.
                        out << data << std::endl;
                        // With --count 3 the answers are true, true, false, which ends the watch
                        // right after the third line. With 0 the first test already holds and
                        // nothing is counted.
                        return request.count == 0 || ++seen < request.count;
                    });
    return 0;
}

// CheckedCommand enforces the two operand counts before a run, so the functions need not check
// them. The text after them completes the message "NAME takes ...", and the order here is the one
// RegCommandNames lists.
constexpr std::array<RegCommand, 5> c_commands{{
    {"ls", 1, 1, "PATH", &List},
    {"get", 1, 1, "PATH", &Get},
    {"set", 2, 2, "PATH VALUE", &Set},
    {"dump", 0, 1, "at most a PATH", &Dump},
    {"watch", 0, 1, "at most a PATH", &Watch},
}};

} // namespace

const RegCommand* FindRegCommand(const std::string& name)
{
    for (const RegCommand& command : c_commands)
    {
        if (name == command.name)
        {
            return &command;
        }
    }
    return nullptr;
}

std::string RegCommandNames()
{
    std::string names;
    for (const RegCommand& command : c_commands)
    {
        names += (names.empty() ? "" : ", ") + std::string(command.name);
    }
    return names;
}

} // namespace tools
