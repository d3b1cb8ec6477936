// Thread names through pthread_setname_np.
#include "platform/istd/thread_name.hpp"

#include <pthread.h>

namespace istd
{

void NameThisThread(const std::string& name) noexcept
{
    // The kernel keeps 16 bytes with the terminating NUL and refuses a longer name as a whole.
    constexpr std::size_t c_maxLength = 15;
    char buffer[c_maxLength + 1] = {};
    name.copy(buffer, c_maxLength);
    pthread_setname_np(pthread_self(), buffer);
}

} // namespace istd
