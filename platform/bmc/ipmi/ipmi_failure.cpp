// The reasons of IPMI failures.
#include "platform/bmc/ipmi/ipmi_failure.hpp"

#include <cerrno>
#include <cstring>

#include <freeipmi/freeipmi.h>

#include "platform/bmc/ipmi/sensor_record.hpp"

namespace bmc::ipmi
{

namespace
{
// Turns libfreeipmi error numbers and IPMI completion codes into one-line messages that begin with
// a fixed reason and end with more detailed text. Several error numbers share one reason, and a
// number without a case falls back to "IPMI error". The functions keep no state, so the text
// depends on the arguments and on the library's and system's message tables.
const char* ReasonOf(int errnum)
{
    switch (errnum)
    {
    case IPMI_ERR_USERNAME_INVALID:
    case IPMI_ERR_PASSWORD_INVALID:
    case IPMI_ERR_K_G_INVALID:
    case IPMI_ERR_PASSWORD_VERIFICATION_TIMEOUT:
    case IPMI_ERR_AUTHENTICATION_TYPE_UNAVAILABLE:
        return "authentication failed";
    case IPMI_ERR_PRIVILEGE_LEVEL_INSUFFICIENT:
    case IPMI_ERR_PRIVILEGE_LEVEL_CANNOT_BE_OBTAINED:
        return "privilege refused";
    case IPMI_ERR_CIPHER_SUITE_ID_UNAVAILABLE:
    case IPMI_ERR_IPMI_2_0_UNAVAILABLE:
        return "cipher suite refused";
    case IPMI_ERR_CONNECTION_TIMEOUT:
    case IPMI_ERR_SESSION_TIMEOUT:
    case IPMI_ERR_MESSAGE_TIMEOUT:
    case IPMI_ERR_DRIVER_TIMEOUT:
        return "timeout";
    case IPMI_ERR_BAD_RMCPPLUS_STATUS_CODE:
        return "refused by the BMC";
    case IPMI_ERR_BAD_COMPLETION_CODE:
    case IPMI_ERR_COMMAND_INVALID_OR_UNSUPPORTED:
        return "completion code";
    case IPMI_ERR_BMC_BUSY:
        return "BMC busy";
    case IPMI_ERR_HOSTNAME_INVALID:
        return "unknown host";
    default:
        return "IPMI error";
    }
}
} // namespace

std::string DescribeFailure(int errnum, const std::string& libraryText, int systemError)
{
    // The library's system-error number says just that a system call failed, so errno supplies the
    // cause: ECONNREFUSED becomes "refused: " plus strerror's text. An errno of 0 carries no cause
    // and takes the general path below.
    if (errnum == IPMI_ERR_SYSTEM_ERROR && systemError != 0)
    {
        const char* reason = systemError == ECONNREFUSED ? "refused" : "system error";
        return std::string(reason) + ": " + std::strerror(systemError);
    }
    return std::string(ReasonOf(errnum)) + ": " + libraryText;
}

std::string DescribeCompletionCode(std::uint8_t netFn, std::uint8_t cmd, std::uint8_t code)
{
    std::string text = "completion code " + HexByte(code);
    char meaning[IPMI_ERR_STR_MAX_LEN] = {};
    // The library takes the command before the network function, the reverse of this function's
    // parameters. When the lookup fails or gives an empty text, the message is the code alone.
    if (ipmi_completion_code_strerror_r(cmd, netFn, code, meaning, sizeof meaning) == 0 &&
        meaning[0] != '\0')
    {
        text += std::string(" (") + meaning + ")";
    }
    return text;
}

} // namespace bmc::ipmi
