// The application framework: process life, command line, log and trace, configuration, the
// board pool, the registry and its network server, and the hooks an application overrides.
//
// Run(argc, argv) does, in order: parse the command line; OnProgramOptionsProcess; open log and
// trace (OnInitLogFileDir/OnInitLogFileName may change where); OnPreConfig; read the
// configuration; OnPostConfig; check it against the rules (the framework's and
// OnSettingsRules: refused problems stop the start, warnings are logged); create the board pool
// from <bmc>; bind the registry server (a
// port in use fails here); OnRegistryAdd; OnPreInit; CreateBoard/AddBoard per board;
// OnPostInit; OnAcceptRequests; start serving; OnStartRunning; wait for SIGTERM, SIGINT or
// SIGQUIT (SIGHUP meanwhile reopens the log files, OnReopenLogFiles included); refuse registry
// writes from then on; OnShutdown; stop the server. SIGPIPE is ignored. Under a service manager
// (NOTIFY_SOCKET) it reports READY=1 with OnServiceStatus once serving, feeds the watchdog while
// OnWatchdogCheck finds nothing stuck, and reports STOPPING=1 when a stop signal came. SIGHUP
// also reloads the configuration file (ReloadConfiguration). Every hook
// is guarded: an exception is logged at critical level and never reaches std::terminate. A
// start-up failure prints one line per problem on stderr (and in the log file once it is open)
// and makes Run return false; --check-config reads and checks without starting
// (CheckConfigOnly); a failed OnPostInit still runs
// OnShutdown and makes Run return false.
#pragma once

#include <boost/program_options.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bmc/bmc.hpp"
#include "platform/icfg/configuration.hpp"
#include "platform/icfg/settings_rule.hpp"
#include "platform/mci/node.hpp"
#include "platform/server/route.hpp"
#include "platform/server/router.hpp"
#include "platform/server/serial_key.hpp"

namespace iapp
{

// A framework object for one board; this daemon supplies none.
class TalvorBoard
{
public:
    virtual ~TalvorBoard() = default;
};

class TalvorApplication : public std::enable_shared_from_this<TalvorApplication>
{
public:
    // The two flags: synchronise with a master instance, and run as a network-visible service
    // of its own; this framework has neither, so both must be false.
    TalvorApplication(std::string name, bool synchronised, bool networkService);
    virtual ~TalvorApplication();

    // The hooks in the framework's slot order. Those marked "not consulted" exist for
    // applications written against the framework's interface: Run never calls them (this
    // framework has no ORB child queries, pid file, network id, packet size, schema file or
    // master synchronisation), so overriding them changes nothing.
    virtual void OnRegistryAdd() {}
    virtual void OnPreInit() {}
    virtual void OnPostInit() {}
    virtual void OnPreConfig() {}
    virtual void OnPostConfig() {}
    virtual void OnStartRunning() {}
    virtual void OnAcceptRequests() {}
    virtual void OnShutdown() {}
    virtual bool OnQueryChild(const std::string& /*name*/) { return false; } // not consulted
    virtual std::string OnGetName() const { return ApplicationName(); }      // not consulted

    virtual std::string ApplicationName() const;
    virtual std::string PidFile() const { return {}; }              // not consulted
    virtual std::string NetID() const { return ApplicationName(); } // not consulted
    virtual unsigned short DefaultPort() const { return 5678; }
    virtual std::size_t DefaultMaxPacketSize() const { return 1 << 20; } // not consulted
    virtual std::string ConfDir() const { return "/etc/talvor"; }
    virtual std::string ConfFile() const { return ApplicationName() + ".xml"; }
    virtual bool CreateXsd() const { return false; } // not consulted

    virtual TalvorBoard* CreateBoard(const bmc::Board* board);
    virtual void AddBoard(TalvorBoard* /*board*/) {}

