// Which route takes a path: the exact one, then the longest prefix by whole components.
#include "platform/server/router.hpp"

#include <gtest/gtest.h>

namespace
{

// The handler ignores the request and answers with the name it was given, so the body of a
// response tells which route was taken. The name is captured by copy and outlives the caller's
// string.
server::RouteHandler Named(const std::string& name)
{
    return [name](const server::RouteRequest&)
    {
        server::RouteResponse response;
        response.body = name;
        return response;
    };
}

struct MatchRow
{
    std::string path;
    std::string route; // the body of the route that answers; "404" for none
};

void PrintTo(const MatchRow& row, std::ostream* out)
{
    *out << '"' << row.path << "\" -> " << row.route;
}

class RouterMatch : public ::testing::TestWithParam<MatchRow>
{
};

TEST_P(RouterMatch, TakesTheRightRoute)
{
    server::Router router;
    // Two routes may share a path if their match kinds differ. The exact one takes "/a" alone,
    // while "/a/" and "/a/x" fall to the prefix.
    router.Add("/a", server::RouteMatch::Exact, Named("exact a"), false);
    router.Add("/a", server::RouteMatch::Prefix, Named("prefix a"), false);
    router.Add("/a/b", server::RouteMatch::Prefix, Named("prefix a/b"), false);
    // With the slash at its end this prefix takes "/files/x.js" but not "/files" itself.
    router.Add("/files/", server::RouteMatch::Prefix, Named("files"), false);
    router.Add("/root", server::RouteMatch::Prefix, Named("root"), true);
    server::RouteRequest request;
    request.path = GetParam().path;
    server::Dispatch dispatch = router.Plan(std::move(request));
    // Only "/root" was added with true, so its response comes from running the job; for the other
    // rows Plan has already put it in answer.
    const server::RouteResponse response =
        dispatch.kind == server::Dispatch::Kind_e::eBlocking ? dispatch.job() : dispatch.answer;
    EXPECT_EQ(response.status == 404 ? "404" : response.body, GetParam().route);
}

// "/a/bc" starts with the characters of "/a/b", but "bc" is another component, so the shorter
// prefix "/a" answers. "/ab" fails against "/a" for the same reason and has nothing to fall back
// on.
INSTANTIATE_TEST_SUITE_P(Paths, RouterMatch,
                         ::testing::Values(MatchRow{"/a", "exact a"}, MatchRow{"/a/", "prefix a"},
                                           MatchRow{"/a/x", "prefix a"},
                                           MatchRow{"/a/b", "prefix a/b"},
                                           MatchRow{"/a/b/c", "prefix a/b"},
                                           MatchRow{"/a/bc", "prefix a"}, MatchRow{"/ab", "404"},
                                           MatchRow{"/files/x.js", "files"},
                                           MatchRow{"/files", "404"},
                                           MatchRow{"/root/deep/er", "root"}, MatchRow{"", "404"}));

TEST(Router, MayBlockRoutesBecomeJobsAndFailuresAnswer500)
{
    server::Router router;
    router.Add("/slow", server::RouteMatch::Exact, Named("slow"), true);
    router.Add(
        "/fails", server::RouteMatch::Exact,
        [](const server::RouteRequest&) -> server::RouteResponse
        { throw std::runtime_error("no data"); },
        false);
    // A second route with the same path and match kind is refused at Add, even though its handler
    // and flag differ.
    EXPECT_THROW(router.Add("/slow", server::RouteMatch::Exact, Named("again"), false),
                 std::logic_error);
    EXPECT_THROW(router.Add("relative", server::RouteMatch::Exact, Named("x"), false),
                 std::logic_error);

    server::RouteRequest slow;
    slow.path = "/slow";
    server::Dispatch dispatch = router.Plan(std::move(slow));
    ASSERT_EQ(dispatch.kind, server::Dispatch::Kind_e::eBlocking);
    EXPECT_EQ(dispatch.serialKey, "");
    EXPECT_EQ(dispatch.job().body, "slow");

    server::RouteRequest fails;
    fails.path = "/fails";
    dispatch = router.Plan(std::move(fails));
    // What the handler throws inside Plan does not reach the caller: it becomes a 500 whose JSON
    // body carries the text of what().
    ASSERT_EQ(dispatch.kind, server::Dispatch::Kind_e::eAnswer);
    EXPECT_EQ(dispatch.answer.status, 500);
    EXPECT_EQ(dispatch.answer.body, "{\"error\":\"no data\"}\n");
}

} // namespace
