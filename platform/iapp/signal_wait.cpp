// Signals and the service watchdog on the main thread.
#include "platform/iapp/signal_wait.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "platform/iapp/guarded_hook.hpp"
#include "platform/istd/log.hpp"
#include "platform/metrics/metrics.hpp"

namespace iapp
{

namespace
{

using Clock = std::chrono::steady_clock;

// One file of the SIGHUP reopening: a failure is logged, the old file stays in use.
template <typename Step> bool ReopenStep(Step&& step)
{
    try
    {
        step();
        return true;
    }
    catch (const std::exception& e)
    {
        istd::LogError(std::string(e.what()) + "; the old file stays in use");
    }
    catch (...)
    {
        istd::LogError("Cannot reopen a log file: unknown exception");
    }
    return false;
}

// SIGHUP: every log file is opened anew at its path (a rotation moved it away).
void ReopenLogFiles(TalvorApplication& app)
{
    bool ok = ReopenStep([] { istd::Log::Instance().ReopenFile(); });
    ok = ReopenStep([] { istd::TraceFile::Instance().ReopenFile(); }) && ok;
    ok = ReopenStep([&app] { app.OnReopenLogFiles(); }) && ok;
    istd::LogInfo(ok ? "Received Hangup, log files reopened."
                     : "Received Hangup, log files reopened but for the failures above.");
}

void ShowWatchdogFed(bool fed)
{
    static metrics::Gauge& gauge =
        metrics::Registry::Default()
            .AddGauge("talvor_watchdog_fed",
                      "1 while the service watchdog is fed, 0 while the keep-alive is held "
                      "back (the service manager then restarts the daemon); absent without "
                      "a watchdog.")
            .Get();
    gauge.Set(fed ? 1 : 0);
}

// One watchdog check: the keep-alive goes out only while the application says that what it
// watches is alive. The log tells once when the feeding stops, and why, and when it resumes.
// PREVIOUS is the last check's reason; returns this one's ("" when fed).
std::string CheckWatchdog(const TalvorApplication& app, ServiceNotifier& notifier,
                          std::chrono::microseconds interval, const std::string& previous)
{
    std::string why;
    const bool checked = Guarded("OnWatchdogCheck", [&] { why = app.OnWatchdogCheck(interval); });
    if (!checked)
    {
        why = "the watchdog check failed";
    }
    if (interval.count() > 0)
    {
        ShowWatchdogFed(why.empty());
    }
    if (why.empty())
    {
        notifier.FeedWatchdog();
        if (!previous.empty())
        {
            istd::LogInfo("Watchdog fed again.");
            notifier.Status(app.OnServiceStatus());
        }
    }
    else if (previous.empty())
    {
        istd::LogError("Watchdog no longer fed: " + why);
        notifier.Status("watchdog not fed: " + why);
    }
    return why;
}

// The next of SIGNALS, or 0 once DEADLINE passed; unbounded when there is no DEADLINE.
int NextSignal(const sigset_t& signals, const std::optional<Clock::time_point>& deadline)
{
    for (;;)
    {
        int signal = 0;
        if (!deadline)
        {
            if (sigwait(&signals, &signal) == 0)
            {
                return signal;
            }
            continue;
        }
        const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
            std::max(*deadline - Clock::now(), Clock::duration::zero()));
        const timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                               static_cast<long>(left.count() % 1000000000)};
        signal = sigtimedwait(&signals, nullptr, &timeout);
        if (signal >= 0)
        {
            return signal;
        }
        if (errno == EAGAIN)
        {
            return 0;
        }
    }
}

} // namespace

sigset_t WaitedSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : {SIGTERM, SIGINT, SIGQUIT, SIGHUP})
    {
        sigaddset(&set, signal);
    }
    return set;
}

int WaitForStopSignal(TalvorApplication& app, const sigset_t& signals, ServiceNotifier& notifier,
                      server::RegistryServer& server)
{
    const std::chrono::microseconds interval = notifier.WatchdogInterval();
    std::string stuck = CheckWatchdog(app, notifier, interval, {});
    std::optional<Clock::time_point> nextCheck;
    if (interval.count() != 0)
    {
        nextCheck = Clock::now() + interval / 2;
    }
    for (;;)
    {
        const int signal = NextSignal(signals, nextCheck);
        if (signal == 0)
        {
            stuck = CheckWatchdog(app, notifier, interval, stuck);
            nextCheck = Clock::now() + interval / 2;
        }
        else if (signal == SIGHUP)
        {
            ReopenLogFiles(app);
            server.ReloadTls();
            Guarded("ReloadConfiguration", [&app] { app.ReloadConfiguration(); });
        }
        else
        {
            return signal;
        }
    }
}

} // namespace iapp
