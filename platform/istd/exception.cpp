// The framework's exception, traced where it is created.
#include "platform/istd/exception.hpp"

#include <utility>

#include "platform/istd/log.hpp"

namespace istd
{

Exception::Exception(std::string text, bool traceCreation) : m_text(std::move(text))
{
    if (traceCreation)
    {
        TraceWrite(4, "istd::Exception::Exception(std::string, bool)", "core/shared/istd/exception",
                   __LINE__, m_text);
    }
}

} // namespace istd
