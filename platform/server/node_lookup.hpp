// A node of the tree found by its path, and the answer when there is none.
#pragma once

#include <string_view>

#include "platform/mci/tree_node.hpp"
#include "platform/server/route.hpp"

namespace server
{

// The node at PATH below ROOT ("a/b"; empty components are skipped), null when none. Touches no
// reference count: nodes are never removed while the server runs.
mci::TreeNode* FindNode(mci::TreeNode& root, std::string_view path);

// 404 naming PATH without its leading slashes.
RouteResponse NoSuchNode(std::string_view path);

} // namespace server
