// The worker body every worker shares: settings, report, loop, reloads and joined boards.
#include "modules/worker_module.hpp"

#include "modules/joined_boards.hpp"
#include "platform/iapp/talvor_application.hpp"
#include "platform/istd/log.hpp"

// Reads the settings, then gives the worker's loop a closure that takes a reloaded configuration,
// ends early if that stopped the worker, takes in joined boards and then calls Pass. Generation
// numbers noted before the first read tell later passes whether the configuration or the pool has
// moved. A throw inside the closure costs one pass, while a throw in the setup around it ends the
// body.
WorkerModule::WorkerModule(const WorkerTexts& texts, Announce_e announce)
    : m_worker(texts), m_announce(announce)
{
}

WorkerModule::~WorkerModule() = default;

std::chrono::steady_clock::duration WorkerModule::PassDeadline() const
{
    // Worked out afresh on each call, so a reloaded frequency counts at once. With frequency 10,
    // no deadline gives 5 seconds, deadline 3 gives 3, and deadline 20 is cut to 10.
    return m_worker.ReadDeadline(WorkerThread::WaitPeriod(FrequencySeconds()));
}

void WorkerModule::RunWorker(WorkerThread& worker)
{
    const WorkerTexts& texts = worker.Texts();
    bool silent = false; // stopped before its loop, and announced nothing
    worker.RunOuterGuarded(
        [&]
        {
            if (m_announce == Announce_e::eAtStart)
            {
                istd::LogInfo(texts.start);
            }
            m_poolGeneration = bmc::BoardPool::Instance().Generation();
            // Before the read: a reload meanwhile is taken by the first pass.
            m_configGeneration = iapp::TalvorApplication::Instance().ConfigGeneration();
            // A rack that powers up after the daemon gives no boards at first; asked with the
            // generation, so a board that answers meanwhile is taken in by the first pass.
            const bool boardsMayJoin = SomeBoardMayJoin();
            if (!iapp::TalvorApplication::Instance().GetConfig().Read(*this))
            {
                istd::LogInfo(texts.defaultsUsed);
                UseDefaultSettings();
            }
            AfterSettings();
            LogProperties();
            const auto pass = [this, &worker]
            {
                TakeNewSettings(worker);
                if (worker.IsStopped())
                {
                    return; // disabled by the reload
                }
                TakeInJoinedBoards();
                Pass();
            };
            const std::chrono::seconds period = WorkerThread::WaitPeriod(FrequencySeconds());
            if (m_announce == Announce_e::eAtStart)
            {
                BeforeLoop(boardsMayJoin);
                // A stop made in BeforeLoop means no pass runs, but the stop message is still
                // logged.
                worker.RunLoop(period, pass);
                return;
            }
            // If the setup throws, this assignment is skipped and silent stays false, so the stop
            // message still follows the logged error.
            silent = !worker.RunLoopWithSetup(
                period,
                [&]
                {
                    istd::LogInfo(texts.start);
                    BeforeLoop(boardsMayJoin);
                },
                pass);
        });
    if (silent)
    {
        return;
    }
    try
    {
        istd::LogInfo(texts.stop);
    }
    catch (...)
    {
        // The thread ends either way.
    }
}

void WorkerModule::TakeNewSettings(WorkerThread& worker)
{
    const iapp::TalvorApplication& app = iapp::TalvorApplication::Instance();
    const std::uint64_t generation = app.ConfigGeneration();
    if (generation == m_configGeneration)
    {
        return;
    }
    // Noted before the read, so a reload that lands during it moves the number again and the next
    // pass takes it.
    m_configGeneration = generation;
    const SettingsSummary before = Summary();
    // A frequency missing from the new configuration leaves the variable untouched, so without the
    // reset the old value would live on.
    ResetSettings();
    if (!app.GetConfig().Read(*this))
    {
        istd::LogInfo(worker.Texts().defaultsUsed);
        UseDefaultSettings();
    }
    AfterReload();
    // The loop loads the period after the pass, so going from 60 to 10 seconds already shortens
    // the wait after this one.
    worker.SetPeriod(WorkerThread::WaitPeriod(FrequencySeconds()));
    std::string title = worker.Texts().reportTitle;
    // "Monitor settings:" becomes "Monitor settings" for the change lines.
    if (!title.empty() && title.back() == ':')
    {
        title.pop_back();
    }
    LogSettingChanges(title, before, Summary());
}

void WorkerModule::TakeInJoinedBoards()
{
    if (m_poolGeneration != bmc::BoardPool::Instance().Generation())
    {
        // Done before IsListed is asked below, so the look-up sees the lists after the drop.
        DropLeftBoards();
    }
    const std::vector<bmc::Uri> joined =
        JoinedBoards(m_poolGeneration, [this](const bmc::Uri& uri) { return IsListed(uri); });
    if (!joined.empty())
    {
        TakeIn(joined);
    }
}

SettingsSummary WorkerModule::SummaryHead(const WorkerThread& worker, int frequencySeconds)
{
    // Taken from the stop flag, so a worker that stopped itself for lack of work also shows
    // "false".
    return {{"enabled", PlainValue(worker.IsStopped() ? "false" : "true")},
            {"frequency", PlainValue(std::to_string(frequencySeconds) + " seconds")}};
}

std::string WorkerModule::ReportHead(const WorkerThread& worker, int frequencySeconds)
{
    return worker.ReportHead(frequencySeconds);
}
