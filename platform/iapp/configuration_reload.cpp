// SIGHUP's configuration reload: the file read and checked as at start, then taken or refused.
#include <chrono>
#include <memory>
#include <mutex>

#include "platform/bmc/backends/backends.hpp"
#include "platform/iapp/application_state.hpp"
#include "platform/iapp/configuration_reading.hpp"
#include "platform/iapp/guarded_hook.hpp"
#include "platform/iapp/pool_reload.hpp"
#include "platform/iapp/registry_settings.hpp"
#include "platform/iapp/talvor_application.hpp"
#include "platform/istd/log.hpp"
#include "platform/server/registry_server.hpp"

namespace iapp
{

namespace
{

// A configuration file a reload read, with what it says of the registry and the board backend.
struct ReloadCandidate
{
    icfg::Configuration config;
    std::vector<icfg::ConfigProblem> problems;
    server::ServerOptions options;
    std::string bmcSettings; // the <bmc> element as text
    // What its <bmc> changes in the running pool, when the backend plans reloads.
    std::unique_ptr<bmc::PoolChange> poolChange;
};

// The registry's settings and the <bmc> element of NEXT: planned against the running pool
// (PLANPOOL), or, where the backend cannot, read as the next start would when it differs from
// BMCINFORCE, so a broken one is refused now.
void ReadServedSettings(ReloadCandidate& next, const std::string& bmcInForce,
                        const bmc::Backend::PlanReload& planPool)
{
    try
    {
        ReadRegistrySettings(next.config, next.options);
        CheckRegistryValues(next.config, next.options);
        const auto bmcElement = BmcElement(next.config);
        next.bmcSettings = bmcElement ? ElementText(*bmcElement) : "";
        if (planPool)
        {
            next.poolChange = planPool(bmcElement, next.config.Directory());
        }
        else if (next.bmcSettings != bmcInForce)
        {
            bmc::CheckBackend(bmcElement, next.config.Directory(), false);
        }
    }
    catch (const std::exception& e)
    {
        next.problems.push_back(ProblemOf(e));
    }
}

// The file at PATH, loaded and checked with the start's rules; its <bmc> planned by PLANPOOL.
ReloadCandidate ReadCandidate(const TalvorApplication& app, const std::string& path,
                              const std::string& bmcInForce,
                              const bmc::Backend::PlanReload& planPool)
{
    ReloadCandidate next;
    next.options.port = app.DefaultPort();
    try
    {
        next.config = icfg::Configuration::Load(path);
        next.problems =
            icfg::CheckConfiguration(next.config, app.ApplicationName(), AllSettingsRules(app));
    }
    catch (const std::exception& e)
    {
        next.problems.push_back(ProblemOf(e));
    }
    if (!HasRefusal(next.problems))
    {
        ReadServedSettings(next, bmcInForce, planPool);
    }
    return next;
}

// Each refused problem as an error; returns the first, the one the status keeps.
std::string LogRefusals(const std::vector<icfg::ConfigProblem>& problems)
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
    return first;
}

// The server takes OPTIONS' access settings and limits at once; what takes a restart is named in
// the log. RUNNING, what the server runs with, keeps what it bound and its threads, so a later
// reload compares with those. LISTENFIXED/PORTFIXED: the command line's win.
void ApplyRegistrySettings(server::RegistryServer& server, server::ServerOptions& running,
                           server::ServerOptions options, bool listenFixed, bool portFixed)
{
    if (listenFixed)
    {
        options.listen = running.listen;
    }
    if (portFixed || running.port == 0)
    {
        options.port = running.port;
    }
    server.UpdateAccess(options);
    LogRegistryChanges(running, options, listenFixed, portFixed);
    running.trusted = options.trusted;
    running.hostNames = options.hostNames;
    running.tokenFile = options.tokenFile;
    running.limits = options.limits;
}

// The reload asked at WHEN, taken when REFUSAL is "".
void RecordReload(std::mutex& mutex, TalvorApplication::ConfigStatus& status,
                  std::chrono::system_clock::time_point when, const std::string& refusal)
{
    std::lock_guard<std::mutex> lock(mutex);
    status.lastReload = when;
    status.lastReloadSuccessful = refusal.empty();
    status.refusal = refusal;
}

} // namespace

void TalvorApplication::ReloadConfiguration()
{
    const ReloadCandidate next =
        ReadCandidate(*this, m_state->configPath, m_state->bmcSettings, m_state->planPoolReload);
    const auto now = std::chrono::system_clock::now();
    if (HasRefusal(next.problems))
    {
        RecordReload(m_state->configMutex, m_state->configStatus, now, LogRefusals(next.problems));
        return;
    }
    for (const icfg::ConfigProblem& problem : next.problems)
    {
        istd::LogWarning(problem.Message());
    }
    ApplyRegistrySettings(*m_state->server, *m_state->serverOptions, next.options,
                          m_state->listenFromCommandLine, m_state->portFromCommandLine);
    // Before the configuration is taken, so the workers find the new boards with it.
    if (next.poolChange)
    {
        TakePoolChange(*this, *next.poolChange);
    }
    else if (next.bmcSettings != m_state->bmcSettings)
    {
        istd::LogWarning("Configuration reload: <bmc> changed; the board management backend "
                         "takes it at the next restart");
    }
    m_state->bmcSettings = next.bmcSettings;
    TakeConfiguration(next.config);
    RecordReload(m_state->configMutex, m_state->configStatus, now, "");
    istd::LogInfo(
        "Configuration reloaded from " + m_state->configPath + ": generation " +
        std::to_string(ConfigGeneration()) + ", " + next.config.Checksum() +
        (next.problems.empty() ? "" : ", " + std::to_string(next.problems.size()) + " warning(s)"));
    Guarded("OnConfigurationReloaded", [&] { OnConfigurationReloaded(next.config); });
}

} // namespace iapp
