// The IPMI board pool: one link per BMC, one board per controller.
#include "platform/bmc/ipmi/ipmi_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <sys/stat.h>

#include "platform/bmc/ipmi/ipmi_board.hpp"
#include "platform/bmc/ipmi/ipmi_config.hpp"
#include "platform/bmc/ipmi/ipmi_link.hpp"
#include "platform/icfg/configuration.hpp"
#include "platform/istd/log.hpp"
#include "platform/istd/util.hpp"

namespace bmc::ipmi
{
namespace
{

void MakeDirectories(const std::string& path)
{
    for (std::size_t at = 1; at != std::string::npos;)
    {
        at = path.find('/', at + 1);
        const std::string part = path.substr(0, at);
        if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
        {
            throw std::runtime_error("cannot create " + part + ": " + std::strerror(errno));
        }
    }
}

std::string CacheFileName(const std::string& host)
{
    std::string name;
    for (char c : host)
    {
        name += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
    }
    return name + ".sdr";
}

bool SameBoard(const BoardSettings& a, const BoardSettings& b)
{
    return a.subSystem == b.subSystem && a.id == b.id && a.type == b.type &&
           a.shortName == b.shortName && a.devicePrefix == b.devicePrefix &&
           a.ipmbAddress == b.ipmbAddress;
}

// Equal but for the timeouts and where the entries stand.
bool SameEntry(const BmcSettings& a, const BmcSettings& b)
{
    return a.host == b.host && a.user == b.user && a.password == b.password &&
           a.privilege == b.privilege && a.cipherSuite == b.cipherSuite &&
           a.workaroundFlags == b.workaroundFlags && SameBoard(a.board, b.board) &&
           std::equal(a.satellites.begin(), a.satellites.end(), b.satellites.begin(),
                      b.satellites.end(), SameBoard);
}

bool SamePoolSettings(const PoolSettings& a, const PoolSettings& b)
{
    return a.sdrCacheDir == b.sdrCacheDir && a.thresholdRefreshS == b.thresholdRefreshS &&
           a.reconnectS == b.reconnectS && a.keepaliveS == b.keepaliveS &&
           a.oem.netFn == b.oem.netFn && a.oem.readCmd == b.oem.readCmd &&
           a.oem.writeCmd == b.oem.writeCmd;
}

const BmcSettings* FindBmc(const std::vector<BmcSettings>& bmcs, const std::string& host)
{
    const auto found = std::find_if(bmcs.begin(), bmcs.end(),
                                    [&host](const BmcSettings& bmc) { return bmc.host == host; });
    return found == bmcs.end() ? nullptr : &*found;
}

// New timeouts of the running links; the rest of a reloaded <bmc> takes a restart.
class TimeoutChange : public PoolChange
{
public:
    struct Retimed
    {
        IpmiLink* link;
        unsigned sessionMs;
        unsigned retransmissionMs;
    };
    std::vector<Retimed> retimed;

