// Creates registry nodes: construct, then Init; a node that refuses Init is not created.
#pragma once

#include <memory>
#include <utility>

#include "platform/mci/tree_node.hpp"

namespace mci
{

// The structure of nodes that live in this process (the only kind there is here).
struct LocalNodeStructure
{
};

namespace factory
{

// Constructor exceptions go to the caller. Returns an empty pointer when Init returns false.
template <typename T, typename Structure = LocalNodeStructure, typename... Args>
std::shared_ptr<TreeNode> Create(Args&&... args)
{
    std::shared_ptr<TreeNode> node = std::make_shared<T>(std::forward<Args>(args)...);
    if (!node->Init())
    {
        return {};
    }
    return node;
}

} // namespace factory
} // namespace mci
