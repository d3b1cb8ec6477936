// The IPMI board pool: one link per BMC, one board per controller.
#include "platform/bmc/ipmi/ipmi_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <map>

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

// Creates the path one level at a time, as mkdir makes a single level: "/var/cache/x" is tried as
// "/var", then "/var/cache", then the whole. The search starts behind the leading slash, so no
// empty name is tried for it. A level that exists already keeps its mode; a new one is open to the
// owner alone. An empty path throws.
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

// A slash in the host becomes an underscore, so the result is one file name inside the cache
// directory: "rack/1" gives "rack_1.sdr".
std::string CacheFileName(const std::string& host)
{
    std::string name;
    for (char c : host)
    {
        // The cast matters: isalnum is undefined for a negative char, which a byte above 127 can
        // be.
        name += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
    }
    return name + ".sdr";
}

// The entry's place in the configuration is left out, so an entry that only moved within its file
// counts as unchanged.
bool SameBoard(const BoardSettings& a, const BoardSettings& b)
{
    return a.subSystem == b.subSystem && a.id == b.id && a.type == b.type &&
           a.shortName == b.shortName && a.devicePrefix == b.devicePrefix &&
           a.ipmbAddress == b.ipmbAddress;
}

// Equal but for the timeouts and where the entries stand.
bool SameEntry(const BmcSettings& a, const BmcSettings& b)
{
    // The four-iterator std::equal is false for lists of different length, so a satellite added or
    // dropped is a difference. So is a new order of the same satellites.
    return a.host == b.host && a.user == b.user && a.password == b.password &&
           a.privilege == b.privilege && a.cipherSuite == b.cipherSuite &&
           a.workaroundFlags == b.workaroundFlags && SameBoard(a.board, b.board) &&
           std::equal(a.satellites.begin(), a.satellites.end(), b.satellites.begin(),
                      b.satellites.end(), SameBoard);
}

// The list of BMCs is not compared here; PlanReload goes through it host by host.
bool SamePoolSettings(const PoolSettings& a, const PoolSettings& b)
{
    return a.sdrCacheDir == b.sdrCacheDir && a.thresholdRefreshS == b.thresholdRefreshS &&
           a.reconnectS == b.reconnectS && a.keepaliveS == b.keepaliveS &&
           a.oem.netFn == b.oem.netFn && a.oem.readCmd == b.oem.readCmd &&
           a.oem.writeCmd == b.oem.writeCmd;
}

// The result points into BMCS and is good only until that vector changes. Null when no entry has
// the host.
const BmcSettings* FindBmc(const std::vector<BmcSettings>& bmcs, const std::string& host)
{
    const auto found = std::find_if(bmcs.begin(), bmcs.end(),
                                    [&host](const BmcSettings& bmc) { return bmc.host == host; });
    return found == bmcs.end() ? nullptr : &*found;
}

// Starts LINKS and waits for the first connection attempt of each, to one deadline: opening
// takes one session timeout at most; reading an SDR of a few hundred records takes more.
void StartAndWaitFirstAttempts(const std::vector<IpmiLink*>& links)
{
    // Every link is started before any is waited for, so the attempts run side by side. With
    // session timeouts of 5 s and 20 s the deadline is 2 * 20 + 10 = 50 s after the last start.
    std::chrono::milliseconds longestTimeout{0};
    for (IpmiLink* link : links)
    {
        link->Start();
        longestTimeout = std::max(longestTimeout, link->SessionTimeout());
    }
    const auto deadline =
        std::chrono::steady_clock::now() + 2 * longestTimeout + std::chrono::seconds(10);
    // The deadline is a point in time, not a duration, so the waits do not add up over the links.
    for (IpmiLink* link : links)
    {
        link->WaitFirstAttempt(deadline);
    }
}

// A reload's change, taken by the pool that planned it.
class PlannedChange : public PoolChange
{
public:
    // Set by PlanReload. It holds the pool and its links by plain pointer, so it must not be
    // called once the pool is gone.
    std::function<void()> take;
    void Take() override { take(); }
};

} // namespace

