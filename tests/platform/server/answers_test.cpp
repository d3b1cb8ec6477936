// The answers every route shares: what a client reads of a refusal.
#include "platform/server/answers.hpp"

#include <gtest/gtest.h>

namespace
{

// Compares whole responses built by the answer helpers: status, body, content type and the headers
// that tell a client what to do next. Header looks a name up by exact spelling and gives an empty
// string when it is missing, so an empty allow or retryAfter in a row expects no such value.
std::string Header(const server::RouteResponse& response, const std::string& name)
{
    std::string value;
    for (const auto& [key, text] : response.headers)
    {
        if (key == name)
        {
            EXPECT_TRUE(value.empty()) << name << " given twice";
            value = text;
        }
    }
    return value;
}

TEST(Answers, RefusalsKeepTheirBodyAndNameWhatIsAllowed)
{
    struct Row
    {
        server::RouteResponse response;
        int status;
        std::string body, allow, retryAfter;
    };
    // A refusal that already has its own wording: MethodNotAllowed must turn its 400 into 405 and
    // add Allow, while body and content type stay.
    server::RouteResponse worded;
    worded.status = 400;
    worded.contentType = "text/plain";
    worded.body = "only reads here\n";
    const Row rows[] = {
        {server::MethodNotAllowed("GET, HEAD"), 405,
         "{\"error\":\"method not allowed; use GET, HEAD\"}\n", "GET, HEAD", ""},
        {server::MethodNotAllowed("GET", worded), 405, "only reads here\n", "GET", ""},
        {server::Unavailable("busy", 5), 503, "{\"error\":\"busy\"}\n", "", "5"},
        {server::JsonError(404, "No \"such\"\nnode"), 404,
         "{\"error\":\"No \\\"such\\\"\\nnode\"}\n", "", ""},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.body);
        EXPECT_EQ(row.response.status, row.status);
        EXPECT_EQ(row.response.body, row.body);
        EXPECT_EQ(Header(row.response, "Allow"), row.allow);
        EXPECT_EQ(Header(row.response, "Retry-After"), row.retryAfter);
    }
    EXPECT_EQ(server::MethodNotAllowed("GET", worded).contentType, "text/plain");
}

TEST(Answers, JsonDocumentsAreOneLineAndSurviveBytesThatAreNoUtf8)
{
    // The lone byte ff is not valid UTF-8 and comes out as the replacement character, ef bf bd,
    // instead of making the dump throw; the valid c3 a9 passes unchanged. Keys appear sorted
    // because nlohmann::json keeps objects ordered by key, so "bad" precedes "name".
    const server::RouteResponse answer =
        server::JsonAnswer(200, {{"name", "fan\xc3\xa9"}, {"bad", "a\xff"}});
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, "application/json");
    EXPECT_EQ(answer.body, "{\"bad\":\"a\xef\xbf\xbd\",\"name\":\"fan\xc3\xa9\"}\n");
    // JsonText gives the bare document; the closing newline belongs to JsonAnswer's body.
    EXPECT_EQ(server::JsonText(nlohmann::json::array({1, "x"})), "[1,\"x\"]");
}

} // namespace
