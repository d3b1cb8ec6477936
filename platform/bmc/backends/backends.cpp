// Picks the board management backend named by <bmc backend="...">.
#include "platform/bmc/backends/backends.hpp"

#include "platform/bmc/ipmi/ipmi_pool.hpp"
#include "platform/bmc/sim/sim_pool.hpp"
#include "platform/icfg/configuration.hpp"

namespace bmc
{
namespace
{

const char* const c_defaultRack = "sim-rack.xml";

std::string Attr(const icfg::Element& element, const char* name, const std::string& otherwise)
{
    icfg::Attribute attribute;
    if (!element.FindAttr(name, attribute) || attribute.GetValue().empty())
    {
        return otherwise;
    }
    return attribute.GetValue();
}

std::string Resolve(const std::string& file, const std::string& configDir)
{
    if (file.front() == '/' || configDir.empty())
    {
        return file;
    }
    return configDir + "/" + file;
}

Backend CreateSimulator(const std::string& rackFile)
{
    auto pool = sim::SimPool::LoadFile(rackFile);
    Backend backend;
    backend.controlTree = pool->CreateControlTree();
    backend.pool = std::move(pool);
    return backend;
}

} // namespace

Backend CreateBackend(const std::shared_ptr<icfg::Element>& element, const std::string& configDir)
{
    if (!element)
    {
        return CreateSimulator(Resolve(c_defaultRack, configDir));
    }
    const std::string backend = Attr(*element, "backend", "simulator");
    if (backend == "simulator")
    {
        return CreateSimulator(Resolve(Attr(*element, "rack", c_defaultRack), configDir));
    }
    if (backend == "ipmi")
    {
        Backend ipmiBackend;
        ipmiBackend.pool = ipmi::IpmiPool::Create(*element, configDir);
        return ipmiBackend;
    }
    throw icfg::ConfigError(element->Where() + ": unknown board management backend \"" + backend +
                            "\" (known: simulator, ipmi)");
}

} // namespace bmc
