// The registry's own routes: nodes (GET, PUT), dump, events and health.
#pragma once

#include <string>
#include <string_view>

#include "platform/mci/tree_node.hpp"
#include "platform/server/router.hpp"
#include "platform/server/server_context.hpp"

namespace server
{

// The node at PATH below ROOT ("a/b"; empty components are skipped), null when none. Touches no
// reference count: nodes are never removed while the server runs.
mci::TreeNode* FindNode(mci::TreeNode& root, std::string_view path);

// Writes REQUEST's body to NODE as a PUT of the node does, and logs the write once (who, where,
// what, how it ended; RECORDS bounds the refusals logged per address): 204; 400 for a value the
// node refuses, 405 for a node that is not writable, 502 when the hardware refuses it. Runs on
// the blocking pool under NODE's serial key (ServerOptions::serialKey).
RouteResponse WriteNodeLogged(WriteRecords& records, const RouteRequest& request,
                              mci::TreeNode& node);

// Adds /api/v1/nodes, /api/v1/dump, /api/v1/events and /healthz. Leaf reads and writes become
// blocking jobs keyed by the options' serialKey; CONTEXT outlives the router.
void AddRegistryRoutes(Router& router, ServerContext& context);

} // namespace server
