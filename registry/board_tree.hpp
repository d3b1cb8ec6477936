// Builds the registry subtrees this daemon publishes: "boards" with one subtree per reachable
// board, and the fans node.
//
// BuildBoardsNode runs once on the framework's thread before any worker starts; AddJoinedBoards
// later, for boards that answered after it. The nodes hold plain pointers to the pool's boards
// and sensors, which must outlive them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/mci/tree_node.hpp"

// "boards" / <short name> / "board_info" (eleven items) and "sensors" / "ID_<n>" (eleven leaves)
// for every local board in the pool's order. A board that is unreachable or fails while its
// subtree is built is logged at error level and left out whole. Failures of the pool itself
// (Instance, GetAllLocalBoardUris) propagate.
std::shared_ptr<mci::TreeNode> BuildBoardsNode();

// Adds to BOARDS, a published "boards" node, the subtree of every board the pool gives that it
// does not hold yet (a BMC that answered after the start); returns their short names. A board
// that fails while its subtree is built is logged as at the start and tried again next time.
// Safe while other threads read the tree; call from one thread at a time.
std::vector<std::string> AddJoinedBoards(mci::TreeNode& boards);

// The "fans" node with its six fans, or an empty pointer when its Init refused (no fan board).
std::shared_ptr<mci::TreeNode> CreateFansNode();
