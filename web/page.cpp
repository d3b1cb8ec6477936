// The rack page's routes.
#include "web/page.hpp"

#include "platform/server/answers.hpp"
#include "web/page_files.hpp"

namespace web
{
namespace
{

// The closing slash is part of the prefix: "/web/app.js" leaves "app.js", while "/web" does not
// match and ends as a 404.
constexpr std::string_view c_filePrefix = "/web/";
constexpr std::string_view c_indexName = "index.html";

bool EndsWith(std::string_view text, std::string_view end)
{
    // The size is compared first, because the subtraction would wrap round for a name shorter than
    // the ending.
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

const PageFile* FindFile(std::string_view name)
{
    for (const PageFile& file : PageFiles())
    {
        if (file.name == name)
        {
            return &file;
        }
    }
    return nullptr;
}

// Plain text with nosniff, because the 404 body repeats the requested path: a browser shows it as
// text and does not read it as HTML.
server::RouteResponse Error(int status, std::string_view text)
{
    server::RouteResponse answer;
    answer.status = status;
    answer.contentType = "text/plain; charset=utf-8";
    answer.body = std::string(text) + "\n";
    answer.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return answer;
}

} // namespace

// The match is case-sensitive. A new kind of embedded file needs its type here: answers go out
// with nosniff, so a browser will not run a script sent as application/octet-stream.
std::string ContentTypeFor(std::string_view name)
{
    if (EndsWith(name, ".html"))
    {
        return "text/html; charset=utf-8";
    }
    if (EndsWith(name, ".js"))
    {
        return "text/javascript; charset=utf-8";
    }
    if (EndsWith(name, ".css"))
    {
        return "text/css; charset=utf-8";
    }
    if (EndsWith(name, ".svg"))
    {
        return "image/svg+xml";
    }
    return "application/octet-stream";
}

server::RouteResponse AnswerPageRequest(std::string_view method, std::string_view path)
{
    std::string_view name;
    if (path == "/")
    {
        name = c_indexName;
    }
    else if (path.substr(0, c_filePrefix.size()) == c_filePrefix)
    {
        name = path.substr(c_filePrefix.size());
    }
    // The file is looked up before the method is checked, so a POST to an unknown name gets 404
    // and only one to an existing file gets 405. An empty name, from "/web/" or a path outside
    // both routes, is never looked up.
    const PageFile* file = name.empty() ? nullptr : FindFile(name);
    if (file == nullptr)
    {
        return Error(404, "no such file: " + std::string(path));
    }
    if (method != "GET" && method != "HEAD")
    {
        return server::MethodNotAllowed("GET, HEAD", Error(405, "method not allowed; use GET"));
    }
    server::RouteResponse answer;
    answer.contentType = ContentTypeFor(file->name);
    answer.body = std::string(file->content);
    answer.headers = {
        {"Content-Security-Policy", std::string(c_contentSecurityPolicy)},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        // The files change with the binary: always asked again, so an upgraded daemon's page
        // never runs with an older script.
        {"Cache-Control", "no-cache"},
    };
    return answer;
}

} // namespace web
