// The IPMI backend's board pool: boards behind real BMCs, over IPMI 2.0 LAN sessions.
//
// Threads: all calls may come from any thread. Each BMC has its own session and background
// thread, so a BMC that stops answering delays only its own boards, and those by at most one
// session timeout before their calls fail at once. Creation waits for every BMC's first
// connect attempt in parallel (bounded by the longest session timeout plus the SDR load).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/bmc/bmc.hpp"
#include "platform/bmc/ipmi/ipmi_config.hpp"
#include "platform/icfg/element.hpp"

namespace bmc::ipmi
{

class IpmiLink;

class IpmiPool : public BoardPool
{
public:
    // ELEMENT is <bmc backend="ipmi">; throws icfg::ConfigError "FILE:LINE: reason".
    static std::unique_ptr<IpmiPool> Create(const icfg::Element& element,
                                            const std::string& configDir);
    // From settings already read; WHERE ("FILE:LINE" of the element) starts its refusals.
    static std::unique_ptr<IpmiPool> Create(const PoolSettings& settings, const std::string& where);
    ~IpmiPool() override;

    std::vector<Uri> GetAllLocalBoardUris() const override; // configuration order
    // Null for an unknown address and for a board whose sensors are not known yet (its BMC
    // has not answered since start and no SDR cache file was left by an earlier run).
    Board* GetBoard(const Uri& uri) const override;
    std::string GetBoardName(const Uri& uri) const override;
    // Moves when a BMC's boards get their sensors for the first time and when its SDR changed.
    std::uint64_t Generation() const override;
    std::chrono::milliseconds SessionTimeout() const override; // the longest of the BMCs'

    // What SETTINGS (a reloaded <bmc>) would change: a new BMC (by host) joins with its boards
    // (its session opened on its own thread, its first attempt waited for as at the start; its
    // boards answer once their SDR is read); a BMC no
    // longer there leaves (its session closed, its boards' calls fail at once); a kept BMC's
    // new session and retransmission timeouts are taken by its next request. Every other
    // difference (a kept BMC's other settings, the pool's own) is named as taking a restart.
    // Throws icfg::ConfigError for a new board at the address of a kept one. Thread-safe
    // against the pool's other calls; one reload at a time.
    std::unique_ptr<PoolChange> PlanReload(const PoolSettings& settings);

private:
    IpmiPool();
    void TakeReload(const std::vector<BmcSettings>& adding, const std::vector<IpmiLink*>& removing,
                    const std::vector<std::pair<IpmiLink*, BmcSettings>>& retimed);
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace bmc::ipmi