// Create and TakeReload are the writers: they fill a new Listing through MakeBmc and then publish
// it. The owning vectors serve them alone; the pool's readers go through the published Listing.
struct IpmiPool::Impl
{
    // What the pool lists: replaced whole by a reload, never changed once published, so the
    // pool's readers take no lock.
    struct Listing
    {
        std::vector<IpmiBoard*> boards;    // in configuration order
        std::vector<IpmiLink*> links;      // of those boards
        std::map<Uri, IpmiBoard*> retired; // boards a reload removed
    };
    // The acquire pairs with the release in Publish, so whoever sees the new pointer sees its
    // lists filled. Two calls may return different listings; a method that needs one consistent
    // view keeps the reference from a single call.
    const Listing& Listed() const { return *listing.load(std::memory_order_acquire); }
    void Publish(Listing next)
    {
        // The former listing stays owned here, because a reader may still be walking it. Growing
        // the vector moves the pointers to the listings, not the listings themselves.
        listings.push_back(std::make_unique<const Listing>(std::move(next)));
        listing.store(listings.back().get(), std::memory_order_release);
    }
    // Makes the link of BMC and its boards, not started; returns the link.
    IpmiLink& MakeBmc(const BmcSettings& bmc, Listing& into);

    // Boards before links: a link's thread calls into its boards until the link is destroyed.
    // Every board and link ever made stays until the pool goes.
    std::vector<std::unique_ptr<IpmiBoard>> boards;
    std::vector<std::unique_ptr<IpmiLink>> links;
    std::vector<std::unique_ptr<const Listing>> listings;
    // Null until Create publishes the first listing, which it does before it starts a link or
    // hands the pool out; Listed() relies on that.
    std::atomic<const Listing*> listing{nullptr};
    // Raised by the links' SDR listeners and by TakeReload, on different threads, hence atomic.
    std::atomic<std::uint64_t> generation{0};
    PoolSettings settings; // what runs: the start's, with the BMCs each reload added or removed
    // Filled once by Create and used for the links of later reloads too.
    LinkTiming timing;
};

IpmiLink& IpmiPool::Impl::MakeBmc(const BmcSettings& bmc, Listing& into)
{
    const std::chrono::seconds refresh(settings.thresholdRefreshS);
    // The link lives on the heap, so the boards can keep a reference to it while its owning
    // pointer is still on the way into the links vector.
    auto link = std::make_unique<IpmiLink>(
        bmc, settings.sdrCacheDir + "/" + CacheFileName(bmc.host), timing);
    // The BMC's own board comes first, then its satellites in the order of their entries. Plain
    // pointers are enough, since no board is freed before the pool.
    std::vector<IpmiBoard*> made;
    made.push_back(
        boards.emplace_back(std::make_unique<IpmiBoard>(bmc.board, *link, settings.oem, refresh))
            .get());
    for (const BoardSettings& satellite : bmc.satellites)
    {
        made.push_back(
            boards
                .emplace_back(std::make_unique<IpmiBoard>(satellite, *link, settings.oem, refresh))
                .get());
    }
    // Registered before the caller starts the link, so the first SDR cannot be missed. The board
    // list is copied into the listener because it outlives this call; the counter is captured by
    // reference and is the pool's own.
    link->AddSdrListener(
        [made, &generation = generation](const std::vector<SensorRecord>& records, bool changed)
        {
            bool joined = false;
            for (IpmiBoard* board : made)
            {
                // Asked before ApplySdr, which gives the board its records; afterwards a first SDR
                // could not be told from a later one.
                joined = joined || !board->HasSdr();
                board->ApplySdr(records, changed);
            }
            // Counted once per SDR and after the last board has its records: three boards that
            // join together raise the generation by one, and whoever sees the new number finds all
            // three ready.
            if (joined || changed)
            {
                generation.fetch_add(1, std::memory_order_acq_rel);
            }
        });
    into.boards.insert(into.boards.end(), made.begin(), made.end());
    into.links.push_back(link.get());
    return *links.emplace_back(std::move(link));
}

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
        // Done before any link exists, so a cache directory that cannot be made is refused with
        // its place in the configuration and nothing has to be stopped.
        MakeDirectories(settings.sdrCacheDir);
    }
    catch (const std::exception& e)
    {
        throw icfg::ConfigError(where + ": sdr-cache: " + e.what());
    }
    std::unique_ptr<IpmiPool> pool(new IpmiPool());
    Impl& impl = *pool->m_impl;
    // Settings and timing must be in place before the loop below, because MakeBmc reads both.
    impl.settings = settings;
    impl.timing.keepalive = std::chrono::seconds(settings.keepaliveS);
    impl.timing.reconnect = std::chrono::seconds(settings.reconnectS);
    impl.timing.sdrCheck = std::chrono::seconds(settings.thresholdRefreshS);
    Impl::Listing listing;
    for (const BmcSettings& bmc : settings.bmcs)
    {
        impl.MakeBmc(bmc, listing);
    }
    impl.Publish(std::move(listing));
    // A BMC that has not answered by the deadline is no error here: its boards are listed, and
    // GetBoard returns null for them until they have an SDR.
    StartAndWaitFirstAttempts(impl.Listed().links);
    return pool;
}

