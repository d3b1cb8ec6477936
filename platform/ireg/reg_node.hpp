// The base of the daemon's registry nodes: a tree node with a name and flags (0 container,
// 2 read-only leaf, 6 readable and writable leaf). Leaves override OnGetValueType, OnGetSize
// and the OnGet/OnSet forms of their type.
#pragma once

#include <string>

#include "platform/mci/tree_node.hpp"

namespace ireg
{

class RegNode : public mci::TreeNode
{
public:
    RegNode(std::string name, unsigned flags) : mci::TreeNode(std::move(name), flags) {}
};

} // namespace ireg
