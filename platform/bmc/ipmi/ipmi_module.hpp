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

// The entry: IpmiPool::Create(SETTINGS, WHERE) handed over as a pool the caller owns. Throws
// what Create throws (the module shares the caller's C++ runtime).
using CreatePoolEntry = BoardPool* (*)(const PoolSettings& settings, const std::string& where);

} // namespace bmc::ipmi

extern "C" bmc::BoardPool* talvor_bmc_ipmi_create_pool(const bmc::ipmi::PoolSettings& settings,
                                                       const std::string& where);
