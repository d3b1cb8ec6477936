// Why an IPMI exchange failed, in the words an operator acts on: the reason first
// (authentication, cipher suite, privilege, timeout, refused, completion code, ...), then
// libfreeipmi's own text.
#pragma once

#include <cstdint>
#include <string>

namespace bmc::ipmi
{

// For libfreeipmi's error number ERRNUM and its message LIBRARYTEXT, e.g.
// "authentication failed: password invalid". SYSTEMERROR is errno after the failing call, used
// when the library reports a system error (a refused connection shows as such).
std::string DescribeFailure(int errnum, const std::string& libraryText, int systemError);

// A completion code other than 0, e.g. "completion code 0xC1 (Invalid Command)".
std::string DescribeCompletionCode(std::uint8_t netFn, std::uint8_t cmd, std::uint8_t code);

} // namespace bmc::ipmi
