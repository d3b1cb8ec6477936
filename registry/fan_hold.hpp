// Whether a client holds the fans at a speed of its own (the Redfish fan speed control in
// Override), so that the temperature control leaves the table's speed unwritten.
//
// Thread-safe. The hold gives way to safety: the temperature control still sets full speed when
// it loses its readings or the temperature passes the table's top (temperature_control.cpp).
// The holder logs the changes (redfish/routes.cpp).
#pragma once

#include <atomic>

class FanHold
{
public:
    static FanHold& Instance();

    // True when the fans were not held before (the hold begins now).
    bool Hold() { return !m_held.exchange(true, std::memory_order_acq_rel); }
    // True when they were held before (the hold ends now).
    bool Release() { return m_held.exchange(false, std::memory_order_acq_rel); }
    bool IsHeld() const { return m_held.load(std::memory_order_acquire); }

private:
    FanHold() = default;
    std::atomic<bool> m_held{false};
};
