// A write of a node: the writer's checks, the body's value in the node's type, and the write's
// record.
#pragma once

#include <string_view>

#include "platform/mci/tree_node.hpp"
#include "platform/server/router.hpp"
#include "platform/server/server_context.hpp"

namespace server
{

// Writes REQUEST's body to NODE as a PUT of the node does, and logs the write once (who, where,
// what, how it ended; RECORDS bounds the refusals logged per address): 204; 400 for a value the
// node refuses, 405 for a node that is not writable, 502 when the hardware refuses it. Runs on
// the blocking pool under NODE's serial key (ServerOptions::serialKey).
RouteResponse WriteNodeLogged(WriteRecords& records, const RouteRequest& request,
                              mci::TreeNode& node);

// A PUT of the node at PATH: refused at once, and logged, while the daemon stops, from a page of
// another origin, from an untrusted writer, for no such node or one that is not writable;
// otherwise WriteNodeLogged as a blocking job under the node's serial key.
Dispatch PutNode(ServerContext& context, RouteRequest&& request, std::string_view path);

} // namespace server
