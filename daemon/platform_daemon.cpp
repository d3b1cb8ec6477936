// The platform daemon's application object.
#include "daemon/platform_daemon.hpp"

#include <algorithm>
#include <sstream>

#include "daemon/board_joiner.hpp"
#include "daemon/daemon_metrics.hpp"
#include "daemon/health_report.hpp"
#include "daemon/settings_check.hpp"
#include "daemon/worker_watch.hpp"
#include "modules/action_events.hpp"
#include "modules/board_facts.hpp"
#include "modules/damage_protection.hpp"
#include "modules/monitor.hpp"
#include "modules/reading_history.hpp"
#include "modules/sensor_log.hpp"
#include "modules/temperature_control.hpp"
#include "modules/time_sync.hpp"
#include "modules/worker_thread.hpp"
#include "platform/bmc/bmc.hpp"
#include "platform/bmc/board_walk.hpp"
#include "platform/istd/log.hpp"
#include "redfish/routes.hpp"
#include "registry/board_tree.hpp"
#include "registry/fan_hold.hpp"
#include "registry/fan_node.hpp"
#include "registry/fans_node.hpp"
#include "registry/tree_paths.hpp"
#include "web/routes.hpp"

namespace
{

// Ties the daemon's parts together and fixes the order in which they start and stop. OnPostInit
// builds the registry tree, adds the web and Redfish routes, creates the four workers and last
// starts the board joiner, which can publish or remove the fans node later. The fans node is
// therefore shared between threads: readers take a copy through GetFansNode, and two atomic flags
// tell them whether the node is published and whether the workers exist. Health, metrics and
// service status are put together from that state and from what the workers recorded. OnShutdown
// stops the joiner and the workers, sets the fans to full speed and only then joins the threads.
const std::string c_applicationName = "talvor-platformd";

// The stop path must reach its last step (full fan speed) whatever an earlier one throws.
template <typename Step> void RunShutdownStep(const char* what, Step&& step) noexcept
{
    try
    {
        step();
    }
    catch (const std::exception& e)
    {
        istd::LogError(std::string("Shutdown: ") + what + " failed: " + e.what());
    }
    catch (...)
    {
        istd::LogError(std::string("Shutdown: ") + what + " failed: unknown exception");
    }
}

// The pool lists the fan board, answering or not.
bool RackHasFanBoard()
{
    const std::vector<bmc::Uri> uris = bmc::BoardPool::Instance().GetAllLocalBoardUris();
    return std::find(uris.begin(), uris.end(), bmc::c_localIcbUri) != uris.end();
}

// Guards the level 4 traces, so that the text of a whole registry dump is built only when it will
// be written.
bool TraceAbove3()
{
    const istd::TraceFile& trace = istd::TraceFile::Instance();
    return trace.IsEnabled() && trace.GetLevel() > 3;
}

} // namespace

// The name is handed to the base as an argument because a virtual call made while the base is
// being constructed would not reach ApplicationName here.
PlatformDaemon::PlatformDaemon() : iapp::TalvorApplication(c_applicationName, false, false) {}

PlatformDaemon::~PlatformDaemon()
{
    // The joiner goes first because its callbacks use this object. Left to member destruction it
    // would outlive m_hasFansNode, which is declared after it and so destroyed before it.
    m_joiner.reset();
    m_fansNode.reset();
}

// Returns a copy of the pointer made under the lock, so the caller's node stays alive even if
// RemoveFansNode drops the member meanwhile. Callers must test it for null.
std::shared_ptr<mci::TreeNode> PlatformDaemon::GetFansNode() const
{
    std::lock_guard<std::mutex> lock(m_fansMutex);
    return m_fansNode;
}

std::string PlatformDaemon::ApplicationName() const
{
    return c_applicationName;
}

unsigned short PlatformDaemon::DefaultPort() const
{
    return 5678;
}

