// gzip through zlib's deflate, at a level that costs a scrape little CPU.
#include "platform/metrics/gzip.hpp"

#include <cctype>
#include <stdexcept>

#include <zlib.h>

namespace metrics
{
namespace
{

std::string_view Trim(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())) != 0)
    {
        text.remove_prefix(1);
    }
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())) != 0)
    {
        text.remove_suffix(1);
    }
    return text;
}

bool IsCodingName(std::string_view coding, std::string_view name)
{
    if (coding.size() != name.size())
    {
        return false;
    }
    for (std::size_t i = 0; i < coding.size(); ++i)
    {
        if (std::tolower(static_cast<unsigned char>(coding[i])) != name[i])
        {
            return false;
        }
    }
    return true;
}

// "q=0", "q=0.0", "q=0.000" refuse the coding; anything else admits it.
bool IsRefused(std::string_view parameters)
{
    const std::size_t q = parameters.find("q=");
    if (q == std::string_view::npos)
    {
        return false;
    }
    const std::string_view value = Trim(parameters.substr(q + 2));
    return !value.empty() && value[0] == '0' &&
           value.find_first_of("123456789") == std::string_view::npos;
}

} // namespace

bool AcceptsGzip(std::string_view acceptEncoding)
{
    while (!acceptEncoding.empty())
    {
        const std::size_t comma = acceptEncoding.find(',');
        const std::string_view item = acceptEncoding.substr(0, comma);
        acceptEncoding =
            comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
        const std::size_t semicolon = item.find(';');
        const std::string_view coding = Trim(item.substr(0, semicolon));
        const std::string_view parameters =
            semicolon == std::string_view::npos ? std::string_view() : item.substr(semicolon + 1);
        if ((IsCodingName(coding, "gzip") || coding == "*") && !IsRefused(parameters))
        {
            return true;
        }
    }
    return false;
}

std::string Gzip(std::string_view text)
{
    // Level 1: a 100 x 100 rack's text shrinks about as much as at the default level, for a
    // fraction of the time.
    constexpr int c_level = 1;
    constexpr int c_gzipWindow = 15 + 16; // 32 KiB window, gzip header and trailer
    constexpr int c_memoryLevel = 8;
    z_stream stream{};
    if (deflateInit2(&stream, c_level, Z_DEFLATED, c_gzipWindow, c_memoryLevel,
                     Z_DEFAULT_STRATEGY) != Z_OK)
    {
        throw std::runtime_error("cannot start compression");
    }
    std::string out(deflateBound(&stream, static_cast<uLong>(text.size())), '\0');
    // zlib's interface is not const-correct; deflate only reads its input.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    stream.avail_in = static_cast<uInt>(text.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&stream, Z_FINISH);
    out.resize(stream.total_out);
    deflateEnd(&stream);
    if (result != Z_STREAM_END)
    {
        throw std::runtime_error("compression failed");
    }
    return out;
}

} // namespace metrics
