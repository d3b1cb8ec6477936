/*
 * Requests go straight to the page's answer function, with no server running, and the status,
 * headers and body are checked. Known paths must return the same bytes as the files in the source
 * tree, which are read at run time from a directory taken from the environment. Other paths must
 * give 404 and writing methods 405. A last test scans the embedded HTML for constructs that the
 * content security policy would block.
 */
#include "web/page.hpp"

#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "web/page_files.hpp"

namespace
{

// Returns the first header whose name matches exactly, case included, and an empty string when
// there is none. A test for an absent header therefore checks for emptiness.
std::string Header(const server::RouteResponse& answer, const std::string& name)
{
    for (const auto& [key, value] : answer.headers)
    {
        if (key == name)
        {
            return value;
        }
    }
    return {};
}

// Falls back to the current directory when the variable is unset. Binary mode keeps line endings
// as they are, since the result is compared byte for byte. A file that cannot be opened gives an
// empty string, so the comparison fails for any page with content.
std::string SourceFile(const std::string& relative)
{
    const char* root = std::getenv("TALVOR_SOURCE_DIR");
    std::ifstream in(std::string(root ? root : ".") + "/" + relative, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

struct FileCase
{
    // Doubles as the test's name suffix, so it must be unique and made of letters, digits or
    // underscores, as googletest requires.
    const char* name;
    const char* path;
    const char* file;
    const char* contentType;
};

class PageFiles : public testing::TestWithParam<FileCase>
{
};

} // namespace

TEST_P(PageFiles, ServesTheFileAsBuiltWithItsTypeAndPolicy)
{
    const server::RouteResponse answer = web::AnswerPageRequest("GET", GetParam().path);
    EXPECT_EQ(answer.status, 200);
    EXPECT_EQ(answer.contentType, GetParam().contentType);
    // The embedded bytes are the file of the tree: a stale embedding fails here.
    EXPECT_EQ(answer.body, SourceFile(std::string("web/") + GetParam().file));
    EXPECT_EQ(Header(answer, "Content-Security-Policy"), web::c_contentSecurityPolicy);
    EXPECT_EQ(Header(answer, "Cache-Control"), "no-cache");
    EXPECT_EQ(Header(answer, "X-Content-Type-Options"), "nosniff");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PageFiles,
    testing::Values(FileCase{"Root", "/", "index.html", "text/html; charset=utf-8"},
                    FileCase{"Index", "/web/index.html", "index.html", "text/html; charset=utf-8"},
                    FileCase{"Script", "/web/app.js", "app.js", "text/javascript; charset=utf-8"},
                    FileCase{"Style", "/web/style.css", "style.css", "text/css; charset=utf-8"}),
    [](const testing::TestParamInfo<FileCase>& row) { return row.param.name; });

TEST(PageRoutes, AnythingButAnEmbeddedFileIsNotFound)
{
    // The paths as the server hands them over, already decoded.
    for (const char* path :
         {"/web/", "/web", "/web/nope.js", "/web/../CMakeLists.txt", "/web/../../etc/passwd",
          "/web//app.js", "/web/./app.js", "/web/page.cpp", "/web/embed_files.cmake", "/index.html",
          "/webapp.js", "/web/app.js/", "/web/APP.JS", "//", ""})
    {
        // Names must match exactly: a doubled slash, a dot segment, a trailing slash or different
        // letter case is not folded into a known path. Sources lying beside the page, such as
        // page.cpp, are not served either.
        const server::RouteResponse answer = web::AnswerPageRequest("GET", path);
        EXPECT_EQ(answer.status, 404) << path;
        EXPECT_EQ(answer.contentType, "text/plain; charset=utf-8") << path;
    }
}

TEST(PageRoutes, OnlyReadsAreAllowed)
{
    EXPECT_EQ(web::AnswerPageRequest("HEAD", "/").status, 200);
    for (const char* method : {"PUT", "POST", "DELETE"})
    {
        // The path is one that GET serves, so the 405 comes from the method alone. The Allow
        // header must name the two methods that work.
        const server::RouteResponse answer = web::AnswerPageRequest(method, "/web/app.js");
        EXPECT_EQ(answer.status, 405) << method;
        EXPECT_EQ(Header(answer, "Allow"), "GET, HEAD") << method;
        EXPECT_TRUE(Header(answer, "Content-Security-Policy").empty());
    }
}

TEST(PageRoutes, ThePageHasNoInlineScriptOrStyleThePolicyWouldBlock)
{
    // A script element without src, an on... handler, a javascript: link or a style attribute
    // would be refused by the browser under the policy, and the page would break silently.
    const std::regex inlineScript(R"(<script(?![^>]*\bsrc=)[^>]*>)", std::regex::icase);
    // The whitespace required before "on" keeps an attribute such as data-only from matching,
    // while onclick after a space is caught. The style pattern below works the same way.
    const std::regex handler(R"(<[^>]+\son[a-z]+\s*=)", std::regex::icase);
    const std::regex styleAttribute(R"(<[^>]+\sstyle\s*=)", std::regex::icase);
    for (const web::PageFile& file : web::PageFiles())
    {
        // Only HTML files are scanned, because a script may hold the same character sequences as
        // ordinary code. Finding the prefix at position 0 also accepts a type followed by a
        // charset.
        if (web::ContentTypeFor(file.name).rfind("text/html", 0) != 0)
        {
            continue;
        }
        const std::string html(file.content);
        EXPECT_FALSE(std::regex_search(html, inlineScript)) << file.name;
        EXPECT_FALSE(std::regex_search(html, handler)) << file.name;
        EXPECT_FALSE(std::regex_search(html, styleAttribute)) << file.name;
        EXPECT_EQ(html.find("javascript:"), std::string::npos) << file.name;
        EXPECT_EQ(html.find("<style"), std::string::npos) << file.name;
    }
}
