// A mutex whose shared holders, the many readers of a simulated rack, write only a counter of
// their own thread's slot: readers on several cores then move no cache line between them, where
// a plain mutex moves its own line on every lock. Holding it alone costs more (the holder waits
// until every slot is empty), which suits state that is read far more often than it changes.
//
// Meets the Lockable and SharedLockable requirements (std::lock_guard, std::shared_lock). Not
// recursive in either mode: a thread that holds it shared must not take it again.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>

namespace bmc::sim::detail
{

class ReadMostlyMutex
{
public:
    void lock();
    void unlock();
    void lock_shared();
    void unlock_shared();

private:
    static constexpr std::size_t c_slots = 16;
    struct alignas(64) Slot
    {
        std::atomic<unsigned> readers{0};
    };

    Slot& ThisThreadsSlot();

    Slot m_slots[c_slots];
    alignas(64) std::atomic<bool> m_writing{false}; // read by every reader, written rarely
    std::mutex m_writers;                           // held by the one holding it alone
};

} // namespace bmc::sim::detail
