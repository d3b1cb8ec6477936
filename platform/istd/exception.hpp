// The framework's exception: every failure the daemon raises is one of these.
#pragma once

#include <exception>
#include <string>

namespace istd
{

class Exception : public std::exception
{
public:
    // traceCreation: when true, the creation is written to the trace file at level 4, so a
    // diagnostic trace shows where an error started even when a caller swallows it.
    Exception(std::string text, bool traceCreation);

    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};

// A device refused a request it understood (a hardware write whose status is not 0): the
// caller's value was fine, the hardware failed.
class DeviceError : public Exception
{
    using Exception::Exception;
};

// A device could not be reached (no answer, no session): the request may never have got there.
class Unreachable : public Exception
{
    using Exception::Exception;
};

} // namespace istd
