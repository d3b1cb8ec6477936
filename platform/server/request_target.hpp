// The request target ("/path?key=value&..."), percent-decoded.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace server
{

// Splits TARGET into its decoded PATH and QUERY ("+" is a blank in the query only; the first of
// repeated keys wins). False for a bad escape or an escaped NUL; PATH and QUERY are then
// unspecified.
bool ParseTarget(std::string_view target, std::string& path,
                 std::map<std::string, std::string>& query);

} // namespace server
