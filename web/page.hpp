// The answers of the rack page's routes: GET / (the page) and GET /web/<file>.
//
// Only the embedded files are served, looked up by their exact name: no file system is read, so
// no request path can reach anything else. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/server/route.hpp"

namespace web
{

// Allows the page's own files and requests to the daemon only: no inline script or style, no
// frames, nothing from another site.
inline constexpr std::string_view c_contentSecurityPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; "
    "connect-src 'self'; frame-ancestors 'none'; base-uri 'none'; form-action 'self'";

// METHOD and PATH as the request gave them (the path without its query). PATH is "/" for the
// page or "/web/" + a file name; 404 for any other file, 405 for a method other than GET or HEAD.
server::RouteResponse AnswerPageRequest(std::string_view method, std::string_view path);

// "text/html; charset=utf-8" and the like, by the name's extension.
std::string ContentTypeFor(std::string_view name);

} // namespace web
