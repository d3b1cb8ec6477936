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

} // namespace

struct IpmiPool::Impl
{
    // Boards before links: a link's thread calls into its boards until the link is destroyed.
    std::vector<std::unique_ptr<IpmiBoard>> boards;
    std::vector<std::unique_ptr<IpmiLink>> links;
    std::atomic<std::uint64_t> generation{0};
    std::chrono::milliseconds longestTimeout{0};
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
    pool->m_impl->longestTimeout = std::chrono::milliseconds(longestTimeoutMs);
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
    return m_impl->longestTimeout;
}

std::uint64_t IpmiPool::Generation() const
{
    return m_impl->generation.load(std::memory_order_acquire);
}

} // namespace bmc::ipmi
