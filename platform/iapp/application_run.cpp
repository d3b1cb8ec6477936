// The framework's process life, as the phases of one run: process set-up, command line, log and
// trace, configuration, registry server, boards, serving, the wait for a stop signal, the stop.
#include <csignal>
#include <iostream>
#include <optional>

#include <pthread.h>
#include <unistd.h>

#include "platform/bmc/backends/backends.hpp"
#include "platform/corba/corba_loader.hpp"
#include "platform/corba/corba_settings.hpp"
#include "platform/iapp/application_state.hpp"
#include "platform/iapp/command_line.hpp"
#include "platform/iapp/configuration_reading.hpp"
#include "platform/iapp/guarded_hook.hpp"
#include "platform/iapp/registry_settings.hpp"
#include "platform/iapp/service_notifier.hpp"
#include "platform/iapp/signal_wait.hpp"
#include "platform/iapp/talvor_application.hpp"
#include "platform/istd/log.hpp"
#include "platform/istd/util.hpp"
#include "platform/istd/ver_info.hpp"
#include "platform/server/registry_server.hpp"

namespace po = boost::program_options;

namespace iapp
{

namespace
{

// "ADDRESS:PORT", an IPv6 address in brackets.
std::string HostPort(const std::string& address, unsigned short port)
{
    const bool ipv6 = address.find(':') != std::string::npos;
    return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

} // namespace

// One run of the application, phase by phase; each phase that can fail says so on stderr (and in
// the log once it is open) and returns false.
class ApplicationRun
{
public:
    // Dereferences the application's state at once, so that must exist before a run is made. Both
    // references have to outlive the run.
    explicit ApplicationRun(TalvorApplication& app)
        : m_app(app), m_state(*app.m_state), m_prog(app.ApplicationName())
    {
    }

    // True also when --help, --version or a passed --check-config ended the run early. A failure
    // before LogWhereServed returns without Stop, which needs the server BindServer makes; from
    // there on Stop runs whether or not serving began.
    bool Execute(int argc, char** argv)
    {
        PrepareProcess(argc, argv);
        if (const std::optional<bool> answered = ReadCommandLine(argc, argv))
        {
            return *answered;
        }
        // The order matters and the first failure ends the chain: configuration problems need the
        // open log, the command line's addresses must overwrite those read from the configuration,
        // and the server is built from the finished options.
        if (!OpenLogAndTrace() || !ReadConfiguration() || !TakeCommandLineAddresses() ||
            !BindServer())
        {
            return false;
        }
        LogWhereServed();
        AddBoards();
        const bool ok = StartServing();
        if (ok)
        {
            ServeUntilStopSignal();
        }
        Stop();
        return ok;
    }

private:
    // Returns false so that callers can write "return Fail(...)". In the methods returning
    // std::optional<bool> this becomes an optional that holds false, which ends the run, and not
    // an empty one, which would let the start go on.
    bool Fail(const std::string& why) const
    {
        if (m_logOpen)
        {
            istd::LogCritical(m_prog + ": " + why);
        }
        else
        {
            std::cerr << m_prog << ": " << why << std::endl;
        }
        return false;
    }

    void PrepareProcess(int argc, char** argv)
    {
        m_waitedSignals = WaitedSignals();
        // Must come before any thread is started: a new thread inherits the mask, so these signals
        // stay pending for the wait in ServeUntilStopSignal instead of interrupting some worker.
        // One that arrives during start-up is kept until then.
        pthread_sigmask(SIG_BLOCK, &m_waitedSignals, nullptr);
        // A closed stderr or client socket makes a write fail with EPIPE instead of ending the
        // process; the log file goes on.
        std::signal(SIGPIPE, SIG_IGN);
        if (argc > 0)
        {
            istd::SetProgName(argv[0]);
        }
    }

