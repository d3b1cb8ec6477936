// The framework's process life: command line, log and trace, configuration, board pool,
// registry server, hooks and signals.
#include <algorithm>
#include <atomic>
#include <boost/asio/ip/address.hpp>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <sstream>

#include <pthread.h>
#include <unistd.h>

#include "platform/bmc/backends/backends.hpp"
#include "platform/corba/corba_loader.hpp"
#include "platform/iapp/application_state.hpp"
#include "platform/iapp/service_notifier.hpp"
#include "platform/iapp/talvor_application.hpp"
#include "platform/icfg/strict_element.hpp"
#include "platform/istd/exception.hpp"
#include "platform/istd/log.hpp"
#include "platform/istd/util.hpp"
#include "platform/istd/ver_info.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/server/access.hpp"
#include "platform/server/registry_server.hpp"
#include "platform/server/tls_context.hpp"

namespace po = boost::program_options;

namespace iapp
{

namespace
{

const char* const c_defaultLogDir = "/var/log/talvor";

std::vector<std::string> SplitList(const std::string& text)
{
    std::vector<std::string> items;
    for (auto& item : istd::TokenizeString(text, ","))
    {
        if (!item.empty())
        {
            items.push_back(item);
        }
    }
    return items;
}

// The ranges of the registry's resource settings: each one is threads, sockets or memory.
struct Range
{
    const char* name;
    long long min;
    long long max;
};
constexpr Range c_maxConnections{"max-connections", 1, 65536};
constexpr Range c_trustedReserve{"trusted-reserve", 0, 65535};
constexpr Range c_perPeer{"max-connections-per-peer", 1, 65536};
constexpr Range c_streamsPerPeer{"max-event-streams-per-peer", 0, 65536};
constexpr Range c_perTrustedPeer{"max-connections-per-trusted-peer", 1, 65536};
constexpr Range c_streamsPerTrustedPeer{"max-event-streams-per-trusted-peer", 0, 65536};
constexpr Range c_boardThreads{"board-threads", 1, 256};

// The server's limits in <registry>: each attribute optional, its default the server's own.
void ReadServerLimits(icfg::StrictElement& settings, server::ServerOptions& options)
{
    const auto count = [&](const Range& range, std::size_t& value)
    {
        value = static_cast<std::size_t>(
            settings.IntegerOr(range.name, range.min, range.max, static_cast<long long>(value)));
    };
    const auto seconds = [&](const char* name, unsigned& value)
    {
        value = static_cast<unsigned>(settings.IntegerOr(name, 1, 86400, value));
    };
    server::ConnectionLimits& limits = options.limits;
    count(c_maxConnections, limits.total);
    count(c_trustedReserve, limits.reservedTrusted);
    count(c_perPeer, limits.perPeer);
    count(c_streamsPerPeer, limits.streamsPerPeer);
    count(c_perTrustedPeer, limits.perTrustedPeer);
    count(c_streamsPerTrustedPeer, limits.streamsPerTrustedPeer);
    count(c_boardThreads, options.blockingThreads);
    seconds("first-request-timeout", options.firstRequestTimeoutSeconds);
    seconds("idle-timeout", options.idleTimeoutSeconds);
    seconds("event-stall-timeout", options.eventStallSeconds);
    if (limits.reservedTrusted >= limits.total)
    {
        settings.Refuse("trusted-reserve must be below max-connections, or nobody else gets in");
    }
}

// Listen addresses, each "ADDR", "ADDR:PORT" or "[IPV6]:PORT" (a bare IPv6 address has more than
// one colon); throws std::invalid_argument for a bad port or two different ones.
// What a listen list ("ADDR,[IPV6]:PORT,...") names: the addresses and the one port, if any.
struct ListenAddresses
{
    std::vector<std::string> addresses;
    std::optional<unsigned short> port; // the one port the entries name, if any