    virtual void OnSyncAnnounced() {} // not consulted
    virtual void OnSynchronized() {}  // not consulted
    virtual void OnInitLogFileName(std::string& /*name*/) {}
    virtual void OnInitLogFileDir(std::string& /*dir*/) {}
    virtual void OnProgramOptionsAdd(boost::program_options::options_description& /*options*/) {}
    virtual void OnProgramOptionsProcess(const boost::program_options::variables_map& /*vm*/) {}
    // SIGHUP, after the log and trace files were reopened: the application reopens its own log
    // files. Called on the main thread.
    virtual void OnReopenLogFiles() {}
    // The rules of the application's own elements among the root's children (the framework
    // knows <bmc> and <registry>), checked once the configuration is read: a refused problem
    // stops the start, a warning is logged.
    virtual std::vector<icfg::ElementRule> OnSettingsRules() const { return {}; }
    // --check-config, once the board pool is installed (the simulated rack; with IPMI only
    // under --online, once every BMC had its first attempt), and a reload, on the running pool:
    // adds the problems of the application's settings in CONFIGURATION against the boards.
    // During --check-config the log goes nowhere.
    virtual void OnCheckConfig(const icfg::Configuration& /*configuration*/,
                               std::vector<icfg::ConfigProblem>& /*problems*/)
    {
    }
    // A reload was taken and CONFIGURATION is in force (the workers take it at their next pass);
    // on the main thread.
    virtual void OnConfigurationReloaded(const icfg::Configuration& /*configuration*/) {}
    // A reload is about to take the boards at URIS out of the pool (their calls still work):
    // the application makes ready for their going, such as setting the fans of a fan board that
    // goes to a safe speed. On the main thread, before the pool changes.
    virtual void OnBoardsLeaving(const std::vector<bmc::Uri>& /*uris*/) {}
    // The service watchdog, on the main thread every half INTERVAL while the service manager
    // expects keep-alives: "" while what the application watches is alive (the keep-alive goes
    // out), else why not (logged when the feeding stops).
    virtual std::string OnWatchdogCheck(std::chrono::microseconds /*interval*/) const { return {}; }
    // One line for the service manager's status display, sent when the daemon is ready.
    virtual std::string OnServiceStatus() const { return ApplicationName() + " running"; }
    // What /healthz reports besides its status; called on a registry request thread.
    virtual nlohmann::json OnHealthReport() const { return nlohmann::json::object(); }
    // The key under which the registry server serialises the board calls of the node at PATH
    // (server::SerialKeyRule); called on any registry request thread.
    virtual std::string SerialKeyOf(std::string_view path) const
    {
        return server::TopLevelKey(path);
    }

    bool Run(int argc, char** argv);

    // The running application; throws istd::Exception when there is none.
    static TalvorApplication& Instance();

    // The configuration in force: the file read at start, then each reload that was taken. A
    // handle to an immutable document, so a caller may keep it across a reload. Any thread.
    icfg::Configuration GetConfig() const;
    // 1 for the configuration read at start, one more for each reload taken; any thread. A
    // worker compares it at the start of its pass to take new settings.
    std::uint64_t ConfigGeneration() const;

    // What /healthz and /metrics tell about the configuration.
    struct ConfigStatus
    {
        std::uint64_t generation = 0;
        std::string checksum; // of the file in force, Configuration::Checksum
        // When the configuration in force was taken (the start, or its reload).
        std::chrono::system_clock::time_point taken{};
        // When the last reload was asked; the epoch while none was.
        std::chrono::system_clock::time_point lastReload{};
        bool lastReloadSuccessful = true;
        std::string refusal; // "configuration reload refused: FILE:LINE: ..."; "" after a good one
    };
    ConfigStatus GetConfigStatus() const;
    // SIGHUP: reads and checks the file as at start (the same checks as --check-config; the
    // workers judge their settings against the boards when they take them). An error keeps the
    // configuration in force and is logged and kept for GetConfigStatus until a good reload.
    // Otherwise its warnings are logged, the registry takes the new trusted networks, host names,
    // token and connection limits, the board pool the boards <bmc> adds and removes and the
    // backend's new timeouts (OnBoardsLeaving first), what takes a restart is named in the log,
    // and the new
    // configuration is in force (the generation moves; the workers take their settings at their
    // next pass). One INFO line per change. Called on the main thread.
    void ReloadConfiguration();
    mci::Node GetRegistry() const;                               // the root
    void AddRegNode(const std::shared_ptr<mci::TreeNode>& node); // under the root; empty: no-op
                                                                 // (also once served)
    void RemoveRegNode(const std::string& name); // from under the root, also once served
    // A route of the registry server besides the registry's own (see server::RegistryServer::
    // AddRoute); from OnRegistryAdd until the server starts. Throws istd::Exception before
    // OnRegistryAdd, std::logic_error once the server runs or for a path taken.
    void AddRoute(std::string path, server::RouteMatch match, server::RouteHandler handler,
                  bool mayBlock = false);
    // The same for a route that plans each request itself (server::Dispatch): answered at once,
    // run on the blocking pool under a serial key of its choosing, or made an event stream.
    void AddPlannedRoute(std::string path, server::RouteMatch match, server::RoutePlanner planner);
    std::string LogFileDir() const;

    // Tests drive the framework without Run: set what Run would have set.
    void SetConfigForTest(icfg::Configuration configuration);
    void SetLogFileDirForTest(std::string dir);

private:
    friend class ApplicationRun; // Run's phases

    // CONFIGURATION in force from now on: the generation moves.
    void TakeConfiguration(icfg::Configuration configuration);
    // --check-config: prints every problem of the configuration at PATH and what the daemon
    // does about it; true when the daemon would start (STRICT: and there is no warning). ONLINE
    // opens the BMCs' sessions so the application's check sees their sensors.
    bool CheckConfigOnly(const std::string& path, bool strict, bool online);

    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace iapp
