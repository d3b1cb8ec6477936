// The worker thread frame: start, stop protocol, the locked pass-and-wait loop and its handlers.
#include "modules/worker_thread.hpp"

#include <cassert>
#include <sstream>

#include "platform/icfg/element.hpp"
#include "platform/istd/log.hpp"
#include "platform/istd/thread_name.hpp"
#include "platform/metrics/metrics.hpp"

namespace
{
// Trace lines of the handlers, the same in every worker.
constexpr int c_lineInnerError = 75;
constexpr int c_lineInnerUnknown = 80;
constexpr int c_lineOuterError = 90;
constexpr int c_lineOuterUnknown = 94;
} // namespace

namespace
{
// The workers of the process, for the health report; they add and remove themselves.
std::mutex g_workersMutex;
std::vector<WorkerThread*> g_workers;
} // namespace

WorkerThread::WorkerThread(const WorkerTexts& texts) : m_texts(texts)
{
    {
        std::lock_guard<std::mutex> lock(g_workersMutex);
        g_workers.push_back(this);
    }
    // Function-local statics are destroyed in reverse order of construction: touching these
    // now makes them outlive the module that owns this worker.
    istd::Log::Instance();
    istd::TraceFile::Instance();
}

WorkerThread::~WorkerThread()
{
    StopThread();
    Join();
    std::lock_guard<std::mutex> lock(g_workersMutex);
    std::erase(g_workers, this);
}

WorkerStatus WorkerThread::Status() const
{
    static const char* const c_stateNames[] = {"created", "starting", "running", "stopped"};
    WorkerStatus status{m_texts.traceFile,    c_stateNames[m_state.load()],
                        m_passes.load(),      m_failedPasses.load(),
                        m_failedReads.load(), m_lastPassSeconds.load()};
    status.lastPassFailed = m_lastPassFailed.load();
    status.disabled = m_disabled.load();
    status.idle = m_idle.load();
    status.periodSeconds = static_cast<double>(m_periodSeconds.load());
    if (const auto progress = m_lastProgress.load(); progress != 0)
    {
        const std::chrono::steady_clock::duration since =
            std::chrono::steady_clock::now().time_since_epoch() -
            std::chrono::steady_clock::duration(progress);
        status.secondsSinceLastPass = std::chrono::duration<double>(since).count();
    }
    return status;
}

std::vector<WorkerStatus> WorkerThread::AllStatuses()
{
    std::lock_guard<std::mutex> lock(g_workersMutex);
    std::vector<WorkerStatus> statuses;
    for (const WorkerThread* worker : g_workers)
    {
        statuses.push_back(worker->Status());
    }
    return statuses;
}

void WorkerThread::Start(std::function<void()> body)
{
    assert(!m_thread.joinable() && "a worker thread is started once");
    m_state.store(eStarting);
    m_thread = std::thread(
        [this, body = std::move(body)]()
        {
            istd::NameThisThread(m_texts.threadName);
            try
            {
                body();
            }
            catch (...)
            {
                // The body logs its own failures; nothing may reach std::terminate.
            }
            m_state.store(eStopped);
        });
}

void WorkerThread::StopThread()
{
    m_stop.store(true);
    try
    {
        // Taking the mutex waits for a running pass; notifying under it cannot be lost
        // between the loop's test of the flag and its wait.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_wake.notify_all();
    }
    catch (...)
    {
        // lock() fails only on a broken mutex; the flag is set, which is all the loop needs.
    }
}

void WorkerThread::Join()
{
    try
    {
        std::lock_guard<std::mutex> lock(m_joinMutex);
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id())
        {
            m_thread.join();
        }
    }
    catch (...)
    {
        // Stop paths never throw.
    }
}

void WorkerThread::SetEnabled(bool enabled)
{
    if (!enabled)
    {
        m_disabled.store(true);
        m_stop.store(true);
    }
}

void WorkerThread::RequestStopFromWorker()
{
    m_idle.store(true);
    m_stop.store(true);
}

std::chrono::seconds WorkerThread::WaitPeriod(int configuredSeconds)
{
    // A period below one second would spin the pass against the boards.
    return std::chrono::seconds(configuredSeconds < 1 ? 1 : configuredSeconds);
}

std::chrono::steady_clock::duration WorkerThread::ReadDeadline(std::chrono::seconds period) const
{
    const std::chrono::duration<double> configured(m_deadlineSeconds);
    if (m_deadlineSeconds > 0 && configured < period)
    {
        return std::chrono::duration_cast<std::chrono::steady_clock::duration>(configured);
    }
    return m_deadlineSeconds > 0 ? std::chrono::steady_clock::duration(period)
                                 : std::chrono::steady_clock::duration(period) / 2;
}

void WorkerThread::RunLoop(std::chrono::seconds period, const std::function<void()>& pass)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    LoopLocked(lock, period, pass);
}