    // The server listens on these addresses, on the named port or the one it had.
    void ApplyTo(server::ServerOptions& options) const
    {
        options.listen = addresses;
        options.port = port.value_or(options.port);
    }
};

unsigned short ParsePort(const std::string& text, const std::string& entry)
{
    unsigned number = 0;
    try
    {
        number = istd::FromString<unsigned int>(text);
    }
    catch (const std::exception&)
    {
        number = 65536;
    }
    if (text.empty() || number > 65535)
    {
        throw std::invalid_argument("\"" + entry + "\" has no port from 0 to 65535 after its ':'");
    }
    return static_cast<unsigned short>(number);
}

ListenAddresses ParseListen(const std::string& text)
{
    ListenAddresses parsed;
    for (const std::string& entry : SplitList(text))
    {
        std::string address = entry;
        std::optional<unsigned short> port;
        if (!entry.empty() && entry.front() == '[')
        {
            const auto close = entry.find(']');
            if (close == std::string::npos ||
                (close + 1 != entry.size() && entry[close + 1] != ':'))
            {
                throw std::invalid_argument("\"" + entry + "\" is not [IPV6] or [IPV6]:PORT");
            }
            address = entry.substr(1, close - 1);
            if (close + 1 != entry.size())
            {
                port = ParsePort(entry.substr(close + 2), entry);
            }
        }
        else if (const auto colon = entry.find(':');
                 colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos)
        {
            address = entry.substr(0, colon);
            port = ParsePort(entry.substr(colon + 1), entry);
        }
        if (port && parsed.port && *port != *parsed.port)
        {
            throw std::invalid_argument("listen names the ports " + std::to_string(*parsed.port) +
                                        " and " + std::to_string(*port) +
                                        "; the registry listens on one port");
        }
        parsed.port = port ? port : parsed.port;
        parsed.addresses.push_back(address);
    }
    return parsed;
}

// <registry listen="ADDRS" port="N" trusted="CIDRS" token-file="FILE" and the limits/>; throws
// ConfigError. A port in listen and port="N" must agree.
void ReadRegistrySettings(const icfg::Configuration& config, server::ServerOptions& options)
{
    const auto registry = config.FindElements("registry");
    if (registry.empty())
    {
        return;
    }
    icfg::StrictElement settings(*registry.front());
    if (auto listen = settings.Text("listen"))
    {
        try
        {
            ParseListen(*listen).ApplyTo(options);
        }
        catch (const std::invalid_argument& e)
        {
            settings.Refuse(std::string("listen: ") + e.what());
        }
    }
    if (settings.Has("port"))
    {
        const auto port = static_cast<unsigned short>(*settings.Integer("port", 0, 65535));
        if (auto listen = settings.Text("listen");
            listen && ParseListen(*listen).port && *ParseListen(*listen).port != port)
        {
            settings.Refuse("port=\"" + std::to_string(port) + "\" and the port in listen differ");
        }
        options.port = port;
    }
    if (auto trusted = settings.Text("trusted"))
    {
        options.trusted = SplitList(*trusted);
    }
    if (auto names = settings.Text("host-names"))
    {
        options.hostNames = SplitList(*names);
    }
    if (auto file = settings.Text("token-file"))
    {
        options.tokenFile = icfg::ResolvePath(*file, config.Directory());
    }
    const auto path = [&](const char* name)
    {
        const auto file = settings.Text(name);
        return file ? icfg::ResolvePath(*file, config.Directory()) : std::string();
    };
    options.tls = {path("tls-cert"), path("tls-key"), path("tls-ca")};
    if (options.tls.certificate.empty() != options.tls.key.empty())
    {
        settings.Refuse("tls-cert and tls-key go together");
    }
    if (!options.tls.IsOn() && !options.tls.clientCa.empty())
    {
        settings.Refuse("tls-ca needs tls-cert and tls-key");
    }
    ReadServerLimits(settings, options);
    settings.RefuseUnknownAttributes();
    for (const auto& child : registry.front()->GetChildren())
    {
        icfg::RefuseUnknownElement(*child, "registry", {});
    }
}

// What the server would refuse at Bind, with the place of <registry>: the listen addresses, the
// trusted networks, the token file and the TLS files (read by the server's own rules, never
// shown).
void CheckRegistryValues(const icfg::Configuration& config, const server::ServerOptions& options)
{
    const auto registry = config.FindElements("registry");
    const std::string where = registry.empty() ? config.Path() : registry.front()->Where();
    try
    {
        if (options.listen.empty())
        {
            throw std::invalid_argument("no address to listen on");
        }
        for (const std::string& address : options.listen)
        {
            boost::system::error_code error;
            boost::asio::ip::make_address(address, error);
            if (error)
            {
                throw std::invalid_argument("listen address \"" + address +
                                            "\" is not an IPv4 or IPv6 address");
            }
        }
        server::AccessPolicy policy;
        policy.SetTrusted(options.trusted);
        if (!options.tokenFile.empty())
        {
            policy.LoadTokenFile(options.tokenFile);
        }
        if (options.tls.IsOn())
        {
            server::TlsContext checked(options.tls);
        }
    }
    catch (const std::exception& e)
    {
        throw icfg::ConfigError(where + ": " + e.what());
    }
}

// A refusal thrown as "FILE:LINE: reason" (or without a place) as a problem.
icfg::ConfigProblem ProblemOf(const std::exception& e)
{
    const std::string text = e.what();
    // The place ends at the first ": " that follows ":DIGITS".
    for (std::size_t at = text.find(": "); at != std::string::npos; at = text.find(": ", at + 1))
    {
        const std::size_t colon = text.rfind(':', at - 1);
        if (colon != std::string::npos && colon + 1 < at &&
            text.find_first_not_of("0123456789", colon + 1) == at)
        {
            return {text.substr(0, at), text.substr(at + 2), true};
        }
    }
    return {"", text, true};
}

// ELEMENT and everything in it as one text (attributes sorted), to tell whether it changed.
std::string ElementText(const icfg::Element& element)
{
    std::vector<std::string> names = element.GetAttributeNames();
    std::sort(names.begin(), names.end());
    std::string text = "<" + element.GetName();
    for (const std::string& name : names)
    {
        icfg::Attribute attribute;
        element.FindAttr(name, attribute);
        text += " " + name + "=\"" + attribute.GetValue() + "\"";
    }
    text += ">" + element.GetValue();
    for (const auto& child : element.GetChildren())
    {
        text += ElementText(*child);
    }
    return text + "</" + element.GetName() + ">";
}

std::string JoinList(const std::vector<std::string>& items)
{
    std::string text;
    for (const std::string& item : items)
    {
        text += (text.empty() ? "" : ",") + item;
    }
    return text.empty() ? "(none)" : text;
}

// One INFO line per registry setting a reload changed that the server takes at once, and one
// WARNING per setting that takes a restart.
void LogRegistryChanges(const server::ServerOptions& before, const server::ServerOptions& after,
                        bool listenFixed, bool portFixed)
{
    const auto changed = [](const char* what, const std::string& from, const std::string& to)
    {
        if (from != to)
        {
            istd::LogInfo(std::string("Configuration reload: ") + what + " " + from + " -> " + to);
        }
    };
    const auto restart = [](const char* what, const std::string& from, const std::string& to)
    {
        if (from != to)
        {
            istd::LogWarning(std::string("Configuration reload: ") + what + " " + from + " -> " +
                             to + " takes effect at the next restart");
        }
    };
    const auto number = [](std::size_t value)
    {
        return std::to_string(value);
    };
    changed("trusted networks", JoinList(before.trusted), JoinList(after.trusted));
    changed("host names", JoinList(before.hostNames), JoinList(after.hostNames));
    changed("token file", before.tokenFile.empty() ? "(none)" : before.tokenFile,
            after.tokenFile.empty() ? "(none)" : after.tokenFile);
    changed("max-connections", number(before.limits.total), number(after.limits.total));
    changed("trusted-reserve", number(before.limits.reservedTrusted),
            number(after.limits.reservedTrusted));
    changed("max-connections-per-peer", number(before.limits.perPeer),
            number(after.limits.perPeer));
    changed("max-event-streams-per-peer", number(before.limits.streamsPerPeer),
            number(after.limits.streamsPerPeer));
    if (!listenFixed)
    {
        restart("registry listen", JoinList(before.listen), JoinList(after.listen));
    }
    if (!portFixed)
    {
        restart("registry port", number(before.port), number(after.port));
    }
    restart("board-threads", number(before.blockingThreads), number(after.blockingThreads));
    // SIGHUP reads the running TLS files again; other files take a restart.
    restart("tls-cert", before.tls.certificate, after.tls.certificate);
    restart("tls-key", before.tls.key, after.tls.key);
    restart("tls-ca", before.tls.clientCa, after.tls.clientCa);
    restart("first-request-timeout", number(before.firstRequestTimeoutSeconds),
            number(after.firstRequestTimeoutSeconds));
    restart("idle-timeout", number(before.idleTimeoutSeconds), number(after.idleTimeoutSeconds));
    restart("event-stall-timeout", number(before.eventStallSeconds),
            number(after.eventStallSeconds));
}

// The last line of --check-config: what the daemon would do.
std::string CheckSummary(std::size_t errors, std::size_t warnings, bool strict)
{
    if (errors == 0 && warnings == 0)
    {
        return "no problems found";
    }
    const auto count = [](std::size_t n, const char* what)
    {
        return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
    };
    std::string text = errors != 0 && warnings != 0
                           ? count(errors, "error") + ", " + count(warnings, "warning")
                       : errors != 0 ? count(errors, "error")
                                     : count(warnings, "warning");
    if (errors != 0)
    {
        return text + ": the daemon would not start";
    }
    return text + ": the daemon would start and handle each as said" +
           (strict ? " (--strict fails on warnings)" : "");
}

// The framework's own elements, which their readers check, and the application's.
std::vector<icfg::ElementRule> AllSettingsRules(const TalvorApplication& application)
{
    // Both must be right for the daemon to start: a second one is refused.
    icfg::ElementRule bmc{"bmc"};
    bmc.ownReader = true;
    bmc.strict = true;
    icfg::ElementRule registry{"registry"};
    registry.ownReader = true;
    registry.strict = true;
    icfg::ElementRule corba{"corba"};
    corba.ownReader = true;
    corba.strict = true;
    std::vector<icfg::ElementRule> rules{bmc, registry, corba};
    for (icfg::ElementRule& rule : application.OnSettingsRules())
    {
        rules.push_back(std::move(rule));
    }
    return rules;
}

// "ADDRESS:PORT", an IPv6 address in brackets.
std::string HostPort(const std::string& address, unsigned short port)
{
    const bool ipv6 = address.find(':') != std::string::npos;
    return (ipv6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// Runs one hook; an exception is logged at critical level. Returns false when it threw.
template <typename Hook> bool Guarded(const char* hookName, Hook&& hook)
{
    try
    {
        hook();
        return true;
    }
    catch (const std::exception& e)
    {
        istd::LogCritical(std::string(hookName) + " failed: " + e.what());
    }
    catch (...)
    {
        istd::LogCritical(std::string(hookName) + " failed: unknown exception");
    }
    return false;
}

// The signals the main thread takes with sigwait: the three stop signals and SIGHUP. They are
// blocked before any thread starts, so every thread inherits the mask.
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
        static metrics::Gauge& fed =
            metrics::Registry::Default()
                .AddGauge("talvor_watchdog_fed",
                          "1 while the service watchdog is fed, 0 while the keep-alive is held "
                          "back (the service manager then restarts the daemon); absent without "
                          "a watchdog.")
                .Get();
        fed.Set(why.empty() ? 1 : 0);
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

// Waits for a stop signal and returns it. Meanwhile SIGHUP reopens the log files, reads the TLS
// files again and reloads the configuration, and, when the service manager expects keep-alives,
// the watchdog is checked every half interval (a steady deadline, so a stream of SIGHUPs cannot
// hold it off).
int WaitForStopSignal(TalvorApplication& app, const sigset_t& signals, ServiceNotifier& notifier,
                      server::RegistryServer& server)
{
    using Clock = std::chrono::steady_clock;
    const std::chrono::microseconds interval = notifier.WatchdogInterval();
    std::string stuck = CheckWatchdog(app, notifier, interval, {});
    Clock::time_point nextCheck = Clock::now() + interval / 2;
    for (;;)
    {
        int signal = 0;
        if (interval.count() == 0)
        {
            if (sigwait(&signals, &signal) != 0)
            {
                continue;
            }
        }
        else
        {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::max(nextCheck - Clock::now(), Clock::duration::zero()));
            const timespec timeout{static_cast<time_t>(left.count() / 1000000000),
                                   static_cast<long>(left.count() % 1000000000)};
            signal = sigtimedwait(&signals, nullptr, &timeout);
            if (signal < 0)
            {
                if (errno == EAGAIN)
                {
                    stuck = CheckWatchdog(app, notifier, interval, stuck);
                    nextCheck = Clock::now() + interval / 2;
                }
                continue;
            }
        }
        if (signal == SIGHUP)
        {
            ReopenLogFiles(app);
            server.ReloadTls();
            Guarded("ReloadConfiguration", [&app] { app.ReloadConfiguration(); });
            continue;
        }
        return signal;
    }
}

} // namespace

bool TalvorApplication::Run(int argc, char** argv)
{
    const std::string prog = ApplicationName();
    // Once the log file is open a start-up failure goes there as well as to stderr.
    bool logOpen = false;
    auto fail = [&prog, &logOpen](const std::string& why)
    {
        if (logOpen)
        {
            istd::LogCritical(prog + ": " + why);
        }
        else
        {
            std::cerr << prog << ": " << why << std::endl;
        }
        return false;
    };

    ServiceNotifier notifier;
    sigset_t waitedSignals = WaitedSignals();
    pthread_sigmask(SIG_BLOCK, &waitedSignals, nullptr);
    // A closed stderr or client socket makes a write fail with EPIPE instead of ending the
    // process; the log file goes on.
    std::signal(SIGPIPE, SIG_IGN);
    if (argc > 0)
    {
        istd::SetProgName(argv[0]);
    }

    const std::string defaultConfig = ConfDir() + "/" + ConfFile();
    const server::ServerOptions defaultServer;
    std::string defaultListen;
    for (const std::string& address : defaultServer.listen)
    {
        defaultListen += (defaultListen.empty() ? "" : ",") + address;
    }
    po::options_description options("Options", 100);
    options.add_options()("help,h", "show this help and exit")("version,V",
                                                               "show the version record and exit")(
        "config,c", po::value<std::string>()->value_name("FILE"),
        ("configuration file (default " + defaultConfig + ")").c_str())(
        "check-config", "check the configuration and what it names (rack file, IPMI entries, "
                        "fan table, sensor selections), print every problem and what the daemon "
                        "does about it; exit 0 when the daemon would start, 1 when not")(
        "strict", "with --check-config: exit 1 on warnings too")(
        "online", "with --check-config: open a session to each BMC and check the fan table and "
                  "the sensor selections against its sensors")(
        "log-dir,l", po::value<std::string>()->value_name("DIR"),
        ("directory of the log and trace files (default " + std::string(c_defaultLogDir) + ")")
            .c_str())(
        "port,p", po::value<unsigned short>()->value_name("N"),
        ("registry port, 0 for any free one (default " + std::to_string(DefaultPort()) + ")")
            .c_str())("listen", po::value<std::string>()->value_name("ADDRS"),
                      ("registry listen addresses, comma-separated (default " + defaultListen +
                       ", or <registry listen=...>)")
                          .c_str())("trace-level,t", po::value<int>()->value_name("N"),
                                    "trace level, 0 (off, the default) to 5");
    po::variables_map vm;
    try
    {
        OnProgramOptionsAdd(options);
        // Arguments are collected only to be named in the refusal.
        po::options_description hidden;
        hidden.add_options()("argument", po::value<std::vector<std::string>>());
        po::options_description all;
        all.add(options).add(hidden);
        po::positional_options_description arguments;
        arguments.add("argument", -1);
        const po::parsed_options parsed =
            po::command_line_parser(argc, argv).options(all).positional(arguments).run();
        po::store(parsed, vm);
        po::notify(vm);
    }
    catch (const std::exception& e)
    {
        return fail(std::string(e.what()) + " (try --help)");
    }
    if (vm.count("argument") != 0)
    {
        return fail("unexpected argument \"" +
                    vm["argument"].as<std::vector<std::string>>().front() +
                    "\": this program takes no arguments besides its options (try --help)");
    }
    if ((vm.count("strict") != 0 || vm.count("online") != 0) && vm.count("check-config") == 0)
    {
        return fail("--strict and --online go with --check-config (try --help)");
    }
    if (vm.count("help") != 0)
    {
        std::cout << "Usage: " << prog << " [options]\n" << options;
        return true;
    }
    if (vm.count("version") != 0)
    {
        std::cout << prog << " " << istd::VerInfo::Get().ToString() << std::endl;
        return true;
    }
    if (!Guarded("OnProgramOptionsProcess", [&] { OnProgramOptionsProcess(vm); }))
    {
        return fail("command line refused");
    }
    const std::string configPath =
        vm.count("config") != 0 ? vm["config"].as<std::string>() : defaultConfig;
    if (vm.count("check-config") != 0)
    {
        return CheckConfigOnly(configPath, vm.count("strict") != 0, vm.count("online") != 0);
    }

    // Log and trace.
    std::string logDir =
        vm.count("log-dir") != 0 ? vm["log-dir"].as<std::string>() : std::string(c_defaultLogDir);
    std::string logName = prog + ".log";
    OnInitLogFileDir(logDir);
    OnInitLogFileName(logName);
    m_state->logDir = logDir;
    istd::Log& log = istd::Log::Instance();
    log.SetStderr(true);
    try
    {
        log.OpenFile(logDir + "/" + logName);
        logOpen = true;
        const int traceLevel = vm.count("trace-level") != 0 ? vm["trace-level"].as<int>() : 0;
        if (traceLevel > 0)
        {
            istd::TraceFile::Instance().OpenFile(logDir + "/" + prog + ".trace");
            istd::TraceFile::Instance().SetLevel(traceLevel);
        }
    }
    catch (const std::exception& e)
    {
        return fail(e.what());
    }

    // Configuration.
    Guarded("OnPreConfig", [this] { OnPreConfig(); });
    server::ServerOptions serverOptions;
    serverOptions.port = DefaultPort();
    serverOptions.serialKey = [this](std::string_view path)
    {
        return SerialKeyOf(path);
    };
    bmc::Backend backend;
    std::optional<corba::CorbaSettings> corbaSettings;
    try
    {
        m_state->configPath = configPath;
        TakeConfiguration(icfg::Configuration::Load(configPath));
        Guarded("OnPostConfig", [this] { OnPostConfig(); });
        const icfg::Configuration config = GetConfig();
        bool refused = false;
        for (const icfg::ConfigProblem& problem :
             icfg::CheckConfiguration(config, ApplicationName(), AllSettingsRules(*this)))
        {
            refused = refused || problem.refused;
            if (problem.refused)
            {
                fail(problem.Report());
            }
            else
            {
                istd::LogWarning(problem.Message());
            }
        }
        if (refused)
        {
            return false;
        }
        ReadRegistrySettings(config, serverOptions);
        corbaSettings = corba::ReadCorbaSettings(config);
        auto bmcElements = config.FindElements("bmc");
        m_state->bmcSettings = bmcElements.empty() ? "" : ElementText(*bmcElements.front());
        backend = bmc::CreateBackend(bmcElements.empty() ? nullptr : bmcElements.front(),
                                     config.Directory());
    }
    catch (const std::exception& e)
    {
        return fail(ProblemOf(e).Report());
    }
    if (vm.count("listen") != 0)
    {
        try
        {
            ParseListen(vm["listen"].as<std::string>()).ApplyTo(serverOptions);
        }
        catch (const std::invalid_argument& e)
        {
            return fail(std::string("--listen: ") + e.what());
        }
    }
    if (vm.count("port") != 0)
    {
        serverOptions.port = vm["port"].as<unsigned short>();
    }
    m_state->listenFromCommandLine = vm.count("listen") != 0;
    m_state->portFromCommandLine = vm.count("port") != 0;
    m_state->serverOptions = std::make_shared<server::ServerOptions>(serverOptions);

    bmc::BoardPool::Install(std::move(backend.pool));
    if (backend.controlTree)
    {
        AddRegNode(backend.controlTree);
    }
    m_state->server = std::make_shared<server::RegistryServer>(m_state->root, serverOptions);
    m_state->server->SetHealthProvider([this] { return OnHealthReport(); });
    m_state->addRoute =
        [registry = m_state->server.get()](std::string path, server::RouteMatch match,
                                           server::RouteHandler handler, bool mayBlock)
    {
        registry->AddRoute(std::move(path), match, std::move(handler), mayBlock);
    };
    m_state->addPlannedRoute = [registry = m_state->server.get()](std::string path,
                                                                  server::RouteMatch match,
                                                                  server::RoutePlanner planner)
    {
        registry->AddRoute(std::move(path), match, std::move(planner));
    };
    try
    {
        m_state->server->Bind();
    }
    catch (const std::exception& e)
    {
        return fail(e.what());
    }

    for (const std::string& address : serverOptions.listen)
    {
        istd::LogInfo("Registry listening on " + HostPort(address, m_state->server->BoundPort()));
    }
    if (!serverOptions.listen.empty())
    {
        // Where an operator points a browser; a wildcard address is reached by the host's name.
        std::string host = serverOptions.listen.front();
        if (host == "0.0.0.0" || host == "::")
        {
            char name[256] = {};
            host = gethostname(name, sizeof name - 1) == 0 ? name : "localhost";
        }
        istd::LogInfo(std::string("Rack page: ") + (serverOptions.tls.IsOn() ? "https" : "http") +
                      "://" + HostPort(host, m_state->server->BoundPort()) + "/");
    }

    Guarded("OnRegistryAdd", [this] { OnRegistryAdd(); });
    Guarded("OnPreInit", [this] { OnPreInit(); });
    Guarded("CreateBoard",
            [this]
            {
                bmc::BoardPool& pool = bmc::BoardPool::Instance();
                for (const auto& uri : pool.GetAllLocalBoardUris())
                {
                    if (const bmc::Board* board = pool.GetBoard(uri))
                    {
                        AddBoard(CreateBoard(board));
                    }
                }
            });

    bool ok = Guarded("OnPostInit", [this] { OnPostInit(); });
    if (ok)
    {
        Guarded("OnAcceptRequests", [this] { OnAcceptRequests(); });
        ok = Guarded("server start", [this] { m_state->server->Start(); });
    }
    if (ok && corbaSettings)
    {
        ok = Guarded("CORBA start",
                     [&] {
                         m_state->corba =
                             corba::StartCorbaService(*corbaSettings, m_state->server->Access());
                     });
    }
    if (ok)
    {
        Guarded("OnStartRunning", [this] { OnStartRunning(); });
        notifier.Ready(OnServiceStatus());
        const int signal = WaitForStopSignal(*this, waitedSignals, notifier, *m_state->server);
        istd::LogInfo(std::string("Received ") + strsignal(signal) + ", stopping.");
    }
    notifier.Stopping("stopping");

    m_state->server->RefuseWrites();
    Guarded("OnShutdown", [this] { OnShutdown(); });
    m_state->corba.reset();
    m_state->server->Stop();
    istd::Log::Instance().FlushRepeats();
    return ok;
}

void TalvorApplication::ReloadConfiguration()
{
    const std::string& path = m_state->configPath;
    std::vector<icfg::ConfigProblem> problems;
    icfg::Configuration next;
    server::ServerOptions options;
    options.port = DefaultPort();
    std::string bmcSettings;
    try
    {
        next = icfg::Configuration::Load(path);
        problems = icfg::CheckConfiguration(next, ApplicationName(), AllSettingsRules(*this));
    }
    catch (const std::exception& e)
    {
        problems.push_back(ProblemOf(e));
    }
    const auto refused = [&problems]
    {
        return std::any_of(problems.begin(), problems.end(),
                           [](const icfg::ConfigProblem& problem) { return problem.refused; });
    };
    if (!refused())
    {
        try
        {
            ReadRegistrySettings(next, options);
            CheckRegistryValues(next, options);
            const auto bmcElements = next.FindElements("bmc");
            bmcSettings = bmcElements.empty() ? "" : ElementText(*bmcElements.front());
            if (bmcSettings != m_state->bmcSettings)
            {
                // Read as the next start would, so a broken one is refused now.
                bmc::CheckBackend(bmcElements.empty() ? nullptr : bmcElements.front(),
                                  next.Directory(), false);
            }
        }
        catch (const std::exception& e)
        {
            problems.push_back(ProblemOf(e));
        }
    }
    const auto now = std::chrono::system_clock::now();
    if (refused())
    {
        std::string first;
        for (const icfg::ConfigProblem& problem : problems)
        {
            if (problem.refused)
            {
                const std::string text = "configuration reload refused: " + problem.Message();
                first = first.empty() ? text : first;
                istd::LogError(text + "; the configuration in force stays");
            }
        }
        std::lock_guard<std::mutex> lock(m_state->configMutex);
        m_state->configStatus.lastReload = now;
        m_state->configStatus.lastReloadSuccessful = false;
        m_state->configStatus.refusal = first;
        return;
    }
    for (const icfg::ConfigProblem& problem : problems)
    {
        istd::LogWarning(problem.Message());
    }
    server::ServerOptions& running = *m_state->serverOptions;
    if (m_state->listenFromCommandLine)
    {
        options.listen = running.listen;
    }
    if (m_state->portFromCommandLine || running.port == 0)
    {
        options.port = running.port;
    }
    m_state->server->UpdateAccess(options);
    LogRegistryChanges(running, options, m_state->listenFromCommandLine,
                       m_state->portFromCommandLine);
    if (bmcSettings != m_state->bmcSettings)
    {
        istd::LogWarning("Configuration reload: <bmc> changed; the board management backend "
                         "takes it at the next restart");
    }
    // The server keeps what it bound and its threads; a later reload compares with those.
    running.trusted = options.trusted;
    running.hostNames = options.hostNames;
    running.tokenFile = options.tokenFile;
    running.limits = options.limits;
    m_state->bmcSettings = bmcSettings;
    TakeConfiguration(next);
    {
        std::lock_guard<std::mutex> lock(m_state->configMutex);
        m_state->configStatus.lastReload = now;
        m_state->configStatus.lastReloadSuccessful = true;
        m_state->configStatus.refusal.clear();
    }
    istd::LogInfo("Configuration reloaded from " + path + ": generation " +
                  std::to_string(ConfigGeneration()) + ", " + next.Checksum() +
                  (problems.empty() ? "" : ", " + std::to_string(problems.size()) + " warning(s)"));
    Guarded("OnConfigurationReloaded", [&] { OnConfigurationReloaded(next); });
}

bool TalvorApplication::CheckConfigOnly(const std::string& path, bool strict, bool online)
{
    istd::Log& log = istd::Log::Instance();
    log.SetStderr(false); // the problems are printed below, once each
    std::vector<icfg::ConfigProblem> problems;
    const auto refusal = [&problems](const std::exception& e)
    {
        problems.push_back(ProblemOf(e));
    };
    try
    {
        TakeConfiguration(icfg::Configuration::Load(path));
        problems =
            icfg::CheckConfiguration(GetConfig(), ApplicationName(), AllSettingsRules(*this));
    }
    catch (const std::exception& e)
    {
        refusal(e);
    }
    std::unique_ptr<bmc::BoardPool> pool;
    std::string notChecked;
    const icfg::Configuration config = GetConfig();
    if (config.Root())
    {
        try
        {
            server::ServerOptions options;
            ReadRegistrySettings(config, options);
            CheckRegistryValues(config, options);
            corba::ReadCorbaSettings(config);
        }
        catch (const std::exception& e)
        {
            refusal(e);
        }
        const auto bmcElements = config.FindElements("bmc");
        const auto bmcElement = bmcElements.empty() ? nullptr : bmcElements.front();
        try
        {
            pool = bmc::CheckBackend(bmcElement, config.Directory(), online);
            if (!pool)
            {
                notChecked = "the fan table and the sensor selections against the BMCs' sensors "
                             "(no session is opened without --online)";
            }
        }
        catch (const std::exception& e)
        {
            refusal(e);
        }
        if (pool && online)
        {
            for (const bmc::Uri& uri : pool->GetAllLocalBoardUris())
            {
                if (pool->GetBoard(uri) == nullptr)
                {
                    problems.push_back(
                        {bmcElement ? bmcElement->Where() : path,
                         "board " + uri.ToString() +
                             " did not answer: its sensors were not checked; the daemon takes "
                             "the board in when it answers",
                         false});
                }
            }
        }
    }
    if (pool)
    {
        bmc::BoardPool::Install(std::move(pool));
        if (!Guarded("OnCheckConfig", [&] { OnCheckConfig(config, problems); }))
        {
            problems.push_back({path, "the check of the settings against the boards failed", true});
        }
    }
    std::size_t errors = 0;
    for (const icfg::ConfigProblem& problem : problems)
    {
        errors += problem.refused ? 1 : 0;
        std::cerr << problem.Report() << "\n";
    }
    const std::size_t warnings = problems.size() - errors;
    std::cout << path << ": " << CheckSummary(errors, warnings, strict) << std::endl;
    if (!notChecked.empty())
    {
        std::cout << path << ": not checked: " << notChecked << std::endl;
    }
    return errors == 0 && (!strict || warnings == 0);
}

} // namespace iapp
