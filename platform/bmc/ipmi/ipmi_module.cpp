// The entry of the IPMI backend module: the one symbol the loader looks up.
#include "platform/bmc/ipmi/ipmi_module.hpp"

#include "platform/bmc/ipmi/ipmi_pool.hpp"

extern "C" bmc::BoardPool* talvor_bmc_ipmi_create_pool(const bmc::ipmi::PoolSettings& settings,
                                                       const std::string& where)
{
    return bmc::ipmi::IpmiPool::Create(settings, where).release();
}

extern "C" bmc::PoolChange* talvor_bmc_ipmi_plan_reload(bmc::BoardPool& pool,
                                                        const bmc::ipmi::PoolSettings& settings)
{
    return static_cast<bmc::ipmi::IpmiPool&>(pool).PlanReload(settings).release();
}