// Also lists boards for which GetBoard still returns null.
std::vector<Uri> IpmiPool::GetAllLocalBoardUris() const
{
    std::vector<Uri> uris;
    for (const IpmiBoard* board : m_impl->Listed().boards)
    {
        uris.push_back(board->GetUri());
    }
    return uris;
}

Board* IpmiPool::GetBoard(const Uri& uri) const
{
    const Impl::Listing& listing = m_impl->Listed();
    for (IpmiBoard* board : listing.boards)
    {
        if (board->GetUri() == uri)
        {
            // A listed board without sensors ends the search here; the retired boards are not
            // asked for the same address.
            return board->HasSdr() ? board : nullptr;
        }
    }
    // A removed board is still handed out, so a caller that knows its address gets a board whose
    // calls fail instead of a null.
    const auto retired = listing.retired.find(uri);
    return retired != listing.retired.end() && retired->second->HasSdr() ? retired->second
                                                                         : nullptr;
}

// Needs no SDR, so a board has its configured name before its BMC answers. Retired boards are not
// searched and get the general label.
std::string IpmiPool::GetBoardName(const Uri& uri) const
{
    for (const IpmiBoard* board : m_impl->Listed().boards)
    {
        if (board->GetUri() == uri)
        {
            return board->GetShortName();
        }
    }
    return BoardLabel(uri);
}

// Zero for a pool without BMCs.
std::chrono::milliseconds IpmiPool::SessionTimeout() const
{
    std::chrono::milliseconds longest{0};
    for (const IpmiLink* link : m_impl->Listed().links)
    {
        longest = std::max(longest, link->SessionTimeout());
    }
    return longest;
}

std::uint64_t IpmiPool::Generation() const
{
    return m_impl->generation.load(std::memory_order_acquire);
}

// Compares the running settings with the new ones and only records the outcome; nothing in the
// pool changes until the returned change is taken. The host identifies a BMC, so an entry with a
// new host is one BMC leaving and another joining.
std::unique_ptr<PoolChange> IpmiPool::PlanReload(const PoolSettings& settings)
{
    auto change = std::make_unique<PlannedChange>();
    const PoolSettings& running = m_impl->settings;
    if (!SamePoolSettings(running, settings))
    {
        change->restart.push_back("the IPMI backend's own settings (sdr-cache, refresh, "
                                  "reconnect, keep-alive, OEM commands)");
    }
    const auto uris = [](const BmcSettings& bmc)
    {
        std::vector<Uri> boards{Uri(bmc.board.subSystem, bmc.board.id)};
        for (const BoardSettings& satellite : bmc.satellites)
        {
            boards.emplace_back(satellite.subSystem, satellite.id);
        }
        return boards;
    };
    std::vector<BmcSettings> adding;
    for (const BmcSettings& bmc : settings.bmcs)
    {
        if (FindBmc(running.bmcs, bmc.host) == nullptr)
        {
            adding.push_back(bmc);
            for (const Uri& uri : uris(bmc))
            {
                change->added.push_back(uri);
            }
        }
    }
    std::vector<IpmiLink*> removing;
    std::vector<std::pair<IpmiLink*, BmcSettings>> retimed;
    for (IpmiLink* link : m_impl->Listed().links)
    {
        // Never null: Create and TakeReload keep the running settings and the listed links in
        // step, one entry for each link.
        const BmcSettings* before = FindBmc(running.bmcs, link->Host());
        const BmcSettings* after = FindBmc(settings.bmcs, link->Host());
        const std::string name = "IPMI BMC " + istd::PrintableText(link->Host());
        if (after == nullptr)
        {
            removing.push_back(link);
            for (const Uri& uri : uris(*before))
            {
                change->removed.push_back(uri);
            }
            // Leaves the loop body before the new entry, null here, is dereferenced.
            continue;
        }
        if (!SameEntry(*before, *after))
        {
            change->restart.push_back(name + ": its changed entry");
        }
        const unsigned sessionMs = static_cast<unsigned>(link->SessionTimeout().count());
        // Compared with what the link uses now, not with the old entry. A BMC whose other settings
        // need a restart still gets its new timeouts.
        if (sessionMs != after->sessionTimeoutMs ||
            link->RetransmissionTimeoutMs() != after->retransmissionTimeoutMs)
        {
            change->applied.push_back(
                name + ": session-timeout-ms " + std::to_string(sessionMs) + " -> " +
                std::to_string(after->sessionTimeoutMs) + ", retransmission-timeout-ms " +
                std::to_string(link->RetransmissionTimeoutMs()) + " -> " +
                std::to_string(after->retransmissionTimeoutMs) + " (from its next request)");
            retimed.emplace_back(link, *after);
        }
    }
    // An address a kept BMC holds cannot go to a new one.
    const std::vector<Uri> listed = GetAllLocalBoardUris();
    for (const BmcSettings& bmc : adding)
    {
        for (const Uri& uri : uris(bmc))
        {
            // An address is free when its present board leaves in this same reload: if a BMC's
            // host is renamed, its board is in both the removed and the added list and passes. A
            // refusal comes before the change is complete, so the pool stays as it was.
            if (std::find(listed.begin(), listed.end(), uri) != listed.end() &&
                std::find(change->removed.begin(), change->removed.end(), uri) ==
                    change->removed.end())
            {
                throw icfg::ConfigError(bmc.board.where + ": board " + uri.ToString() +
                                        " is behind another running BMC (a move takes a "
                                        "restart)");
            }
        }
    }
    // The lists fit the listing they were planned against, so a change must be taken before
    // another reload is planned.
    change->take = [this, adding = std::move(adding), removing = std::move(removing),
                    retimed = std::move(retimed)]
    {
        TakeReload(adding, removing, retimed);
    };
    return change;
}

