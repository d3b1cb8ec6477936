// The name a thread shows in top -H, ps -L and a core dump ("monitor", "rd-monitor-2", "io-0").
#pragma once

#include <string>

namespace istd
{

// Names the calling thread NAME, cut to the 15 bytes the kernel keeps. A failure changes
// nothing but the name.
void NameThisThread(const std::string& name) noexcept;

} // namespace istd