    // What Run returns when the command line ends it (refused, --help, --version,
    // --check-config); nothing when the daemon starts.
    std::optional<bool> ReadCommandLine(int argc, char** argv)
    {
        const std::string defaultConfig = m_app.ConfDir() + "/" + m_app.ConfFile();
        po::options_description options = FrameworkOptions(m_app, defaultConfig);
        try
        {
            // The application's options have to be in the set before parsing, or the parser would
            // refuse them as unknown.
            m_app.OnProgramOptionsAdd(options);
            m_vm = ParseCommandLine(argc, argv, options);
        }
        catch (const std::exception& e)
        {
            return Fail(std::string(e.what()) + " (try --help)");
        }
        // Checked before --help and --version, so a stray argument next to --help is refused
        // rather than answered with the usage text.
        if (const std::string misuse = CommandLineMisuse(m_vm); !misuse.empty())
        {
            return Fail(misuse);
        }
        if (m_vm.count("help") != 0)
        {
            std::cout << "Usage: " << m_prog << " [options]\n" << options;
            return true;
        }
        if (m_vm.count("version") != 0)
        {
            std::cout << m_prog << " " << istd::VerInfo::Get().ToString() << std::endl;
            return true;
        }
        return ProcessCommandLine(defaultConfig);
    }

    // The application's view of the command line, then the configuration it names.
    std::optional<bool> ProcessCommandLine(const std::string& defaultConfig)
    {
        if (!Guarded("OnProgramOptionsProcess", [&] { m_app.OnProgramOptionsProcess(m_vm); }))
        {
            return Fail("command line refused");
        }
        m_configPath = m_vm.count("config") != 0 ? m_vm["config"].as<std::string>() : defaultConfig;
        if (m_vm.count("check-config") != 0)
        {
            // Answers before OpenLogAndTrace and BindServer, so a check in this run opens no log
            // file through them and needs no free port beside a running daemon.
            return m_app.CheckConfigOnly(m_configPath, m_vm.count("strict") != 0,
                                         m_vm.count("online") != 0);
        }
        return std::nullopt;
    }

    bool OpenLogAndTrace()
    {
        std::string logDir = m_vm.count("log-dir") != 0 ? m_vm["log-dir"].as<std::string>()
                                                        : std::string(c_defaultLogDir);
        // The path is put together after both hooks have run. The trace file shares the directory
        // but takes its name from m_prog, not from logName: a program "demo" with --log-dir /tmp
        // starts from /tmp/demo.log and /tmp/demo.trace.
        std::string logName = m_prog + ".log";
        m_app.OnInitLogFileDir(logDir);
        m_app.OnInitLogFileName(logName);
        m_state.logDir = logDir;
        istd::Log& log = istd::Log::Instance();
        log.SetStderr(true);
        try
        {
            log.OpenFile(logDir + "/" + logName);
            // Set between the two files: a log that can't be opened is reported on stderr by Fail,
            // while a trace file that can't be opened is already reported through the log.
            m_logOpen = true;
            const int traceLevel =
                m_vm.count("trace-level") != 0 ? m_vm["trace-level"].as<int>() : 0;
            if (traceLevel > 0)
            {
                istd::TraceFile::Instance().OpenFile(logDir + "/" + m_prog + ".trace");
                istd::TraceFile::Instance().SetLevel(traceLevel);
            }
        }
        catch (const std::exception& e)
        {
            return Fail(e.what());
        }
        return true;
    }

    bool ReadConfiguration()
    {
        Guarded("OnPreConfig", [this] { m_app.OnPreConfig(); });
        // The lowest layer of the port: the settings read from the configuration come next, then
        // --port.
        m_serverOptions.port = m_app.DefaultPort();
        // Holds the application by reference, not this run. The options are copied into m_state
        // and handed to the server, both of which outlast the run object.
        m_serverOptions.serialKey = [&app = m_app](std::string_view path)
        {
            return app.SerialKeyOf(path);
        };
        try
        {
            m_state.configPath = m_configPath;
            m_app.TakeConfiguration(icfg::Configuration::Load(m_configPath));
            Guarded("OnPostConfig", [this] { m_app.OnPostConfig(); });
            // Fetched after OnPostConfig, so the check and the settings work on what the
            // application holds once that hook is done.
            const icfg::Configuration config = m_app.GetConfig();
            if (RefuseProblems(config))
            {
                return false;
            }
            ReadSettings(config);
            return true;
        }
        catch (const std::exception& e)
        {
            return Fail(ProblemOf(e).Report());
        }
    }

