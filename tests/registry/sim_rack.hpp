// Loads a small simulated rack for a test and installs it as the process's board pool.
#pragma once

#include <memory>
#include <string>

#include "platform/bmc/bmc.hpp"
#include "platform/bmc/sim/sim_pool.hpp"

namespace registry_test
{

// The fan board "icb" at icb:0 with all six fans at count 297 (6516 RPM).
inline const std::string c_fanBoardXml = R"(
  <board address="icb:0" type="44" name="icb" prefix="ICB">
    <fan reference="0x40" count="297"/> <fan reference="0x48" count="297"/>
    <fan reference="0x50" count="297"/> <fan reference="0x58" count="297"/>
    <fan reference="0x60" count="297"/> <fan reference="0x68" count="297"/>
  </board>)";

// Installs the rack of BOARDS (board elements) and returns the pool for steering; the pool
// belongs to the installation and lives until the next Install.
inline bmc::sim::SimPool& InstallRack(const std::string& boards)
{
    auto pool = bmc::sim::SimPool::LoadText("<rack>" + boards + "</rack>", "test-rack");
    bmc::sim::SimPool& installed = *pool;
    bmc::BoardPool::Install(std::move(pool));
    return installed;
}

} // namespace registry_test
