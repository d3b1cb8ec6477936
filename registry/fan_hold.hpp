// Whether a client holds the fans at a speed of its own (the Redfish fan speed control in
// Override), so that the temperature control leaves the table's speed unwritten.
//
// Thread-safe. The hold gives way to safety: the temperature control still sets full speed when
// it loses its readings or the temperature passes the table's top (temperature_control.cpp).
#pragma once

#include <atomic>
#include <string>

class FanHold
{
public:
    static FanHold& Instance();

    // WHO (a client address) holds the fans, or gives them back to the temperature control;
    // logged when it changes.
    void Hold(const std::string& who);
    void Release(const std::string& who);
    bool IsHeld() const { return m_held.load(std::memory_order_acquire); }

private:
    FanHold() = default;
    std::atomic<bool> m_held{false};
};
