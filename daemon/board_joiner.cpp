// Adds the subtrees of boards that answer after the start, and the fans node with them; takes
// away those of boards a reload removed.
#include "daemon/board_joiner.hpp"

#include <algorithm>
#include <exception>

#include "modules/action_events.hpp"
#include "modules/board_facts.hpp"
#include "modules/reading_cache.hpp"
#include "modules/reading_history.hpp"
#include "platform/bmc/board_walk.hpp"
#include "platform/istd/log.hpp"
#include "platform/istd/thread_name.hpp"
#include "registry/board_tree.hpp"
#include "registry/tree_paths.hpp"

// Compares the boards the pool lists with those of the last look and brings the published tree,
// the caches and the fans node in line. The constructor takes the current list as its baseline;
// Start runs a thread whose loop calls Look when the pool's generation has moved or Wake was
// called. Look drops the boards that left, admits the new ones, replaces the baseline and then
// adds the nodes of boards that have answered. m_mutex guards the stop and wake flags alone, and
// Run releases it during a look, so the baseline and the fans flag rely on looks not overlapping.
BoardJoiner::BoardJoiner(std::shared_ptr<mci::TreeNode> boards, bool hasFansNode,
                         FansNodeMade onFansNode, FansBoardLeft onFansBoardLeft,
                         std::chrono::milliseconds pollInterval)
    : m_boards(std::move(boards)), m_hasFansNode(hasFansNode), m_onFansNode(std::move(onFansNode)),
      m_onFansBoardLeft(std::move(onFansBoardLeft)), m_pollInterval(pollInterval),
      m_listed(ListedBoards())
{
}

BoardJoiner::~BoardJoiner()
{
    // Destroying a std::thread that is still joinable ends the process.
    Stop();
}

void BoardJoiner::Start()
{
    m_thread = std::thread(
        [this]
        {
            istd::NameThisThread("board-joiner");
            Run();
        });
}

// Not to be called from the joiner's own callbacks, since a thread cannot join itself. A second
// call finds the thread no longer joinable and skips the join.
void BoardJoiner::Stop() noexcept
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the mutex, so it cannot fall between the loop's check of the flag and its
        // sleep, where the notification would be lost.
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
    {
        m_thread.join();
    }
}

void BoardJoiner::Wake()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The flag outlasts the notification: a Wake that arrives during a look is found when the
        // loop comes round, and leads to another look.
        m_woken = true;
    }
    m_wake.notify_all();
}

std::map<bmc::Uri, std::string> BoardJoiner::ListedBoards()
{
    const bmc::BoardPool& pool = bmc::BoardPool::Instance();
    std::map<bmc::Uri, std::string> listed;
    for (const bmc::Uri& uri : pool.GetAllLocalBoardUris())
    {
        listed.emplace(uri, pool.GetBoardName(uri));
    }
    return listed;
}

void BoardJoiner::LearnBoards(const std::vector<std::string>& names)
{
    // Most looks find nobody new; they end here without walking the pool.
    if (names.empty())
    {
        return;
    }
    const bmc::BoardPool& pool = bmc::BoardPool::Instance();
    for (const bmc::Uri& uri : pool.GetAllLocalBoardUris())
    {
        const bmc::Board* board = pool.GetBoard(uri);
        if (board != nullptr &&
            std::find(names.begin(), names.end(), pool.GetBoardName(uri)) != names.end())
        {
            BoardFacts::Instance().Learn(*board);
        }
    }
}

// Must run while m_listed still holds the last look's boards, as the difference to LISTED is what
// has left.
void BoardJoiner::LeaveGoneBoards(const std::map<bmc::Uri, std::string>& listed)
{
    for (const auto& [uri, name] : m_listed)
    {
        if (listed.count(uri) != 0)
        {
            continue;
        }
        // The reload said so in its own line; the readings cached and recorded go with the
        // nodes, so /metrics and the rack page show the board gone rather than down.
        m_boards->RemoveFromPublished(name);
        ReadingCache::Instance().Forget(uri);
        BoardFacts::Instance().Forget(name);
        // The closing slash keeps the match to this board: forgetting "b1" must not take the
        // history of "b10" along.
        ReadingHistory::Instance().ForgetBelow(tree_paths::BoardPath(name) + "/");
        // The fans node depends on the board at the local ICB address alone. With the flag
        // cleared, a later CreateFansNode is tried again.
        if (uri == bmc::c_localIcbUri && m_hasFansNode)
        {
            m_hasFansNode = false;
            m_onFansBoardLeft();
        }
    }
}

std::vector<bmc::Uri> BoardJoiner::AdmitNewBoards(const std::map<bmc::Uri, std::string>& listed)
{
    std::vector<bmc::Uri> added;
    std::vector<std::string> names;
    for (const auto& [uri, name] : listed)
    {
        if (m_listed.count(uri) == 0)
        {
            ReadingCache::Instance().Admit(uri);
            added.push_back(uri);
            names.push_back(name);
        }
    }
    action_events::RegisterBoards(names);
    bmc::DeclareBoardErrors(names);
    return added;
}

void BoardJoiner::Look()
{
    const std::map<bmc::Uri, std::string> listed = ListedBoards();
    LeaveGoneBoards(listed);
    const std::vector<bmc::Uri> added = AdmitNewBoards(listed);
    // Replaced only after both comparisons; had one thrown, the next look would still see the same
    // differences.
    m_listed = listed;
    const std::vector<std::string> joined = AddJoinedBoards(*m_boards);
    for (const std::string& name : joined)
    {
        // A board the reload added is told by the reload; one that answers late, here.
        const bool justAdded =
            std::any_of(added.begin(), added.end(),
                        [&](const bmc::Uri& uri) { return listed.at(uri) == name; });
        if (!justAdded)
        {
            istd::LogInfo("Board " + name + " answered: its nodes are added under boards/" + name);
        }
    }
    LearnBoards(joined);
    if (m_hasFansNode)
    {
        return;
    }
    // Null means there is no fans node to make yet; the next look asks again.
    std::shared_ptr<mci::TreeNode> fans = CreateFansNode();
    if (fans)
    {
        m_hasFansNode = true;
        istd::LogInfo("Fan board answered: the fans node is added");
        m_onFansNode(std::move(fans));
    }
}

void BoardJoiner::Run()
{
    // The first look is unconditional: a board may have answered between the tree's building
    // and this thread's start.
    std::uint64_t seen = bmc::BoardPool::Instance().Generation() + 1;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stop)
    {
        const std::uint64_t generation = bmc::BoardPool::Instance().Generation();
        // Nothing new: sleep until the poll interval ends, Stop or Wake. The loop then reads the
        // generation again, so a timeout alone does not cause a look.
        if (generation == seen && !m_woken)
        {
            m_wake.wait_for(lock, m_pollInterval, [this] { return m_stop || m_woken; });
            continue;
        }
        // The value read before the look is kept. If the pool goes from 7 to 8 while Look runs,
        // seen stays 7 and the next turn looks again.
        seen = generation;
        m_woken = false;
        // A look may take long; Stop and Wake need the mutex meanwhile.
        lock.unlock();
        // An exception that left the thread's function would end the whole daemon.
        try
        {
            Look();
        }
        catch (const std::exception& e)
        {
            istd::LogError(std::string("Adding boards that answered failed: ") + e.what());
        }
        catch (...)
        {
            istd::LogError("Adding boards that answered failed: Unknown exception.");
        }
        lock.lock();
    }
}
