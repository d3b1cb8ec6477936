// The name a thread shows in top -H, ps -L and a core dump ("monitor", "rd-monitor-2", "io-0").
// Inline: the backend plugins name their threads too, and the programs that load them need not
// have linked it.
#pragma once

#include <string>

#include <pthread.h>

namespace istd
{

// Names the calling thread NAME, cut to the 15 bytes the kernel keeps (it refuses a longer name
// as a whole). A failure changes nothing but the name.
inline void NameThisThread(const std::string& name) noexcept
{
    constexpr std::size_t c_maxLength = 15;
    char buffer[c_maxLength + 1] = {};
    name.copy(buffer, c_maxLength);
    pthread_setname_np(pthread_self(), buffer);
}

} // namespace istd
