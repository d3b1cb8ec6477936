// Brings boards that answer after the start into the registry: their "boards/<name>" subtree,
// and the fans node once the fan board answers.
//
// Its thread polls the pool's generation (a lock-free read) every poll interval and looks at the
// boards only when it moved, so a BMC that comes up joins within its backend's reconnect
// interval plus one poll. Start once the tree is published; Stop before the boards go.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/mci/tree_node.hpp"

class BoardJoiner
{
public:
    // Called on the joiner's thread with the fans node it made.
    using FansNodeMade = std::function<void(std::shared_ptr<mci::TreeNode>)>;

    // BOARDS is the published "boards" node; ONFANSNODE is called once, when a fans node is made
    // (never when HASFANSNODE).
    BoardJoiner(std::shared_ptr<mci::TreeNode> boards, bool hasFansNode, FansNodeMade onFansNode,
                std::chrono::milliseconds pollInterval = std::chrono::milliseconds(500));
    ~BoardJoiner(); // Stop
    BoardJoiner(const BoardJoiner&) = delete;
    BoardJoiner& operator=(const BoardJoiner&) = delete;

    void Start();
    // Returns once the thread has ended; idempotent, never throws.
    void Stop() noexcept;

    // One look: adds what joined since the last. The thread calls it when the generation moved.
    void JoinNewBoards();

private:
    void Run();
    // Keeps the items of the boards NAMES, which have just joined.
    static void LearnBoards(const std::vector<std::string>& names);

    std::shared_ptr<mci::TreeNode> m_boards;
    bool m_hasFansNode;
    FansNodeMade m_onFansNode;
    std::chrono::milliseconds m_pollInterval;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};