// Ignores the board and returns null: the registry nodes of this daemon are built in
// AddRegistryNodes instead.
iapp::TalvorBoard* PlatformDaemon::CreateBoard(const bmc::Board* /*board*/)
{
    istd::TraceFnc trace(
        "virtual iapp::TalvorBoard* PlatformDaemon::CreateBoard(const bmc::Board*)",
        "platform_daemon", 185);
    return nullptr;
}

std::vector<icfg::ElementRule> PlatformDaemon::OnSettingsRules() const
{
    return {Monitor::SettingsRule(), DamageProtection::SettingsRule(),
            TemperatureControl::SettingsRule(), TimeSync::SettingsRule(), redfish::SettingsRule()};
}

void PlatformDaemon::OnCheckConfig(const icfg::Configuration& configuration,
                                   std::vector<icfg::ConfigProblem>& problems)
{
    // Appends to PROBLEMS, so what the caller already gathered there is kept.
    for (auto found : {CheckSensorSelections(configuration), CheckFanTable(configuration)})
    {
        problems.insert(problems.end(), found.begin(), found.end());
    }
}

void PlatformDaemon::OnConfigurationReloaded(const icfg::Configuration& configuration)
{
    // The problems are only logged at this point; OnCheckConfig is where they are handed back to
    // the caller.
    for (const icfg::ConfigProblem& problem : CheckSensorSelections(configuration))
    {
        istd::LogWarning(problem.Message());
    }
    // A worker whose loop has ended takes no pass, so no settings: enabling it takes a restart.
    for (const WorkerStatus& worker : WorkerThread::AllStatuses())
    {
        // The workers are named by their trace file; time sync's element is "timesync".
        const auto elements =
            configuration.FindElements(worker.name == "time_sync" ? "timesync" : worker.name);
        // Stays true when the configuration has no element for the worker, or more than one, so a
        // stopped worker is then reported as well.
        bool enabled = true;
        if (elements.size() == 1)
        {
            elements.front()->GetAttrValue<bool>("enabled", enabled);
        }
        if (worker.state == "stopped" && enabled)
        {
            istd::LogWarning("Configuration reload: " + worker.name +
                             " is stopped; it starts again at the next restart");
        }
    }
    ReadingHistory& history = ReadingHistory::Instance();
    // A value comes back with the old sample count, and only then is there a change to log. This
    // runs before the workers are woken, so their next passes meet the new history.
    if (const auto before = history.Reconfigure(configuration, Monitor::c_defaultFrequency))
    {
        istd::LogInfo("Configuration reload: history samples " + std::to_string(*before) + " -> " +
                      std::to_string(history.Capacity()) + " (the recorded history starts anew)");
    }
    // The joiner is made at the end of OnPostInit and is null until then.
    if (m_joiner)
    {
        m_joiner->Wake();
    }
    WorkerThread::WakeAll();
}

void PlatformDaemon::OnBoardsLeaving(const std::vector<bmc::Uri>& uris)
{
    // Only the fan board matters here. The flag keeps this call, with its empty node, from being
    // the first GetInstance, which OnPostInit makes with the real fans node.
    if (std::find(uris.begin(), uris.end(), bmc::c_localIcbUri) != uris.end() &&
        m_workersCreated.load())
    {
        TemperatureControl::GetInstance({}).ReleaseFans(
            "the fan board was removed from the configuration");
    }
}

void PlatformDaemon::OnReopenLogFiles()
{
    SensorLog::ReopenAll();
}

std::string PlatformDaemon::OnWatchdogCheck(std::chrono::microseconds interval) const
{
    return FindStuckWorkers(WorkerThread::AllStatuses(),
                            bmc::BoardPool::Instance().SessionTimeout(), interval);
}

std::string PlatformDaemon::SerialKeyOf(std::string_view path) const
{
    return tree_paths::SerialKey(path);
}

