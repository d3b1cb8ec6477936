// A small registry tree of typed leaves for the server and tool tests.
#pragma once

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/ireg/reg_node.hpp"
#include "tests/fakes/reg_leaves.hpp"

namespace testtree
{

using fakes::DoubleLeaf;
using fakes::IntLeaf;
using fakes::TextLeaf;

// boards/cpu1/sensors/ID_1/{value, valid, broken, nan}, boards/cpu1/label, boards/cpu10/count
struct Tree
{
    // Members are initialised before the constructor body runs, so each leaf exists by the time it
    // is attached. The tree keeps its own pointers to the leaves, letting a test reach one
    // directly without a path lookup.
    std::shared_ptr<mci::TreeNode> root = std::make_shared<ireg::RegNode>("", 0);
    std::shared_ptr<DoubleLeaf> value = std::make_shared<DoubleLeaf>("value", 6, 41.5);
    std::shared_ptr<IntLeaf> valid = std::make_shared<IntLeaf>("valid", 2, 1);
    std::shared_ptr<DoubleLeaf> broken = std::make_shared<DoubleLeaf>("broken", 2, 0);
    // NaN compares unequal even to itself, so a read of this leaf can't be checked with plain
    // equality.
    std::shared_ptr<DoubleLeaf> nan = std::make_shared<DoubleLeaf>("nan", 2, std::nan(""));
    std::shared_ptr<TextLeaf> label = std::make_shared<TextLeaf>("label", 6, "CPU \"one\"");
    std::shared_ptr<IntLeaf> count = std::make_shared<IntLeaf>("count", 6, 3);

    Tree()
    {
        broken->m_readError = "Problem accessing sensor id: 7 on board cpu1";
        auto boards = root->Add(std::make_shared<ireg::RegNode>("boards", 0));
        auto cpu1 = boards->Add(std::make_shared<ireg::RegNode>("cpu1", 0));
        // Add hands back the new child, so the chain goes down to ID_1. Attach hands back the node
        // it was called on, which makes the four leaves siblings.
        cpu1->Add(std::make_shared<ireg::RegNode>("sensors", 0))
            ->Add(std::make_shared<ireg::RegNode>("ID_1", 0))
            ->Attach(value)
            ->Attach(valid)
            ->Attach(broken)
            ->Attach(nan);
        cpu1->Attach(label);
        // "cpu10" begins with the text "cpu1", so a lookup that compares bare string prefixes
        // would mix up the two boards.
        boards->Add(std::make_shared<ireg::RegNode>("cpu10", 0))->Attach(count);
    }
};

} // namespace testtree
