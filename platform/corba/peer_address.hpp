// The address of the peer whose call the calling thread serves. A request interceptor notes it
// on the ORB's upcall thread, which then runs the call.
#pragma once

#include <string>
#include <string_view>

namespace corba
{

// Once, after the ORB is initialised and before it takes calls.
void InstallPeerInterceptor();

// The caller's address ("127.0.0.1", "::1") within an upcall; "" elsewhere or when the ORB
// gave no TCP address.
std::string CallerAddress();

// The address in an ORB endpoint text: "giop:tcp:ADDR:PORT" (ADDR maybe in brackets, IPv4
// maybe mapped to IPv6) gives ADDR; anything else "".
std::string AddressOfEndpoint(std::string_view endpoint);

} // namespace corba
