// The rack page's files (web/*.html, *.js, *.css), embedded in the binary at build time so the
// daemon serves its page with nothing installed beside it.
#pragma once

#include <span>
#include <string_view>

namespace web
{

struct PageFile
{
    std::string_view name;    // the file name, without a folder
    std::string_view content; // the bytes, alive for the whole process
};

std::span<const PageFile> PageFiles();

} // namespace web
