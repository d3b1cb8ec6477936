// Finds and opens a backend module: beside the running executable (the build tree), else in the
// installed module directory.
#pragma once

#include <string>

namespace bmc
{

// The address of SYMBOL in the module FILE, opened once (RTLD_NOW, so a missing symbol fails
// here rather than later) and never closed. Throws istd::Exception naming every place looked at
// and the loader's reason.
void* LoadModuleSymbol(const std::string& file, const std::string& symbol);

} // namespace bmc
