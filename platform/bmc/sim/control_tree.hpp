// The "simulator" registry subtree over a simulated rack's state.
#pragma once

#include <memory>
#include <string>

#include "platform/bmc/sim/sim_state.hpp"
#include "platform/mci/tree_node.hpp"

namespace bmc::sim::detail
{

std::shared_ptr<mci::TreeNode> CreateControlTree(const std::shared_ptr<SimState>& state);
// The "simulator/boards/<BOARD>" subtree of one board.
std::shared_ptr<mci::TreeNode> CreateBoardControlTree(const std::shared_ptr<SimState>& state,
                                                      const std::string& board);

} // namespace bmc::sim::detail