    // Each refused problem of CONFIG on stderr, each warning in the log; true when one refused.
    bool RefuseProblems(const icfg::Configuration& config) const
    {
        const std::vector<icfg::ConfigProblem> problems =
            icfg::CheckConfiguration(config, m_prog, AllSettingsRules(m_app));
        for (const icfg::ConfigProblem& problem : problems)
        {
            if (problem.refused)
            {
                // The result is dropped on purpose, as the loop must go on: with two refused
                // problems and one warning, all three are reported before the start is given up.
                Fail(problem.Report());
            }
            else
            {
                istd::LogWarning(problem.Message());
            }
        }
        return HasRefusal(problems);
    }

    // The registry's, CORBA's and the board backend's settings; throws their refusal.
    void ReadSettings(const icfg::Configuration& config)
    {
        ReadRegistrySettings(config, m_serverOptions);
        // Stays empty when CORBA isn't configured, and StartServing then skips it.
        m_corbaSettings = corba::ReadCorbaSettings(config);
        const auto bmcElement = BmcElement(config);
        m_state.bmcSettings = bmcElement ? ElementText(*bmcElement) : "";
        m_backend = bmc::CreateBackend(bmcElement, config.Directory());
    }

    // --listen and --port win over <registry>; a reload keeps them.
    bool TakeCommandLineAddresses()
    {
        if (m_vm.count("listen") != 0)
        {
            try
            {
                ParseListen(m_vm["listen"].as<std::string>()).ApplyTo(m_serverOptions);
            }
            catch (const std::invalid_argument& e)
            {
                return Fail(std::string("--listen: ") + e.what());
            }
        }
        if (m_vm.count("port") != 0)
        {
            // Applied after --listen, so --port has the last word on the port. Presence is tested,
            // not the value, so --port 0 counts as given.
            m_serverOptions.port = m_vm["port"].as<unsigned short>();
        }
        m_state.listenFromCommandLine = m_vm.count("listen") != 0;
        m_state.portFromCommandLine = m_vm.count("port") != 0;
        // A copy taken after the command line's changes, so a reload compares with the options the
        // server is really made from.
        m_state.serverOptions = std::make_shared<server::ServerOptions>(m_serverOptions);
        return true;
    }

    // The board pool and the server over the registry, bound (a port in use fails here).
    bool BindServer()
    {
        // Installed before AddBoards, which asks the pool's instance for its boards. The moves
        // leave m_backend's pool and planReload spent.
        bmc::BoardPool::Install(std::move(m_backend.pool));
        m_state.planPoolReload = std::move(m_backend.planReload);
        if (m_backend.controlTree)
        {
            m_app.AddRegNode(m_backend.controlTree);
        }
        m_state.server = std::make_shared<server::RegistryServer>(m_state.root, m_serverOptions);
        m_state.server->SetHealthProvider([&app = m_app] { return app.OnHealthReport(); });
        // Opened before the hooks of AddBoards and StartServing run, so those can already add
        // routes.
        OpenRouteWays(m_state.server.get());
        try
        {
            m_state.server->Bind();
        }
        catch (const std::exception& e)
        {
            return Fail(e.what());
        }
        return true;
    }

    // AddRoute and AddPlannedRoute reach REGISTRY from now on.
    void OpenRouteWays(server::RegistryServer* registry)
    {
        // The raw pointer doesn't keep the server alive; m_state.server does, so both ways may be
        // used only while it holds this server.
        m_state.addRoute = [registry](std::string path, server::RouteMatch match,
                                      server::RouteHandler handler, bool mayBlock)
        {
            registry->AddRoute(std::move(path), match, std::move(handler), mayBlock);
        };
        m_state.addPlannedRoute =
            [registry](std::string path, server::RouteMatch match, server::RoutePlanner planner)
        {
            registry->AddRoute(std::move(path), match, std::move(planner));
        };
    }

