// The contract between the IPMI backend module and the loader that opens it.
#pragma once

#include <string>

#include "platform/bmc/bmc.hpp"
#include "platform/bmc/ipmi/ipmi_config.hpp"

namespace bmc::ipmi
{

// The module's file name, and the symbol of its entry.
inline constexpr const char* c_moduleFile = "talvor-bmc-ipmi.so";
inline constexpr const char* c_moduleEntry = "talvor_bmc_ipmi_create_pool";
inline constexpr const char* c_moduleReloadEntry = "talvor_bmc_ipmi_plan_reload";

// The entry: IpmiPool::Create(SETTINGS, WHERE) handed over as a pool the caller owns. Throws
// what Create throws (the module shares the caller's C++ runtime).
using CreatePoolEntry = BoardPool* (*)(const PoolSettings& settings, const std::string& where);
// The reload entry: IpmiPool::PlanReload(SETTINGS) of POOL, which the create entry made, handed
// over as a change the caller owns.
using PlanReloadEntry = PoolChange* (*)(BoardPool& pool, const PoolSettings& settings);

} // namespace bmc::ipmi

extern "C" bmc::BoardPool* talvor_bmc_ipmi_create_pool(const bmc::ipmi::PoolSettings& settings,
                                                       const std::string& where);
extern "C" bmc::PoolChange* talvor_bmc_ipmi_plan_reload(bmc::BoardPool& pool,
                                                        const bmc::ipmi::PoolSettings& settings);