bool WorkerThread::RunLoopWithSetup(std::chrono::seconds period, const std::function<void()>& first,
                                    const std::function<void()>& pass)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_stop.load())
    {
        return false;
    }
    first();
    LoopLocked(lock, period, pass);
    return true;
}

void WorkerThread::LoopLocked(std::unique_lock<std::mutex>& lock, std::chrono::seconds period,
                              const std::function<void()>& pass)
{
    m_state.store(eRunning);
    m_periodSeconds.store(period.count());
    m_lastProgress.store(std::chrono::steady_clock::now().time_since_epoch().count());
    metrics::Histogram& durations = metrics::Registry::Default()
                                        .AddHistogram("talvor_worker_pass_duration_seconds",
                                                      "Duration of a worker's passes.", {"worker"})
                                        .WithLabels({m_texts.traceFile});
    while (!m_stop.load())
    {
        const auto start = std::chrono::steady_clock::now();
        const bool succeeded = RunGuarded(pass);
        if (!succeeded)
        {
            m_failedPasses.fetch_add(1);
        }
        m_lastPassFailed.store(!succeeded);
        m_passes.fetch_add(1);
        const auto end = std::chrono::steady_clock::now();
        m_lastProgress.store(end.time_since_epoch().count());
        m_lastPassSeconds.store(std::chrono::duration<double>(end - start).count());
        durations.Observe(m_lastPassSeconds.load());
        // Steady clock: a wall-clock step (the time sync sets clocks) must not stretch or cut
        // the period. The predicate keeps a spurious wake from starting an early pass.
        // A pass that took new settings may have set a new period.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::seconds(m_periodSeconds.load());
        m_wake.wait_until(lock, deadline, [this] { return m_stop.load() || m_wakeNow.load(); });
        m_wakeNow.store(false);
    }
}

void WorkerThread::SetPeriod(std::chrono::seconds period)
{
    m_periodSeconds.store(period.count());
}

void WorkerThread::WakeNow()
{
    m_wakeNow.store(true);
    // Not waiting for a running pass: the flag is seen when it ends.
    std::unique_lock<std::mutex> lock(m_mutex, std::try_to_lock);
    m_wake.notify_all();
}

void WorkerThread::WakeAll()
{
    std::lock_guard<std::mutex> lock(g_workersMutex);
    for (WorkerThread* worker : g_workers)
    {
        worker->WakeNow();
    }
}

void WorkerThread::RunBetweenPasses(const std::function<void()>& f)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    f();
}

bool WorkerThread::RunGuarded(const std::function<void()>& f) const
{
    return Guarded(Handler_e::eInner, f);
}

bool WorkerThread::RunOuterGuarded(const std::function<void()>& f) const noexcept
{
    try
    {
        return Guarded(Handler_e::eOuter, f);
    }
    catch (...)
    {
        // Logging the failure failed too (out of memory): nothing more can be said.
        return false;
    }
}

bool WorkerThread::Guarded(Handler_e handler, const std::function<void()>& f) const
{
    const bool inner = handler == Handler_e::eInner;
    try
    {
        f();
        return true;
    }
    catch (const std::exception& e)
    {
        istd::TraceWrite(1, m_texts.traceFunction, m_texts.traceFile,
                         inner ? c_lineInnerError : c_lineOuterError,
                         std::string("Error: ") + e.what());
        istd::LogError(std::string(m_texts.errorPrefix) + e.what());
    }
    catch (...)
    {
        istd::TraceWrite(1, m_texts.traceFunction, m_texts.traceFile,
                         inner ? c_lineInnerUnknown : c_lineOuterUnknown, "Unknown Exception");
        istd::LogError(std::string(m_texts.errorPrefix) + "Unknown Exception");
    }
    return false;
}

std::shared_ptr<icfg::Element>
WorkerThread::ReadCommonSettings(const std::vector<std::shared_ptr<icfg::Element>>& elements,
                                 int& frequencySeconds)
{
    if (elements.size() != 1 || !elements.front())
    {
        istd::LogInfo(m_texts.noSettings);
        return nullptr;
    }
    const std::shared_ptr<icfg::Element>& element = elements.front();
    bool enabled = true;
    if (element->GetAttrValue<bool>("enabled", enabled))
    {
        SetEnabled(enabled);
    }
    element->GetValue<int>("frequency", frequencySeconds);
    double deadline = 0;
    if (element->GetValue<double>("deadline", deadline))
    {
        if (deadline > 0)
        {
            m_deadlineSeconds = deadline;
        }
        else
        {
            istd::LogWarning(std::string("The deadline of ") + m_texts.traceFile +
                             " must be a positive number of seconds: half the period is used");
        }
    }
    return element;
}

std::string WorkerThread::ReportHead(int frequencySeconds) const
{
    std::ostringstream text;
    text << m_texts.reportTitle << "\n";
    text << c_indent << "enabled   = " << (IsStopped() ? "false" : "true") << "\n";
    text << c_indent << "frequency = " << frequencySeconds << " seconds\n";
    return text.str();
}