std::string PlatformDaemon::OnServiceStatus() const
{
    std::size_t boards = 0;
    bmc::BoardPool& pool = bmc::BoardPool::Instance();
    for (const bmc::Uri& uri : pool.GetAllLocalBoardUris())
    {
        // The pool lists boards by configuration; one without a board object yet is not counted.
        boards += pool.GetBoard(uri) != nullptr ? 1 : 0;
    }
    const std::vector<WorkerStatus> workers = WorkerThread::AllStatuses();
    // A worker that is still starting counts as running, so the text does not show a shortfall
    // during the start. With four workers of which one has stopped it ends in "3 of 4 workers
    // running".
    const auto running =
        std::count_if(workers.begin(), workers.end(),
                      [](const WorkerStatus& status)
                      { return status.state == "starting" || status.state == "running"; });
    std::ostringstream text;
    const std::shared_ptr<mci::TreeNode> fans = GetFansNode(); // the board joiner may set it
    text << boards << " boards, " << (fans ? fans->GetChildren().size() : 0) << " fans, " << running
         << " of " << workers.size() << " workers running";
    return text.str();
}

nlohmann::json PlatformDaemon::OnHealthReport() const
{
    HealthInputs inputs;
    // Asks for the boards without their sensors, which the verdict does not need.
    for (const ReadingCache::CachedBoard& board :
         ReadingCache::Instance().Boards(ReadingCache::Copy_e::eBoardsOnly))
    {
        inputs.boards.push_back(
            {board.shortName.empty() ? board.label : board.shortName, board.up, board.lastError});
    }
    inputs.hasFansNode = m_hasFansNode.load();
    inputs.fansHeld = FanHold::Instance().IsHeld();
    // Before the workers exist both inputs stay empty, which JudgeHealth takes as nothing to
    // report.
    if (m_workersCreated.load())
    {
        inputs.fullSpeedReason = TemperatureControl::GetInstance({}).GetFullSpeedReason();
        inputs.protection = DamageProtection::GetInstance().HealthReasons();
    }
    inputs.workers = WorkerThread::AllStatuses();
    inputs.sensorLogs = SensorLog::States();
    const ConfigStatus config = GetConfigStatus();
    inputs.reloadRefusal = config.refusal;
    // The cast gives null both for a missing node and for one of another type; the two faults then
    // stay empty.
    if (const auto fans = std::dynamic_pointer_cast<FansNode>(GetFansNode()))
    {
        inputs.fansWriteFault = fans->WriteFault();
        inputs.fansReadFault = fans->ReadFault();
    }
    const HealthVerdict verdict = JudgeHealth(inputs);

    // Made an array explicitly, so that a report without workers carries [] and not null.
    nlohmann::json workers = nlohmann::json::array();
    for (const WorkerStatus& status : inputs.workers)
    {
        workers.push_back({{"name", status.name},
                           {"state", status.state},
                           {"passes", status.passes},
                           {"failed_passes", status.failedPasses},
                           {"failed_reads", status.failedReads},
                           {"last_pass_seconds", status.lastPassSeconds}});
    }
    // A time point at the epoch stands for no reload so far and becomes null. Others become
    // seconds with their fraction: 1500 ms after the epoch gives 1.5.
    const auto reloadTime = [](std::chrono::system_clock::time_point time) -> nlohmann::json
    {
        if (time.time_since_epoch().count() == 0)
        {
            return nullptr;
        }
        return std::chrono::duration<double>(time.time_since_epoch()).count();
    };
    const nlohmann::json configuration{{"generation", config.generation},
                                       {"checksum", config.checksum},
                                       {"last_reload_time", reloadTime(config.lastReload)},
                                       {"last_reload_successful", config.lastReloadSuccessful}};
    return {{"status", verdict.status},
            {"reasons", verdict.reasons},
            {"workers", workers},
            {"configuration", configuration}};
}

