// The hold of the fans' speed by a client, and its log lines.
#include "registry/fan_hold.hpp"

#include "platform/istd/log.hpp"

FanHold& FanHold::Instance()
{
    static FanHold instance;
    return instance;
}

void FanHold::Hold(const std::string& who)
{
    if (!m_held.exchange(true, std::memory_order_acq_rel))
    {
        istd::LogInfo("Fans held at the speed set by " + who +
                      "; the temperature control leaves them until they are given back.");
    }
}

void FanHold::Release(const std::string& who)
{
    if (m_held.exchange(false, std::memory_order_acq_rel))
    {
        istd::LogInfo("Fans given back to the temperature control by " + who + ".");
    }
}
