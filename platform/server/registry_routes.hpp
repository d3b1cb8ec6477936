// The registry's own routes: nodes (GET, PUT), dump, events and health.
#pragma once

#include "platform/server/router.hpp"
#include "platform/server/server_context.hpp"

namespace server
{

// Adds /api/v1/nodes, /api/v1/dump, /api/v1/events and /healthz. Leaf reads and writes become
// blocking jobs keyed by the options' serialKey; CONTEXT outlives the router.
void AddRegistryRoutes(Router& router, ServerContext& context);

} // namespace server
