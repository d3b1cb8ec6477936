// The process's messages to the service manager (systemd's notification socket): ready,
// status, stopping and the watchdog's keep-alive.
//
// Without NOTIFY_SOCKET in the environment every call does nothing, so a daemon started from a
// terminal behaves the same. Calls are cheap, never throw and never block on the manager; they
// come from the main thread.
#pragma once

#include <chrono>
#include <string>

namespace iapp
{

class ServiceNotifier
{
public:
    // Reads the watchdog settings (WATCHDOG_USEC, and WATCHDOG_PID when given) once.
    ServiceNotifier();

    void Ready(const std::string& status);    // READY=1 and STATUS=
    void Status(const std::string& status);   // STATUS= (one line)
    void Stopping(const std::string& status); // STOPPING=1 and STATUS=
    void FeedWatchdog();                      // WATCHDOG=1

    // The time within which the manager expects each keep-alive; zero when it expects none.
    std::chrono::microseconds WatchdogInterval() const { return m_watchdogInterval; }

private:
    std::chrono::microseconds m_watchdogInterval{0};
};

} // namespace iapp