void PlatformDaemon::OnRegistryAdd()
{
    // Must be made before the routes below, whose handlers dereference it. The source runs at
    // scrape time on a request thread, so it touches shared state only through the atomics,
    // GetFansNode and the objects' own getters.
    m_metrics = std::make_unique<DaemonMetrics>(
        [this]
        {
            DaemonMetrics::FansView view;
            view.present = m_hasFansNode.load();
            // Until the workers exist the view keeps its defaults: no reason and row -1.
            if (m_workersCreated.load())
            {
                const TemperatureControl& control = TemperatureControl::GetInstance({});
                view.fullSpeedReason = control.GetFullSpeedReason();
                view.row = control.GetCurrentRow();
            }
            if (const std::shared_ptr<mci::TreeNode> fans = GetFansNode())
            {
                for (const std::shared_ptr<mci::TreeNode>& child : fans->GetChildren())
                {
                    // Children of the fans node that are not fans are passed over.
                    if (const auto fan = std::dynamic_pointer_cast<FanNode>(child))
                    {
                        view.fans.push_back(
                            {fan->GetName(), fan->LastSpeedRpm(), fan->LastReferenceRpm()});
                    }
                }
            }
            return view;
        });
    AddRoute(
        "/metrics", server::RouteMatch::Exact,
        [this](const server::RouteRequest& request) { return m_metrics->Scrape(request); }, true);
    AddRoute(
        "/metrics/thresholds", server::RouteMatch::Exact,
        [this](const server::RouteRequest& request)
        { return m_metrics->ScrapeThresholds(request); },
        true);
}

void PlatformDaemon::OnPostInit()
{
    istd::LogInfo("**************************************************");
    istd::LogInfo("***Platform daemon started");
    AddRegistryNodes();
    if (TraceAbove3())
    {
        istd::TraceWrite(4, "virtual void PlatformDaemon::OnPostInit()", "platform_daemon", 47,
                         "Exporting following nodes through the ireg:");
    }
    if (TraceAbove3())
    {
        istd::TraceWrite(4, "virtual void PlatformDaemon::OnPostInit()", "platform_daemon", 48,
                         GetRegistry().DumpSubTree(-1, 0, mci::c_defMaxValueLen));
    }
    // Sized before the monitor is created below, so that the history is configured by the time
    // readings arrive.
    ReadingHistory::Instance().Configure(GetConfig(), Monitor::c_defaultFrequency);
    for (const icfg::ConfigProblem& problem : CheckSensorSelections(GetConfig()))
    {
        istd::LogWarning(problem.Message());
    }
    web::AddRoutes(*this);
    redfish::AddRoutes(*this);
    Monitor::GetInstance();
    DamageProtection::GetInstance();
    // The node may be null here; a fans node made later is handed over by PublishLateFansNode.
    TemperatureControl::GetInstance(GetFansNode());
    TimeSync::GetInstance();
    // Set only after all four workers are created: other threads take it as leave to call their
    // GetInstance.
    m_workersCreated.store(true);
    // Comes after the workers because its first callback hands the new node to temperature
    // control. It is told whether a fans node exists already.
    m_joiner = std::make_unique<BoardJoiner>(
        m_boardsNode, m_hasFansNode.load(),
        [this](const std::shared_ptr<mci::TreeNode>& fans) { PublishLateFansNode(fans); },
        [this] { RemoveFansNode(); });
    m_joiner->Start();
}

void PlatformDaemon::AddRegistryNodes()
{
    m_boardsNode = BuildBoardsNode();
    AddRegNode(m_boardsNode);
    RegisterPoolBoards();
    try
    {
        // A failure from here on does not stop the daemon: it is traced, m_hasFansNode stays false
        // and the start goes on. The boards node above is outside the try, so its failure does
        // reach the caller.
        std::shared_ptr<mci::TreeNode> fans = CreateFansNode();
        {
            // The lock covers the assignment alone and is released before the node is added to the
            // registry.
            std::lock_guard<std::mutex> lock(m_fansMutex);
            m_fansNode = fans;
        }
        // A null node is turned into an exception so that it takes the same path as a creation
        // that threw.
        if (!fans)
        {
            throw istd::Exception("the fans node refused initialisation", false);
        }
        AddRegNode(fans);
        // Set last, so whoever sees the flag finds the node already stored and in the registry.
        m_hasFansNode.store(true);
    }
    catch (...)
    {
        istd::TraceWrite(2, "void PlatformDaemon::AddRegistryNodes()", "platform_daemon", 141,
                         "Can't add fans nodes. Ignoring.");
    }
}

