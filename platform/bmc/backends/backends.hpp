// Picks and builds the board management backend named by the configuration's <bmc> element.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/bmc/bmc.hpp"
#include "platform/icfg/element.hpp"
#include "platform/mci/tree_node.hpp"

namespace bmc
{

struct Backend
{
    std::unique_ptr<BoardPool> pool;
    // Nodes the backend publishes under the registry root (the simulator's "simulator"), or null.
    std::shared_ptr<mci::TreeNode> controlTree;
    // What a reloaded <bmc> ELEMENT (null: none; relative files from CONFIGDIR) changes in this
    // backend's running pool; throws icfg::ConfigError as CreateBackend does. Another backend
    // kind gives a change that only takes a restart. Valid while the pool is installed.
    using PlanReload = std::function<std::unique_ptr<PoolChange>(
        const std::shared_ptr<icfg::Element>& element, const std::string& configDir)>;
    PlanReload planReload;
};

// <bmc backend="simulator" rack="FILE"/> (the default when ELEMENT is null: the shipped rack),
// or <bmc backend="ipmi">...</bmc>. Relative files are taken from CONFIGDIR. Throws
// icfg::ConfigError ("FILE:LINE: reason") for a configuration it cannot use.
Backend CreateBackend(const std::shared_ptr<icfg::Element>& element, const std::string& configDir);

// Reads what CreateBackend reads, with the same refusals: the simulated rack's pool; for the
// IPMI backend, with ONLINE the pool once every BMC had its first attempt (in parallel, bounded
// by the session timeouts), else null once its entries are read (no session opened).
std::unique_ptr<BoardPool> CheckBackend(const std::shared_ptr<icfg::Element>& element,
                                        const std::string& configDir, bool online);

} // namespace bmc
