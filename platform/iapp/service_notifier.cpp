// The service manager's notification socket, through libsystemd.
#include "platform/iapp/service_notifier.hpp"

#include <cstdint>

#include <systemd/sd-daemon.h>

namespace iapp
{

namespace
{

// A line break would end the status field early: the manager shows one line.
std::string OneLine(std::string text)
{
    for (char& c : text)
    {
        if (c == '\n' || c == '\r')
        {
            c = ' ';
        }
    }
    return text;
}

void Notify(const std::string& message)
{
    // A manager that is gone or refuses the datagram must not disturb the daemon.
    (void)sd_notify(0, message.c_str());
}

} // namespace

ServiceNotifier::ServiceNotifier()
{
    std::uint64_t usec = 0;
    if (sd_watchdog_enabled(0, &usec) > 0)
    {
        m_watchdogInterval = std::chrono::microseconds(usec);
    }
}

void ServiceNotifier::Ready(const std::string& status)
{
    Notify("READY=1\nSTATUS=" + OneLine(status));
}

void ServiceNotifier::Status(const std::string& status)
{
    Notify("STATUS=" + OneLine(status));
}

void ServiceNotifier::Stopping(const std::string& status)
{
    Notify("STOPPING=1\nSTATUS=" + OneLine(status));
}

void ServiceNotifier::FeedWatchdog()
{
    Notify("WATCHDOG=1");
}

} // namespace iapp