void PlatformDaemon::RegisterPoolBoards()
{
    // Every board the configuration names, also one that has not answered yet: its counters
    // and labels are there from the start.
    const bmc::BoardPool& pool = bmc::BoardPool::Instance();
    std::vector<std::string> names;
    for (const bmc::Uri& uri : pool.GetAllLocalBoardUris())
    {
        // Taken before the board is looked up, so a board without an object still gets its
        // counters; only the facts need the object.
        names.push_back(pool.GetBoardName(uri));
        if (const bmc::Board* board = pool.GetBoard(uri))
        {
            BoardFacts::Instance().Learn(*board);
        }
    }
    action_events::RegisterBoards(names);
    bmc::DeclareBoardErrors(names);
}

void PlatformDaemon::PublishLateFansNode(const std::shared_ptr<mci::TreeNode>& fans)
{
    // The node enters the registry first, then becomes visible to GetFansNode, then raises the
    // flag. Temperature control receives it last, when the rest of the daemon can already see it.
    AddRegNode(fans);
    {
        std::lock_guard<std::mutex> lock(m_fansMutex);
        m_fansNode = fans;
    }
    m_hasFansNode.store(true);
    TemperatureControl::GetInstance({}).SetFansNode(fans);
}

void PlatformDaemon::RemoveFansNode()
{
    // Undone in the reverse order: the flag falls first, so health and metrics report the fans as
    // gone before the node leaves the tree.
    m_hasFansNode.store(false);
    RemoveRegNode(std::string(tree_paths::c_fans));
    std::lock_guard<std::mutex> lock(m_fansMutex);
    // Drops only this reference; a request that holds a copy from GetFansNode keeps the node until
    // it is done.
    m_fansNode.reset();
}

void PlatformDaemon::OnShutdown()
{
    istd::LogInfo("***Platform daemon is stopping.");
    // First, so no fans node arrives behind the stop's fans step.
    RunShutdownStep("stopping the board joiner",
                    [this]
                    {
                        // Null when the stop comes before OnPostInit has reached the joiner.
                        if (m_joiner)
                        {
                            m_joiner->Stop();
                        }
                    });
    RunShutdownStep("stopping time synchronisation", [] { TimeSync::GetInstance().StopThread(); });
    RunShutdownStep("stopping damage protection",
                    [] { DamageProtection::GetInstance().StopThread(); });
    RunShutdownStep("stopping the monitor", [] { Monitor::GetInstance().StopThread(); });
    // Must precede the fans step, since a later pass could put the table's speed back over full
    // speed.
    RunShutdownStep("stopping temperature control",
                    [] { TemperatureControl::GetInstance({}).StopThread(); });
    RunShutdownStep(
        "setting the fans to full speed",
        [this]
        {
            using Fans_e = TemperatureControl::FansAtShutdown_e;
            const Fans_e fans = TemperatureControl::GetInstance({}).SetFansToMaximumAtShutdown();
            // Without a fans node the fans are unset only where a fan board is
            // expected: a rack without one has none to set.
            if (fans == Fans_e::eNotAllSet || (fans == Fans_e::eNoFansNode && RackHasFanBoard()))
            {
                // StopStatus returns this and main makes it the exit status. A missing fans node
                // gives 3 when the pool lists the fan board, and leaves 0 when it does not.
                m_stopStatus = c_exitFansNotSet;
                istd::LogError("Not every fan is at full speed: exit status " +
                               std::to_string(c_exitFansNotSet) +
                               ", for the service manager to run talvor-fans-max");
            }
        });
    // Joined here rather than at static destruction, so the log and the registry they use are
    // still alive while the threads end.
    RunShutdownStep("joining the workers",
                    []
                    {
                        TimeSync::GetInstance().Join();
                        DamageProtection::GetInstance().Join();
                        Monitor::GetInstance().Join();
                        TemperatureControl::GetInstance({}).Join();
                    });
}
