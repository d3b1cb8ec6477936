// One home for the rule that a hook never ends the process: private to platform/iapp.
#pragma once

#include <exception>
#include <string>

#include "platform/istd/log.hpp"

namespace iapp
{

// Runs one hook; an exception is logged at critical level. Returns false when it threw.
template <typename Hook> bool Guarded(const char* hookName, Hook&& hook)
{
    try
    {
        hook();
        return true;
    }
    catch (const std::exception& e)
    {
        istd::LogCritical(std::string(hookName) + " failed: " + e.what());
    }
    catch (...)
    {
        istd::LogCritical(std::string(hookName) + " failed: unknown exception");
    }
    return false;
}

} // namespace iapp
