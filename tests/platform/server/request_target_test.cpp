// Percent-decoding of request targets: escapes, '+' in the query only, and the refused forms.
#include "platform/server/request_target.hpp"

#include <gtest/gtest.h>

namespace
{

TEST(ParseTarget, DecodesPathAndQuery)
{
    struct Row
    {
        std::string target;
        bool ok;
        std::string path;
        std::map<std::string, std::string> query;
    };
    // In the third row `+` becomes a space while `%2B` gives a real plus, the empty piece between
    // `&&` adds no entry, the first `n` wins, and `flag` without `=` maps to an empty value. In
    // the `k%3D` row, an escaped `=` or `&` stays inside its key or value, so splitting has to
    // come before decoding.
    const Row rows[] = {
        {"/api/v1/nodes/boards/icb", true, "/api/v1/nodes/boards/icb", {}},
        {"/a%20b/c+d%41%62", true, "/a b/c+dAb", {}},
        {"/h?sensor=a+b%2Bc&n=5&&n=6&flag",
         true,
         "/h",
         {{"sensor", "a b+c"}, {"n", "5"}, {"flag", ""}}},
        {"/p?k%3D=v%26w", true, "/p", {{"k=", "v&w"}}},
        {"/%zz", false, "", {}},
        {"/a%4", false, "", {}},
        {"/a%", false, "", {}},
        {"/a%00b", false, "", {}},
        {"/h?x=%0", false, "", {}},
    };
    for (const Row& row : rows)
    {
        std::string path;
        std::map<std::string, std::string> query;
        ASSERT_EQ(server::ParseTarget(row.target, path, query), row.ok) << row.target;
        // What a refused target leaves in the two outputs is not checked.
        if (row.ok)
        {
            EXPECT_EQ(path, row.path) << row.target;
            EXPECT_EQ(query, row.query) << row.target;
        }
    }
}

} // namespace
