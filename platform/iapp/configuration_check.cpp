// --check-config: the configuration read and checked as at start, every problem printed, and
// what the daemon would do.
#include <iostream>

#include "platform/bmc/backends/backends.hpp"
#include "platform/corba/corba_settings.hpp"
#include "platform/iapp/configuration_reading.hpp"
#include "platform/iapp/guarded_hook.hpp"
#include "platform/iapp/registry_settings.hpp"
#include "platform/iapp/talvor_application.hpp"
#include "platform/istd/log.hpp"

namespace iapp
{

namespace
{

// What the board backend's check left: the pool to check the settings against, or what was not
// checked without one.
struct BoardCheck
{
    std::unique_ptr<bmc::BoardPool> pool;
    std::string notChecked;
};

// The registry's and CORBA's settings of CONFIG, with the refusals the server would give.
void CheckServedSettings(const icfg::Configuration& config,
                         std::vector<icfg::ConfigProblem>& problems)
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
        problems.push_back(ProblemOf(e));
    }
}

// Each board of POOL that did not answer, as a warning placed at BMCWHERE.
void WarnSilentBoards(const bmc::BoardPool& pool, const std::string& bmcWhere,
                      std::vector<icfg::ConfigProblem>& problems)
{
    for (const bmc::Uri& uri : pool.GetAllLocalBoardUris())
    {
        if (pool.GetBoard(uri) == nullptr)
        {
            problems.push_back({bmcWhere,
                                "board " + uri.ToString() +
                                    " did not answer: its sensors were not checked; the daemon "
                                    "takes the board in when it answers",
                                false});
        }
    }
}

// <bmc> of CONFIG (at PATH) read as the start would; ONLINE opens the BMCs' sessions.
BoardCheck CheckBoards(const icfg::Configuration& config, const std::string& path, bool online,
                       std::vector<icfg::ConfigProblem>& problems)
{
    BoardCheck check;
    const auto bmcElement = BmcElement(config);
    try
    {
        check.pool = bmc::CheckBackend(bmcElement, config.Directory(), online);
        if (!check.pool)
        {
            check.notChecked = "the fan table and the sensor selections against the BMCs' "
                               "sensors (no session is opened without --online)";
        }
    }
    catch (const std::exception& e)
    {
        problems.push_back(ProblemOf(e));
    }
    if (check.pool && online)
    {
        WarnSilentBoards(*check.pool, bmcElement ? bmcElement->Where() : path, problems);
    }
    return check;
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

// Every problem on stderr, the summary on stdout; true when the daemon would start (STRICT: and
// there is no warning).
bool ReportCheck(const std::string& path, const std::vector<icfg::ConfigProblem>& problems,
                 bool strict, const std::string& notChecked)
{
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

} // namespace

bool TalvorApplication::CheckConfigOnly(const std::string& path, bool strict, bool online)
{
    istd::Log::Instance().SetStderr(false); // the problems are printed below, once each
    std::vector<icfg::ConfigProblem> problems;
    try
    {
        TakeConfiguration(icfg::Configuration::Load(path));
        problems =
            icfg::CheckConfiguration(GetConfig(), ApplicationName(), AllSettingsRules(*this));
    }
    catch (const std::exception& e)
    {
        problems.push_back(ProblemOf(e));
    }
    const icfg::Configuration config = GetConfig();
    BoardCheck boards;
    if (config.Root())
    {
        CheckServedSettings(config, problems);
        boards = CheckBoards(config, path, online, problems);
    }
    if (boards.pool)
    {
        bmc::BoardPool::Install(std::move(boards.pool));
        if (!Guarded("OnCheckConfig", [&] { OnCheckConfig(config, problems); }))
        {
            problems.push_back({path, "the check of the settings against the boards failed", true});
        }
    }
    return ReportCheck(path, problems, strict, boards.notChecked);
}

} // namespace iapp