void IpmiPool::TakeReload(const std::vector<BmcSettings>& adding,
                          const std::vector<IpmiLink*>& removing,
                          const std::vector<std::pair<IpmiLink*, BmcSettings>>& retimed)
{
    Impl& impl = *m_impl;
    for (const auto& retime : retimed)
    {
        const BmcSettings& settings = retime.second;
        retime.first->SetTimeouts(settings.sessionTimeoutMs, settings.retransmissionTimeoutMs);
        std::replace_if(
            impl.settings.bmcs.begin(), impl.settings.bmcs.end(),
            [&settings](const BmcSettings& bmc) { return bmc.host == settings.host; }, settings);
    }
    // New timeouts alone leave the boards as they are, so no listing is published and the
    // generation stays put.
    if (adding.empty() && removing.empty())
    {
        return;
    }
    const Impl::Listing& before = impl.Listed();
    Impl::Listing next;
    // Boards removed by earlier reloads are carried on, so they stay reachable after this one too.
    next.retired = before.retired;
    for (IpmiLink* link : before.links)
    {
        const bool leaves = std::find(removing.begin(), removing.end(), link) != removing.end();
        if (!leaves)
        {
            next.links.push_back(link);
        }
    }
    for (IpmiBoard* board : before.boards)
    {
        // A board follows its link: satellites stay or go together with the BMC they are behind.
        if (std::find(next.links.begin(), next.links.end(), &board->Link()) != next.links.end())
        {
            next.boards.push_back(board);
        }
        else
        {
            next.retired[board->GetUri()] = board;
        }
    }
    std::vector<IpmiLink*> started;
    for (const BmcSettings& bmc : adding)
    {
        // Adds to the end of the new listing, so boards of new BMCs come after all the kept ones.
        started.push_back(&impl.MakeBmc(bmc, next));
        impl.settings.bmcs.push_back(bmc);
        // The address belongs to a listed board again, and must not stand among the retired ones
        // as well.
        next.retired.erase(Uri(bmc.board.subSystem, bmc.board.id));
        for (const BoardSettings& satellite : bmc.satellites)
        {
            next.retired.erase(Uri(satellite.subSystem, satellite.id));
        }
    }
    for (IpmiLink* link : removing)
    {
        // Cannot hit an entry added above: those hosts were not among the running ones, while
        // these were.
        std::erase_if(impl.settings.bmcs,
                      [link](const BmcSettings& bmc) { return bmc.host == link->Host(); });
    }
    // Published before new links start and old ones close, so readers already find the leaving
    // boards among the retired ones when their sessions end.
    impl.Publish(std::move(next));
    // Counted even if no new BMC has answered yet, because the list of boards itself has changed.
    impl.generation.fetch_add(1, std::memory_order_acq_rel);
    // New BMCs connect on their own threads, waited for as at the start, so that a BMC that
    // answers is there for the workers' next pass; one that does not joins once it does.
    StartAndWaitFirstAttempts(started);
    // Last, so the leaving BMCs keep their sessions while the new ones are waited for. The links
    // are closed but not destroyed, since callers may still hold their boards.
    for (IpmiLink* link : removing)
    {
        link->Close();
    }
}

} // namespace bmc::ipmi
