// Readers announce themselves in their slot and then look for a writer; a writer announces
// itself and then waits for the slots to empty. Both sides use sequentially consistent
// operations, so at least one of them sees the other.
#include "platform/bmc/sim/read_mostly_mutex.hpp"

#include <thread>

namespace bmc::sim::detail
{

void ReadMostlyMutex::lock()
{
    m_writers.lock();
    m_writing.store(true);
    for (Slot& slot : m_slots)
    {
        // Readers hold it for a few hundred nanoseconds; one that was preempted meanwhile gets
        // the CPU back sooner when this thread yields.
        for (int spins = 0; slot.readers.load() != 0; ++spins)
        {
            if (spins >= 64)
            {
                std::this_thread::yield();
            }
        }
    }
}

void ReadMostlyMutex::unlock()
{
    m_writing.store(false, std::memory_order_release);
    m_writers.unlock();
}

void ReadMostlyMutex::lock_shared()
{
    Slot& slot = ThisThreadsSlot();
    for (;;)
    {
        slot.readers.fetch_add(1);
        if (!m_writing.load())
        {
            return;
        }
        // A writer holds it or waits for the readers: step back and wait until it is done.
        slot.readers.fetch_sub(1, std::memory_order_release);
        std::lock_guard<std::mutex> wait(m_writers);
    }
}

void ReadMostlyMutex::unlock_shared()
{
    ThisThreadsSlot().readers.fetch_sub(1, std::memory_order_release);
}

ReadMostlyMutex::Slot& ReadMostlyMutex::ThisThreadsSlot()
{
    // Threads take the slots in turn; two threads that share one only share its counter.
    static std::atomic<std::size_t> next{0};
    thread_local const std::size_t c_slot = next.fetch_add(1, std::memory_order_relaxed) % c_slots;
    return m_slots[c_slot];
}

} // namespace bmc::sim::detail
