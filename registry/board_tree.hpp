// Builds the registry subtrees this daemon publishes: "boards" with one subtree per reachable
// board, and the fans node.
//
// Called once on the framework's thread before any worker starts; the nodes hold plain pointers
// to the pool's boards and sensors, which must outlive them.
#pragma once

#include <memory>

#include "platform/mci/tree_node.hpp"

// "boards" / <short name> / "board_info" (eleven items) and "sensors" / "ID_<n>" (eleven leaves)
// for every local board in the pool's order. A board that is unreachable or fails while its
// subtree is built is logged at error level and left out whole. Failures of the pool itself
// (Instance, GetAllLocalBoardUris) propagate.
std::shared_ptr<mci::TreeNode> BuildBoardsNode();

// The "fans" node with its six fans, or an empty pointer when its Init refused (no fan board).
std::shared_ptr<mci::TreeNode> CreateFansNode();
