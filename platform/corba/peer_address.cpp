// The peer interceptor and its thread-local note.
#include "platform/corba/peer_address.hpp"

#include <omniORB4/CORBA.h>
#include <omniORB4/omniInterceptors.h>

namespace corba
{
namespace
{

// A plain array, so the ORB's threads end without a thread-local destructor to run.
constexpr std::size_t c_maxAddress = 64;
// A thread the interceptor has not run on finds this zero-filled, so CallerAddress() gives ""
// there.
thread_local char t_caller[c_maxAddress];

CORBA::Boolean NoteCaller(omni::omniInterceptors::serverReceiveRequest_T::info_T& info)
{
    const char* peer = info.peeraddress();
    const std::string address = AddressOfEndpoint(peer != nullptr ? peer : "");
    // An address of 64 characters or more is noted as "", not cut short, since a cut text could
    // read as another address; 63 characters and the terminator just fit.
    const std::size_t length = address.size() < c_maxAddress ? address.size() : 0;
    address.copy(t_caller, length);
    t_caller[length] = '\0';
    return true;
}

} // namespace

void InstallPeerInterceptor()
{
    omniORB::getInterceptors()->serverReceiveRequest.add(NoteCaller);
}

std::string CallerAddress()
{
    return std::string(t_caller);
}

std::string AddressOfEndpoint(std::string_view endpoint)
{
    constexpr std::string_view c_tcp = "giop:tcp:";
    if (endpoint.substr(0, c_tcp.size()) != c_tcp)
    {
        return {};
    }
    endpoint.remove_prefix(c_tcp.size());
    // The last colon parts the port, as an IPv6 address has colons of its own:
    // "giop:tcp:[::1]:5000" leaves "[::1]", then "::1".
    const std::size_t colon = endpoint.rfind(':');
    if (colon == std::string_view::npos || colon == 0)
    {
        return {};
    }
    std::string_view address = endpoint.substr(0, colon);
    if (address.size() >= 2 && address.front() == '[' && address.back() == ']')
    {
        address = address.substr(1, address.size() - 2);
    }
    constexpr std::string_view c_mapped = "::ffff:";
    if (address.substr(0, c_mapped.size()) == c_mapped &&
        address.find('.') != std::string_view::npos)
    {
        address.remove_prefix(c_mapped.size());
    }
    return std::string(address);
}

} // namespace corba
