// Adds the subtrees of boards that answer after the start, and the fans node with them.
#include "daemon/board_joiner.hpp"

#include <algorithm>
#include <exception>

#include "modules/board_facts.hpp"
#include "platform/bmc/bmc.hpp"
#include "platform/istd/log.hpp"
#include "platform/istd/thread_name.hpp"
#include "registry/board_tree.hpp"

BoardJoiner::BoardJoiner(std::shared_ptr<mci::TreeNode> boards, bool hasFansNode,
                         FansNodeMade onFansNode, std::chrono::milliseconds pollInterval)
    : m_boards(std::move(boards)), m_hasFansNode(hasFansNode), m_onFansNode(std::move(onFansNode)),
      m_pollInterval(pollInterval)
{
}

BoardJoiner::~BoardJoiner()
{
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

void BoardJoiner::Stop() noexcept
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    if (m_thread.joinable())
    {
        m_thread.join();
    }
}

void BoardJoiner::LearnBoards(const std::vector<std::string>& names)
{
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

void BoardJoiner::JoinNewBoards()
{
    const std::vector<std::string> joined = AddJoinedBoards(*m_boards);
    for (const std::string& name : joined)
    {
        istd::LogInfo("Board " + name + " answered: its nodes are added under boards/" + name);
    }
    LearnBoards(joined);
    if (m_hasFansNode)
    {
        return;
    }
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
        if (generation == seen)
        {
            m_wake.wait_for(lock, m_pollInterval, [this] { return m_stop; });
            continue;
        }
        seen = generation;
        lock.unlock();
        try
        {
            JoinNewBoards();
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
