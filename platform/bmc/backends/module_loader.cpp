// Opens backend modules with dlopen.
#include "platform/bmc/backends/module_loader.hpp"

#include <vector>

#include <dlfcn.h>
#include <unistd.h>

#include "platform/istd/exception.hpp"

namespace bmc
{
namespace
{

// LoadModuleSymbol tries the executable's own directory first and TALVOR_MODULE_DIR second, and
// returns the first address it finds. Each place that fails adds its reason to one text, which is
// thrown only when no place is left. ExecutableDirectory resolves /proc/self/exe and cuts the last
// path component; when it gives an empty string, the first place is left out.
std::string ExecutableDirectory()
{
    std::vector<char> path(4096);
    // readlink adds no terminating null, so the string below is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size() - 1);
    if (length <= 0)
    {
        return {};
    }
    const std::string executable(path.data(), static_cast<std::size_t>(length));
    return executable.substr(0, executable.rfind('/'));
}

} // namespace

void* LoadModuleSymbol(const std::string& file, const std::string& symbol)
{
    std::vector<std::string> places;
    if (const std::string beside = ExecutableDirectory(); !beside.empty())
    {
        places.push_back(beside + "/" + file);
    }
    places.push_back(std::string(TALVOR_MODULE_DIR) + "/" + file);

    std::string reasons;
    for (const std::string& path : places)
    {
        if (::access(path.c_str(), F_OK) != 0)
        {
            reasons += (reasons.empty() ? "" : "; ") + path + ": not found";
            continue;
        }
        void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (module == nullptr)
        {
            reasons += (reasons.empty() ? "" : "; ") + std::string(::dlerror());
            continue;
        }
        if (void* address = ::dlsym(module, symbol.c_str()))
        {
            return address;
        }
        reasons += (reasons.empty() ? "" : "; ") + path + ": no " + symbol;
    }
    throw istd::Exception(file + ": " + reasons, true);
}

} // namespace bmc
