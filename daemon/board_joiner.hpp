// Keeps the registry's boards in step with the pool: boards that answer after the start bring
// their "boards/<name>" subtree (and the fans node once the fan board answers); boards a reload
// removed from the configuration take theirs away, with their cached readings (and the fans
// node with the fan board).
//
// Its thread polls the pool's generation (a lock-free read) every poll interval and looks at the
// boards only when it moved, so a BMC that comes up joins within its backend's reconnect
// interval plus one poll; Wake makes it look at once. Start once the tree is published; Stop
// before the boards go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bmc/bmc.hpp"
#include "platform/mci/tree_node.hpp"

class BoardJoiner
{
public:
    // Called on the joiner's thread with the fans node it made.
    using FansNodeMade = std::function<void(std::shared_ptr<mci::TreeNode>)>;
    // Called on the joiner's thread once the fan board has left the pool: the fans node goes.
    using FansBoardLeft = std::function<void()>;

    // BOARDS is the published "boards" node; ONFANSNODE is called when a fans node is made (never
    // while HASFANSNODE holds: given, or made, and its board not left since). The boards the pool
    // lists now are taken as known (their counters made at the start).
    BoardJoiner(std::shared_ptr<mci::TreeNode> boards, bool hasFansNode, FansNodeMade onFansNode,
                FansBoardLeft onFansBoardLeft,
                std::chrono::milliseconds pollInterval = std::chrono::milliseconds(500));
    ~BoardJoiner(); // Stop
    BoardJoiner(const BoardJoiner&) = delete;
    BoardJoiner& operator=(const BoardJoiner&) = delete;

    void Start();
    // Returns once the thread has ended; idempotent, never throws.
    void Stop() noexcept;
    // The thread looks now rather than at its next poll (a reload changed the pool). Any thread.
    void Wake();

    // One look: takes away the boards the pool no longer lists, then adds what joined since the
    // last. The thread calls it when the generation moved.
    void Look();

private:
    void Run();
    // The subtrees, cached readings and fans node of the boards in m_listed that LISTED lacks.
    void LeaveGoneBoards(const std::map<bmc::Uri, std::string>& listed);
    // The counters of boards LISTED has and m_listed lacks; their addresses.
    std::vector<bmc::Uri> AdmitNewBoards(const std::map<bmc::Uri, std::string>& listed);
    // Keeps the items of the boards NAMES, which have just joined.
    static void LearnBoards(const std::vector<std::string>& names);
    static std::map<bmc::Uri, std::string> ListedBoards();

    std::shared_ptr<mci::TreeNode> m_boards;
    bool m_hasFansNode;
    FansNodeMade m_onFansNode;
    FansBoardLeft m_onFansBoardLeft;
    std::chrono::milliseconds m_pollInterval;
    std::map<bmc::Uri, std::string> m_listed; // by the last look: address -> registry name
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_woken = false;
    std::thread m_thread;
};
