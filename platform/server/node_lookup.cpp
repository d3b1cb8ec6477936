// Walking the tree by the components of a path.
#include "platform/server/node_lookup.hpp"

#include <string>

#include "platform/server/answers.hpp"

namespace server
{

// Resolves a path one component at a time from the root down, so a leading, doubled or trailing
// slash changes nothing and an empty path gives the root itself; NoSuchNode words the 404 for a
// null result.
mci::TreeNode* FindNode(mci::TreeNode& root, std::string_view path)
{
    mci::TreeNode* node = &root;
    while (node != nullptr && !path.empty())
    {
        const std::size_t slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
        if (name.empty())
        {
            continue;
        }
        mci::TreeNode* next = nullptr;
        for (const auto& child : node->GetChildren())
        {
            if (child->GetName() == name)
            {
                next = child.get();
                break;
            }
        }
        // Null after an unmatched name, which ends the loop: when "a" has no child "b", "a/b/c"
        // stops there and "c" is never looked up.
        node = next;
    }
    return node;
}

RouteResponse NoSuchNode(std::string_view path)
{
    while (!path.empty() && path.front() == '/')
    {
        path.remove_prefix(1);
    }
    return JsonError(404, "No such node: " + std::string(path));
}

} // namespace server
