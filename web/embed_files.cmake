# Writes OUTPUT, a C++ file holding every file of FILES (a ;-list) as a byte array, named by its
# file name. Run by the web library's build step: cmake -DOUTPUT=... -DFILES=... -P this file.
set(arrays "")
set(entries "")
set(index 0)
foreach(file IN LISTS FILES)
    get_filename_component(name ${file} NAME)
    file(READ ${file} hex HEX)
    string(LENGTH "${hex}" digits)
    math(EXPR size "${digits} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND arrays "constexpr char c_file${index}[] = {${bytes} 0};\n")
    string(APPEND entries "    {\"${name}\", {c_file${index}, ${size}}},\n")
    math(EXPR index "${index} + 1")
endforeach()
file(
    WRITE ${OUTPUT}.tmp
    "// Generated at build time from the files of web/; do not edit.
#include \"web/page_files.hpp\"

namespace web
{
namespace
{
${arrays}
constexpr PageFile c_files[] = {
${entries}};
} // namespace

std::span<const PageFile> PageFiles()
{
    return c_files;
}

} // namespace web
")
# Only a changed content touches the output, so an unchanged page rebuilds nothing.
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
