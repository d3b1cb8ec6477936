// The frame every worker module shares: its thread, stop flag, condition variable and mutex,
// and the loop that runs a pass, then waits for the period.
//
// Protocol: the loop holds the mutex during each pass and releases it only while it waits.
// StopThread sets the flag (readable between boards of a long pass), then takes the mutex and
// wakes the loop, so it returns only after a running pass has ended, and no pass starts after
// it. Calling it again changes nothing. A stop that arrives before the loop starts is kept:
// enabling never clears it.
//
// Lifetime: the owner starts the thread as its last construction step and, in its own
// destructor, calls StopThread and Join before its members go; the destructor here does both
// again as a backstop. Constructing a WorkerThread constructs the log and the trace file first,
// so that those statics outlive a worker that is itself a function-local static.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace icfg
{
class Element;
}

// What a worker is doing, for the health report: it shows why the fans are where they are.
struct WorkerStatus
{
    std::string name;               // the trace file name: "monitor", "temperature_control", ...
    std::string state;              // "starting", "running" or "stopped"
    std::uint64_t passes = 0;       // passes run
    std::uint64_t failedPasses = 0; // passes that ended in an exception
    std::uint64_t failedReads = 0;  // boards that failed a pass
    double lastPassSeconds = 0;     // duration of the last pass
    bool lastPassFailed = false;    // the last pass ended in an exception
    bool disabled = false;          // stopped by its "enabled" setting
    bool idle = false;              // stopped itself, having nothing to do (no sensors, no boards)
    double periodSeconds = 0;       // the wait between passes; 0 before the loop runs
    // Since the last pass ended, or the loop began when no pass has ended; -1 before the loop.
    double secondsSinceLastPass = -1;
};

// The texts one worker logs; the trace file and function name its trace entries.
struct WorkerTexts
{
    const char* start;         // "*Monitor process started."
    const char* stop;          // "*Monitor process stopped"
    const char* noSettings;    // "No settings found for Monitor module"
    const char* defaultsUsed;  // "Configuration for Monitor is not available. Using default values"
    const char* errorPrefix;   // "Problem in monitor process - "
    const char* reportTitle;   // "Monitor settings:"
    const char* traceFile;     // "monitor"
    const char* traceFunction; // "void Monitor::operator()()"
    const char* threadName;    // "monitor": the thread's name, and its readers' "rd-monitor-N"
};

// Report indents.
inline constexpr const char* c_indent = "                                   ";         // 35
inline constexpr const char* c_indentNested = "                                     "; // 37
inline constexpr const char* c_indentList = "                                      ";  // 38

class WorkerThread
{
public:
    explicit WorkerThread(const WorkerTexts& texts);
    ~WorkerThread(); // StopThread, then Join
    WorkerThread(const WorkerThread&) = delete;
    WorkerThread& operator=(const WorkerThread&) = delete;

    const WorkerTexts& Texts() const { return m_texts; }

    // Starts the thread on BODY; called as the owner's last construction step. An exception
    // that escapes BODY ends the thread quietly (the body has its own handlers).
    void Start(std::function<void()> body);
    // Never throws; safe from any thread but the worker's own.
    void StopThread();
    // Idempotent; a no-op from the worker's own thread and for a thread never started.
    void Join();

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

    // The wait after the running pass and the later ones (RunLoop's PERIOD until then); from
    // the worker's own pass, which took new settings.
    void SetPeriod(std::chrono::seconds period);
    // Ends the wait: the next pass starts now (or as the running one ends), and the period from
    // there; a reload's settings so take effect at once. Never blocks. A wake that meets the
    // worker between its check of the flags and its wait is taken at the period's end.
    void WakeNow();
    // WakeNow for every worker of the process.
    static void WakeAll();
    // Runs F with the worker's mutex held: after a running pass has ended and before the next
    // begins. Never from the worker's own thread.
    void RunBetweenPasses(const std::function<void()>& f);

    // The inner handler: runs F, logging an exception with the error prefix and tracing it
    // ("Error: " + what(), or "Unknown Exception") at level 1. Returns false when F threw.
    bool RunGuarded(const std::function<void()>& f) const;
    // The outer handler: as RunGuarded, with the trace lines of the body. Never throws.
    bool RunOuterGuarded(const std::function<void()>& f) const noexcept;
    // A board failed this pass (absent, or it did not answer); any thread.
    void CountFailedRead() { m_failedReads.fetch_add(1); }
    WorkerStatus Status() const;
    // Every worker of the process, in the order they were constructed.
    static std::vector<WorkerStatus> AllStatuses();

    // The period as configured, floored at one second.
    static std::chrono::seconds WaitPeriod(int configuredSeconds);
    // How long a pass waits for a board to answer: the "deadline" setting (seconds), at most
    // PERIOD; half of PERIOD without it, so that a pass with a late board still ends, and the
    // next one begins, within two periods of the last.
    std::chrono::steady_clock::duration ReadDeadline(std::chrono::seconds period) const;

    // The common head of Deserialize: exactly one element (else the no-settings message and
    // null), then "enabled" (SetEnabled), "frequency" (into FREQUENCYSECONDS, unchanged when
    // not obtained) and "deadline" (a positive number of seconds; else a warning and the
    // default). Returns the element for the module's own steps.
    std::shared_ptr<icfg::Element>
    ReadCommonSettings(const std::vector<std::shared_ptr<icfg::Element>>& elements,
                       int& frequencySeconds);
    // The report's first three lines, each ending in a newline: title, "enabled   = ",
    // "frequency = ".
    std::string ReportHead(int frequencySeconds) const;

private:
    enum class Handler_e
    {
        eInner,
        eOuter
    };
    bool Guarded(Handler_e handler, const std::function<void()>& f) const;
    void LoopLocked(std::unique_lock<std::mutex>& lock, std::chrono::seconds period,
                    const std::function<void()>& pass);

    enum State_e : int
    {
        eCreated,
        eStarting,
        eRunning,
        eStopped
    };

    WorkerTexts m_texts;
    std::atomic<int> m_state{eCreated};
    std::atomic<std::uint64_t> m_passes{0};
    std::atomic<std::uint64_t> m_failedPasses{0};
    std::atomic<std::uint64_t> m_failedReads{0};
    std::atomic<double> m_lastPassSeconds{0};
    std::atomic<bool> m_lastPassFailed{false};
    std::atomic<bool> m_disabled{false};
    std::atomic<bool> m_idle{false};
    std::atomic<std::int64_t> m_periodSeconds{0};
    std::atomic<bool> m_wakeNow{false};
    double m_deadlineSeconds = 0; // the "deadline" setting; 0 when not given
    // steady_clock ticks at the last pass's end (or the loop's start); 0 before the loop
    std::atomic<std::chrono::steady_clock::rep> m_lastProgress{0};
    std::thread m_thread;
    std::mutex m_joinMutex; // Join from the owner's destructor and from shutdown
    std::atomic<bool> m_stop{false};
    std::condition_variable m_wake;
    std::mutex m_mutex;
};