    void LogWhereServed() const
    {
        // Asked of the server because the configured port may be 0, where the real one is known
        // only after Bind.
        const unsigned short port = m_state.server->BoundPort();
        for (const std::string& address : m_serverOptions.listen)
        {
            istd::LogInfo("Registry listening on " + HostPort(address, port));
        }
        if (m_serverOptions.listen.empty())
        {
            return;
        }
        // Where an operator points a browser; a wildcard address is reached by the host's name.
        std::string host = m_serverOptions.listen.front();
        if (host == "0.0.0.0" || host == "::")
        {
            // Zero-filled and passed one byte short, so the name ends in a null even when
            // gethostname cuts it.
            char name[256] = {};
            host = gethostname(name, sizeof name - 1) == 0 ? name : "localhost";
        }
        istd::LogInfo(std::string("Rack page: ") + (m_serverOptions.tls.IsOn() ? "https" : "http") +
                      "://" + HostPort(host, port) + "/");
    }

    void AddBoards()
    {
        Guarded("OnRegistryAdd", [this] { m_app.OnRegistryAdd(); });
        Guarded("OnPreInit", [this] { m_app.OnPreInit(); });
        Guarded("CreateBoard",
                [this]
                {
                    bmc::BoardPool& pool = bmc::BoardPool::Instance();
                    for (const auto& uri : pool.GetAllLocalBoardUris())
                    {
                        // An address for which the pool gives no board is skipped.
                        if (const bmc::Board* board = pool.GetBoard(uri))
                        {
                            m_app.AddBoard(m_app.CreateBoard(board));
                        }
                    }
                });
    }

    // OnPostInit, then the registry server and CORBA; false when one of them failed.
    bool StartServing()
    {
        // A failure here or in the server's start ends the run, whereas the result of
        // OnAcceptRequests is ignored. The port has been bound since BindServer, but the server is
        // started only now, after the boards are added.
        if (!Guarded("OnPostInit", [this] { m_app.OnPostInit(); }))
        {
            return false;
        }
        Guarded("OnAcceptRequests", [this] { m_app.OnAcceptRequests(); });
        if (!Guarded("server start", [this] { m_state.server->Start(); }))
        {
            return false;
        }
        // Without CORBA settings this is a success with nothing started. CORBA comes last because
        // it works through the running server's access, and if it fails Execute still stops that
        // server.
        return !m_corbaSettings || Guarded("CORBA start",
                                           [this] {
                                               m_state.corba = corba::StartCorbaService(
                                                   *m_corbaSettings, m_state.server->Access());
                                           });
    }

    void ServeUntilStopSignal()
    {
        Guarded("OnStartRunning", [this] { m_app.OnStartRunning(); });
        m_notifier.Ready(m_app.OnServiceStatus());
        // Blocks until a stop signal arrives, taking the same set that PrepareProcess blocked.
        const int signal = WaitForStopSignal(m_app, m_waitedSignals, m_notifier, *m_state.server);
        istd::LogInfo(std::string("Received ") + strsignal(signal) + ", stopping.");
    }

    // Writes are refused before the application stops its work, so none lands half-way.
    void Stop()
    {
        m_notifier.Stopping("stopping");
        m_state.server->RefuseWrites();
        Guarded("OnShutdown", [this] { m_app.OnShutdown(); });
        // Ended before the server whose access it was given. After a failed start or without CORBA
        // the pointer is empty and this does nothing.
        m_state.corba.reset();
        m_state.server->Stop();
        // Last, so that repeats counted during the stop are written too.
        istd::Log::Instance().FlushRepeats();
    }

    TalvorApplication& m_app;
    TalvorApplication::State& m_state;
    const std::string m_prog;
    bool m_logOpen = false; // once open, a start-up failure goes there as well as to stderr
    ServiceNotifier m_notifier;
    sigset_t m_waitedSignals{};
    po::variables_map m_vm;
    std::string m_configPath;
    // Built up in layers by ReadConfiguration and TakeCommandLineAddresses, and final once
    // BindServer hands it to the server.
    server::ServerOptions m_serverOptions;
    bmc::Backend m_backend;
    std::optional<corba::CorbaSettings> m_corbaSettings;
};

bool TalvorApplication::Run(int argc, char** argv)
{
    // The run object is gone when Execute returns; what must last longer, such as the server and
    // the route functions, is kept in the application's state.
    return ApplicationRun(*this).Execute(argc, argv);
}

} // namespace iapp
