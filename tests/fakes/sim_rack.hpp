// Installs a simulated rack as the process's board pool, for tests of the layers above it.
//
// Link platform_bmc_sim. The pool belongs to the installation and lives until the next
// bmc::BoardPool::Install; the reference returned steers it.
#pragma once

#include <memory>
#include <string>

#include "platform/bmc/bmc.hpp"
#include "platform/bmc/sim/sim_pool.hpp"

namespace fakes
{

// RACK is a whole rack file text ("<rack ...>...</rack>").
inline bmc::sim::SimPool& InstallRackXml(const std::string& rack)
{
    auto pool = bmc::sim::SimPool::LoadText(rack, "test-rack");
    bmc::sim::SimPool& installed = *pool;
    bmc::BoardPool::Install(std::move(pool));
    return installed;
}

// BOARDS are the board elements of a rack with the default rack attributes.
inline bmc::sim::SimPool& InstallRack(const std::string& boards)
{
    return InstallRackXml("<rack>" + boards + "</rack>");
}

} // namespace fakes
