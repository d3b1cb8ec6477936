// The registry tests' boards of a small simulated rack (fakes::InstallRack installs them).
#pragma once

#include <memory>
#include <string>

#include "platform/bmc/bmc.hpp"
#include "platform/bmc/sim/sim_pool.hpp"
#include "tests/fakes/sim_rack.hpp"

namespace registry_test
{

// The fan board "icb" at icb:0 with all six fans at count 297 (6516 RPM).
inline const std::string c_fanBoardXml = R"(
  <board address="icb:0" type="44" name="icb" prefix="ICB">
    <fan reference="0x40" count="297"/> <fan reference="0x48" count="297"/>
    <fan reference="0x50" count="297"/> <fan reference="0x58" count="297"/>
    <fan reference="0x60" count="297"/> <fan reference="0x68" count="297"/>
  </board>)";

using fakes::InstallRack;

} // namespace registry_test
