// The main thread's wait for a stop signal: SIGHUP's reopening and reload meanwhile, and the
// service watchdog's keep-alives. Private to platform/iapp.
#pragma once

#include <csignal>

#include "platform/iapp/service_notifier.hpp"
#include "platform/iapp/talvor_application.hpp"
#include "platform/server/registry_server.hpp"

namespace iapp
{

// The signals the main thread takes with sigwait: the three stop signals and SIGHUP. They are
// blocked before any thread starts, so every thread inherits the mask.
sigset_t WaitedSignals();

// Waits for a stop signal among SIGNALS and returns it. Meanwhile SIGHUP reopens the log files,
// reads the TLS files again and reloads the configuration, and, when the service manager expects
// keep-alives, the watchdog is checked every half interval (a steady deadline, so a stream of
// SIGHUPs cannot hold it off). On the main thread.
int WaitForStopSignal(TalvorApplication& app, const sigset_t& signals, ServiceNotifier& notifier,
                      server::RegistryServer& server);

} // namespace iapp
