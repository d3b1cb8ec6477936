// The service manager's notification socket, through libsystemd.
#include "platform/iapp/service_notifier.hpp"

#include <cstdint>
#include <cstdlib>

#include <dlfcn.h>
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

// libsystemd's two calls, opened only under a service manager: a daemon started by hand (or on
// the simulated rack) does not map the library and the half dozen it pulls in.
struct Systemd
{
    decltype(&sd_notify) notify = nullptr;
    decltype(&sd_watchdog_enabled) watchdogEnabled = nullptr;
};

const Systemd& Library()
{
    static const Systemd c_library = []
    {
        Systemd opened;
        if (std::getenv("NOTIFY_SOCKET") == nullptr)
        {
            return opened;
        }
        void* handle = ::dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr)
        {
            return opened;
        }
        opened.notify = reinterpret_cast<decltype(&sd_notify)>(::dlsym(handle, "sd_notify"));
        opened.watchdogEnabled = reinterpret_cast<decltype(&sd_watchdog_enabled)>(
            ::dlsym(handle, "sd_watchdog_enabled"));
        return opened;
    }();
    return c_library;
}

void Notify(const std::string& message)
{
    // A manager that is gone or refuses the datagram must not disturb the daemon.
    if (Library().notify != nullptr)
    {
        (void)Library().notify(0, message.c_str());
    }
}

} // namespace

ServiceNotifier::ServiceNotifier()
{
    std::uint64_t usec = 0;
    if (Library().watchdogEnabled != nullptr && Library().watchdogEnabled(0, &usec) > 0)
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