    void Take() override
    {
        for (const Retimed& each : retimed)
        {
            each.link->SetTimeouts(each.sessionMs, each.retransmissionMs);
        }
    }
};

} // namespace

struct IpmiPool::Impl
{
    // Boards before links: a link's thread calls into its boards until the link is destroyed.
    std::vector<std::unique_ptr<IpmiBoard>> boards;
    std::vector<std::unique_ptr<IpmiLink>> links;
    std::atomic<std::uint64_t> generation{0};
    PoolSettings settings; // as the pool was made; a reload's timeouts go to the links
};

IpmiPool::IpmiPool() : m_impl(std::make_unique<Impl>()) {}

IpmiPool::~IpmiPool()
{
    // Links stop their threads first, while the boards they notify still exist.
    m_impl->links.clear();
}

std::unique_ptr<IpmiPool> IpmiPool::Create(const icfg::Element& element,
                                           const std::string& configDir)
{
    return Create(ParseSettings(element, configDir), element.Where());
}

std::unique_ptr<IpmiPool> IpmiPool::Create(const PoolSettings& settings, const std::string& where)
{
    try
    {
        MakeDirectories(settings.sdrCacheDir);
    }
    catch (const std::exception& e)
    {
        throw icfg::ConfigError(where + ": sdr-cache: " + e.what());
    }
    std::unique_ptr<IpmiPool> pool(new IpmiPool());
    const std::chrono::seconds refresh(settings.thresholdRefreshS);
    LinkTiming timing;
    timing.keepalive = std::chrono::seconds(settings.keepaliveS);
    timing.reconnect = std::chrono::seconds(settings.reconnectS);
    timing.sdrCheck = refresh;
    unsigned longestTimeoutMs = 0;
    pool->m_impl->settings = settings;
    for (const BmcSettings& bmc : settings.bmcs)
    {
        auto link = std::make_unique<IpmiLink>(
            bmc, settings.sdrCacheDir + "/" + CacheFileName(bmc.host), timing);
        std::vector<IpmiBoard*> boards;
        pool->m_impl->boards.push_back(
            std::make_unique<IpmiBoard>(bmc.board, *link, settings.oem, refresh));
        boards.push_back(pool->m_impl->boards.back().get());
        for (const BoardSettings& satellite : bmc.satellites)
        {
            pool->m_impl->boards.push_back(
                std::make_unique<IpmiBoard>(satellite, *link, settings.oem, refresh));
            boards.push_back(pool->m_impl->boards.back().get());
        }
        link->AddSdrListener(
            [boards, &generation = pool->m_impl->generation](
                const std::vector<SensorRecord>& records, bool changed)
            {
                bool joined = false;
                for (IpmiBoard* board : boards)
                {
                    joined = joined || !board->HasSdr();
                    board->ApplySdr(records, changed);
                }
                if (joined || changed)
                {
                    generation.fetch_add(1, std::memory_order_acq_rel);
                }
            });
        longestTimeoutMs = std::max(longestTimeoutMs, bmc.sessionTimeoutMs);
        pool->m_impl->links.push_back(std::move(link));
    }
    for (auto& link : pool->m_impl->links)
    {
        link->Start();
    }
    // Opening takes one timeout at most; reading an SDR of a few hundred records takes more.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::milliseconds(2 * longestTimeoutMs) +
                          std::chrono::seconds(10);
    for (auto& link : pool->m_impl->links)
    {
        link->WaitFirstAttempt(deadline);
    }
    return pool;
}

std::vector<Uri> IpmiPool::GetAllLocalBoardUris() const
{
    std::vector<Uri> uris;
    for (const auto& board : m_impl->boards)
    {
        uris.push_back(board->GetUri());
    }
    return uris;
}

Board* IpmiPool::GetBoard(const Uri& uri) const
{
    for (const auto& board : m_impl->boards)
    {
        if (board->GetUri() == uri)
        {
            return board->HasSdr() ? board.get() : nullptr;
        }
    }
    return nullptr;
}

std::string IpmiPool::GetBoardName(const Uri& uri) const
{
    for (const auto& board : m_impl->boards)
    {
        if (board->GetUri() == uri)
        {
            return board->GetShortName();
        }
    }
    return BoardLabel(uri);
}

std::chrono::milliseconds IpmiPool::SessionTimeout() const
{
    std::chrono::milliseconds longest{0};
    for (const auto& link : m_impl->links)
    {
        longest = std::max(longest, link->SessionTimeout());
    }
    return longest;
}

std::unique_ptr<PoolChange> IpmiPool::PlanReload(const PoolSettings& settings)
{
    auto change = std::make_unique<TimeoutChange>();
    const PoolSettings& running = m_impl->settings;
    if (!SamePoolSettings(running, settings))
    {
        change->restart.push_back("the IPMI backend's own settings (sdr-cache, refresh, "
                                  "reconnect, keep-alive, OEM commands)");
    }
    for (const BmcSettings& bmc : settings.bmcs)
    {
        if (FindBmc(running.bmcs, bmc.host) == nullptr)
        {
            change->restart.push_back("IPMI BMC " + istd::PrintableText(bmc.host) + " added");
        }
    }
    for (const auto& link : m_impl->links)
    {
        const BmcSettings* before = FindBmc(running.bmcs, link->Host());
        const BmcSettings* after = FindBmc(settings.bmcs, link->Host());
        const std::string name = "IPMI BMC " + istd::PrintableText(link->Host());
        if (after == nullptr)
        {
            change->restart.push_back(name + " removed");
            continue;
        }
        if (!SameEntry(*before, *after))
        {
            change->restart.push_back(name + ": its changed entry");
        }
        const unsigned sessionMs = static_cast<unsigned>(link->SessionTimeout().count());
        if (sessionMs != after->sessionTimeoutMs ||
            link->RetransmissionTimeoutMs() != after->retransmissionTimeoutMs)
        {
            change->applied.push_back(
                name + ": session-timeout-ms " + std::to_string(sessionMs) + " -> " +
                std::to_string(after->sessionTimeoutMs) + ", retransmission-timeout-ms " +
                std::to_string(link->RetransmissionTimeoutMs()) + " -> " +
                std::to_string(after->retransmissionTimeoutMs) + " (from its next request)");
            change->retimed.push_back(
                {link.get(), after->sessionTimeoutMs, after->retransmissionTimeoutMs});
        }
    }
    return change;
}

std::uint64_t IpmiPool::Generation() const
{
    return m_impl->generation.load(std::memory_order_acquire);
}

} // namespace bmc::ipmi
