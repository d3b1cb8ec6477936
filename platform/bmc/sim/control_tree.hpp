// The "simulator" registry subtree over a simulated rack's state.
#pragma once

#include <memory>

#include "platform/bmc/sim/sim_state.hpp"
#include "platform/mci/tree_node.hpp"

namespace bmc::sim::detail
{

std::shared_ptr<mci::TreeNode> CreateControlTree(const std::shared_ptr<SimState>& state);

} // namespace bmc::sim::detail
