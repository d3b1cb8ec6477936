// The health answer: 200 "ok" or the application's own status, 503 "failing", 500 when the
// provider throws, "stopping" once writes are refused.
#include "platform/server/health_route.hpp"

#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>

#include "platform/server/answers.hpp"

namespace server
{
namespace
{

RouteResponse Health(ServerContext& context, const RouteRequest& request)
{
    if (request.method != "GET")
    {
        return MethodNotAllowed("GET, HEAD");
    }
    std::function<nlohmann::json()> provider;
    {
        std::lock_guard<std::mutex> lock(context.healthMutex);
        provider = context.healthProvider;
    }
    nlohmann::json body = nlohmann::json::object();
    int status = 200;
    if (provider)
    {
        try
        {
            nlohmann::json extra = provider();
            if (extra.is_object())
            {
                body = std::move(extra);
            }
        }
        catch (const std::exception& e)
        {
            body["error"] = e.what();
            status = 500;
        }
        catch (...)
        {
            body["error"] = "Unknown exception";
            status = 500;
        }
    }
    if (status == 200)
    {
        // The application may judge itself "degraded" (still 200, so balancers do not flap) or
        // "failing" (503); stopping overrides both.
        const auto given = body.find("status");
        if (context.refuseWrites.load())
        {
            body["status"] = "stopping";
        }
        else if (given == body.end() || !given->is_string())
        {
            body["status"] = "ok";
        }
        else if (*given == "failing")
        {
            status = 503;
        }
    }
    else
    {
        body["status"] = "error";
    }
    return JsonAnswer(status, body);
}

} // namespace

void AddHealthRoute(Router& router, ServerContext& context)
{
    router.Add("/healthz", RouteMatch::Exact,
               [&context](RouteRequest&& request)
               { return Dispatch::Answer(Health(context, request)); });
}

} // namespace server
