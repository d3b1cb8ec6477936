// Fuzzes the decoding of a request target: path, query keys and values.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

#include "platform/server/request_target.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view target(reinterpret_cast<const char*>(data), size);
    std::string path;
    std::map<std::string, std::string> query;
    // The HTTP parser lets no raw NUL through; an escaped one must not decode into the path.
    if (server::ParseTarget(target, path, query) && target.find('\0') == std::string_view::npos)
    {
        if (path.find('\0') != std::string::npos)
        {
            std::abort();
        }
    }
    return 0;
}
