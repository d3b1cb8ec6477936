// /healthz: the application's own judgement of itself, with the server's state over it.
#pragma once

#include "platform/server/router.hpp"
#include "platform/server/server_context.hpp"

namespace server
{

// Adds /healthz, answered on the I/O thread from CONTEXT's health provider; CONTEXT outlives
// the router.
void AddHealthRoute(Router& router, ServerContext& context);

} // namespace server
