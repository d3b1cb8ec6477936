// The frame every worker module shares: its thread, stop flag, condition variable and mutex,
// and the loop that runs a pass, then waits for the period.
//
// Protocol: the loop holds the mutex during each pass and releases it only while it waits.
// StopThread sets the flag (readable between boards of a long pass), then takes the mutex and
// wakes the loop, so it returns only after a running pass has ended, and no pass starts after
// it. Calling it again changes nothing. A stop that arrives before the loop starts is kept:
// enabling never clears it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

// The texts one worker logs; the trace file and function name its trace entries.
struct WorkerTexts
{
    const char* start;        // "*Monitor process started."
    const char* stop;         // "*Monitor process stopped"
    const char* noSettings;   // "No settings found for Monitor module"
    const char* defaultsUsed; // "Configuration for Monitor is not available. Using default values"
    const char* errorPrefix;  // "Problem in monitor process - "
    const char* reportTitle;  // "Monitor settings:"
    const char* traceFile;    // "monitor"
    const char* traceFunction; // "void Monitor::operator()()"
};

class WorkerThread
{
public:
    explicit WorkerThread(const WorkerTexts& texts);
    ~WorkerThread(); // StopThread, then Join
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    const WorkerTexts& Texts() const { return m_texts; }

    // Starts the thread on BODY; called as the owner's last construction step.
    void Start(std::function<void()> body);
    void StopThread();
    void Join(); // idempotent; never from the worker's own thread

    bool IsStopped() const { return m_stop.load(); }
    // "enabled" = false; true leaves a stop request in place.
    void SetEnabled(bool enabled);
    void RequestStopFromWorker(); // the worker's own "nothing to do": sets the flag

    // Locks, then while not stopped: runs PASS under the inner handler and waits PERIOD
    // (at least one second, steady clock). Unlocks on every path, exceptions included.
    void RunLoop(std::chrono::seconds period, const std::function<void()>& pass);
    // Like RunLoop, but FIRST runs under the lock before the loop (outside the inner handler),
    // and nothing runs when already stopped once the lock is taken. Returns false then.
    bool RunLoopWithSetup(std::chrono::seconds period, const std::function<void()>& first,
                          const std::function<void()>& pass);

    // The inner handler: runs F, logging an exception with the error prefix and tracing it
    // ("Error: " + what(), or "Unknown Exception") at level 1. Returns false when F threw.
    bool RunGuarded(const std::function<void()>& f) const;
    // The period as configured, floored at one second.
    static std::chrono::seconds WaitPeriod(int configuredSeconds);

private:
    void LoopLocked(std::unique_lock<std::mutex>& lock, std::chrono::seconds period,
                    const std::function<void()>& pass);

    WorkerTexts m_texts;
    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::condition_variable m_wake;
    std::mutex m_mutex;
};
