// The answers routes share: a JSON document, the {"error": ...} of a refusal, 405 with the
// methods allowed, 503 with when to try again. The registry's routes, the rack page's, Redfish
// and /metrics answer through these, so clients see one shape.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/server/route.hpp"

namespace server
{

// DOCUMENT as one line of JSON text: UTF-8 kept as it is, bytes that are no UTF-8 replaced.
std::string JsonText(const nlohmann::json& document);

// DOCUMENT's JsonText and a line end, with STATUS.
RouteResponse JsonAnswer(int status, const nlohmann::json& document);

// {"error": TEXT} with STATUS.
RouteResponse JsonError(int status, std::string_view text);

// 405 naming the ALLOWED methods ("GET, PUT") in its Allow header and its error text.
RouteResponse MethodNotAllowed(std::string_view allowed);
// ANSWER as a 405 with the Allow header, for a route that words the refusal its own way.
RouteResponse MethodNotAllowed(std::string_view allowed, RouteResponse answer);

// 503 with Retry-After: the request may succeed when repeated a little later.
RouteResponse Unavailable(std::string_view text, unsigned retryAfterSeconds);

} // namespace server
