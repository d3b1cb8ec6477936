// The shared answers' bodies and headers.
#include "platform/server/answers.hpp"

#include <utility>

#include "platform/server/node_json.hpp"

namespace server
{

// Builds the responses that routes return, with JSON bodies that end in a newline. JsonAnswer
// serializes a document, while JsonError writes its one-member object directly; the 405 and 503
// helpers start from JsonError and append the header that belongs to their status. Invalid UTF-8
// is replaced here because dump would otherwise throw while an answer is being built.
std::string JsonText(const nlohmann::json& document)
{
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

RouteResponse JsonAnswer(int status, const nlohmann::json& document)
{
    RouteResponse response;
    response.status = status;
    response.body = JsonText(document) + "\n";
    return response;
}

RouteResponse JsonError(int status, std::string_view text)
{
    RouteResponse response;
    response.status = status;
    response.body = "{\"error\":";
    // Neither literal around it has quotes for the value, so AppendJsonString has to write them as
    // well as the escapes.
    AppendJsonString(response.body, text);
    response.body += "}\n";
    return response;
}

RouteResponse MethodNotAllowed(std::string_view allowed)
{
    return MethodNotAllowed(allowed,
                            JsonError(405, "method not allowed; use " + std::string(allowed)));
}

RouteResponse MethodNotAllowed(std::string_view allowed, RouteResponse answer)
{
    // Overwrites whatever status the route's answer carried; its body and other headers stay.
    answer.status = 405;
    answer.headers.emplace_back("Allow", std::string(allowed));
    return answer;
}

RouteResponse Unavailable(std::string_view text, unsigned retryAfterSeconds)
{
    RouteResponse response = JsonError(503, text);
    response.headers.emplace_back("Retry-After", std::to_string(retryAfterSeconds));
    return response;
}

} // namespace server
