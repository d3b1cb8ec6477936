// Picks the board management backend named by <bmc backend="...">.
#include "platform/bmc/backends/backends.hpp"

#include "platform/bmc/backends/module_loader.hpp"
#include "platform/bmc/ipmi/ipmi_config.hpp"
#include "platform/bmc/ipmi/ipmi_module.hpp"
#include "platform/bmc/sim/sim_pool.hpp"
#include "platform/icfg/strict_element.hpp"

namespace bmc
{
namespace
{

// CreateBackend and CheckBackend are thin calls into Build, which reads the configuration element
// and either loads a simulated rack or parses IPMI settings and has a module create the pool. They
// differ only in the openSessions flag, so a check runs the same parsing code as a real start.
// What cannot be used leaves as an exception, and an IPMI backend keeps a null controlTree.
const char* const c_defaultRack = "sim-rack.xml";

// A change of the backend's kind: nothing to take now.
class RestartOnly : public PoolChange
{
public:
    explicit RestartOnly(std::string what) { restart.push_back(std::move(what)); }
    void Take() override {}
};

std::string BackendKind(const std::shared_ptr<icfg::Element>& element)
{
    return element ? icfg::StrictElement(*element).TextOr("backend", "simulator") : "simulator";
}

// The rack file of a simulator ELEMENT (null: the shipped rack), its other contents refused.
std::string RackFile(const std::shared_ptr<icfg::Element>& element, const std::string& configDir)
{
    if (!element)
    {
        return icfg::ResolvePath(c_defaultRack, configDir);
    }
    icfg::StrictElement settings(*element);
    settings.TextOr("backend", "simulator");
    const std::string rack = settings.TextOr("rack", c_defaultRack);
    settings.RefuseUnknownAttributes();
    for (const auto& child : element->GetChildren())
    {
        icfg::RefuseUnknownElement(*child, "bmc", {});
    }
    return icfg::ResolvePath(rack, configDir);
}

// A check needs no steering nodes: building them costs more than the rack's load.
Backend CreateSimulator(const std::string& rackFile, bool withControlTree)
{
    auto pool = sim::SimPool::LoadFile(rackFile);
    Backend backend;
    if (withControlTree)
    {
        backend.controlTree = pool->CreateControlTree();
        backend.planReload =
            [simPool = pool.get()](const std::shared_ptr<icfg::Element>& element,
                                   const std::string& configDir) -> std::unique_ptr<PoolChange>
        {
            const std::string kind = BackendKind(element);
            if (kind != "simulator")
            {
                return std::make_unique<RestartOnly>("<bmc> backend simulator -> " + kind);
            }
            return simPool->PlanReload(RackFile(element, configDir));
        };
    }
    backend.pool = std::move(pool);
    return backend;
}

// The IPMI backend lives in a module, loaded the first time a configuration asks for it and
// kept for the life of the process. Called for the function statics below, which serialise it.
template <typename Entry> Entry IpmiEntry(const char* symbol, const std::string& where)
{
    try
    {
        return reinterpret_cast<Entry>(LoadModuleSymbol(ipmi::c_moduleFile, symbol));
    }
    catch (const std::exception& e)
    {
        throw icfg::ConfigError(where + ": the IPMI backend cannot be loaded: " + e.what());
    }
}

Backend CreateIpmiBackend(const ipmi::PoolSettings& settings, const std::string& where)
{
    static const auto c_create = IpmiEntry<ipmi::CreatePoolEntry>(ipmi::c_moduleEntry, where);
    static const auto c_planReload =
        IpmiEntry<ipmi::PlanReloadEntry>(ipmi::c_moduleReloadEntry, where);
    Backend backend;
    backend.pool.reset(c_create(settings, where));
    backend.planReload =
        [pool = backend.pool.get()](const std::shared_ptr<icfg::Element>& element,
                                    const std::string& configDir) -> std::unique_ptr<PoolChange>
    {
        const std::string kind = BackendKind(element);
        if (kind != "ipmi")
        {
            return std::make_unique<RestartOnly>("<bmc> backend ipmi -> " + kind);
        }
        return std::unique_ptr<PoolChange>(
            c_planReload(*pool, ipmi::ParseSettings(*element, configDir)));
    };
    return backend;
}

// OPENSESSIONS false reads the IPMI entries only and gives no pool for them; CHECKONLY builds no
// steering nodes.
Backend Build(const std::shared_ptr<icfg::Element>& element, const std::string& configDir,
              bool openSessions, bool checkOnly)
{
    const std::string backend = BackendKind(element);
    if (backend == "simulator")
    {
        return CreateSimulator(RackFile(element, configDir), !checkOnly);
    }
    if (backend == "ipmi")
    {
        const ipmi::PoolSettings ipmiSettings = ipmi::ParseSettings(*element, configDir);
        if (openSessions)
        {
            return CreateIpmiBackend(ipmiSettings, element->Where());
        }
        return {};
    }
    icfg::StrictElement(*element).Refuse("unknown board management backend \"" + backend +
                                         "\" (known: simulator, ipmi)" +
                                         icfg::DidYouMean(backend, {"simulator", "ipmi"}));
}

} // namespace

Backend CreateBackend(const std::shared_ptr<icfg::Element>& element, const std::string& configDir)
{
    return Build(element, configDir, true, false);
}

std::unique_ptr<BoardPool> CheckBackend(const std::shared_ptr<icfg::Element>& element,
                                        const std::string& configDir, bool online)
{
    return Build(element, configDir, online, true).pool;
}

} // namespace bmc
