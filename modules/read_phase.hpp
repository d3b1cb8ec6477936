// The read phase of a worker pass with its deadline: every board that waits on a device (a BMC)
// is read at once on the worker's reader pool, one read per board; the pass takes what answered
// by the deadline, and a board that has not is late for this pass. A late board's read is not
// started again until the previous one has returned, so a slow BMC never has more than one read
// of a worker in flight, and its reader thread is the only thing it holds. What such a read
// brings back after its pass is dropped: the next pass reads afresh.
//
// The boards that answer at once (the simulator's) are read one after the other by one reader,
// which costs less than a hand-over per board; should one of them turn slow in the middle of its
// read, another reader takes the rest of the queue, and the slow one is late like any other. No
// board is read on the worker's own thread, so nothing a board does holds the pass past its
// deadline.
//
// RESULT is what one board's read gives; a read is a function that fills it and owns what it
// needs, since it may outlive its pass; once its pass gave up on it, it is told (ABANDONED) and
// should return at its next step, as what it brings back is dropped. Threads: Run and Get are
// called by the owning worker's thread only; the reads run on the pool's threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/reader_pool.hpp"
#include "platform/bmc/bmc.hpp"

// How a board fared in the read phase of one pass.
enum class ReadState_e
{
    eAnswered, // its read returned in time
    eLate,     // its read had not returned by the deadline, or the previous one was still out
};

// Whether the board at URI answers at once: its read is queued with the other such boards' on
// one reader rather than given a reader of its own. Also true when there is nothing to wait for
// (the pool does not have it, or its look-up throws, which the read reports).
bool AnswersAtOnce(const bmc::BoardPool& pool, const bmc::Uri& uri) noexcept;

template <typename Result> class ReadPhase
{
public:
    using Clock = std::chrono::steady_clock;
    using Read = std::function<void(Result&, const std::atomic<bool>& abandoned)>;

    // How long the quick boards' queue may make no progress before another reader takes the
    // rest of it (at most a quarter of the pass's deadline): a board that turns slow in the
    // middle of its read holds back only itself.
    static constexpr std::chrono::milliseconds c_quickStall{5};

    // THREADPREFIX names the reader threads ("rd-monitor").
    explicit ReadPhase(std::string threadPrefix) : m_pool(std::move(threadPrefix)) {}
    // Tells the reads still out to return; the pool then waits for them.
    ~ReadPhase()
    {
        for (auto& [uri, slot] : m_byUri)
        {
            slot->abandoned.store(true);
        }
    }
    ReadPhase(const ReadPhase&) = delete;
    ReadPhase& operator=(const ReadPhase&) = delete;

    // The read phase over URIS: READOF(i) gives the read of board i. Returns once every board
    // asked has answered, or DEADLINE after the call. No read runs on the calling thread.
    void Run(const std::vector<const bmc::Uri*>& uris,
             const std::function<Read(std::size_t)>& readOf, Clock::duration deadline)
    {
        const Clock::time_point start = Clock::now();
        const Clock::time_point end = start + deadline;
        bmc::BoardPool& pool = bmc::BoardPool::Instance();
        m_states.assign(uris.size(), ReadState_e::eLate);
        m_slots.resize(uris.size());
        auto quick = std::make_shared<QuickReads>();
        std::vector<Task> own; // the boards that may wait, a reader each
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_pass;
            m_answered = 0;
            m_expected = 0;
            for (std::size_t i = 0; i < uris.size(); ++i)
            {
                std::shared_ptr<Slot>& slot = m_byUri[*uris[i]];
                if (!slot)
                {
                    slot = std::make_shared<Slot>();
                }
                m_slots[i] = slot.get();
                if (slot->inFlight)
                {
                    continue; // still out from an earlier pass: late again, not asked again
                }
                slot->inFlight = true;
                slot->abandoned.store(false);
                slot->pass = m_pass;
                ++m_expected;
                (AnswersAtOnce(pool, *uris[i]) ? quick->tasks : own)
                    .push_back(Task{slot, readOf(i)});
            }
            quick->progress = start;
        }
        // Handed over with the lock free, so a reader that starts at once does not wait for it.
        for (Task& task : own)
        {
            m_pool.Submit([this, task = std::move(task)] { RunTask(task); });
        }
        if (!quick->tasks.empty())
        {
            m_pool.Submit([this, quick] { RunQuick(*quick); });
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        const Clock::duration stall = std::min<Clock::duration>(c_quickStall, deadline / 4);
        while (m_answered < m_expected)
        {
            const Clock::time_point now = Clock::now();
            if (now >= end)
            {
                break;
            }
            if (quick->next < quick->tasks.size() && now - quick->progress >= stall)
            {
                quick->progress = now;
                m_pool.Submit([this, quick] { RunQuick(*quick); });
            }
            const Clock::time_point wake =
                quick->next < quick->tasks.size() ? std::min(end, quick->progress + stall) : end;
            m_done.wait_until(lock, wake, [this] { return m_answered == m_expected; });
        }
        for (std::size_t i = 0; i < m_slots.size(); ++i)
        {
            Slot* slot = m_slots[i];
            if (slot->pass != m_pass)
            {
                continue;
            }
            if (slot->answeredPass == m_pass)
            {
                m_states[i] = ReadState_e::eAnswered;
            }
            else
            {
                slot->abandoned.store(true);
            }
        }
        // The quick boards not taken yet are skipped by their readers: late, read afresh next.
        quick->next = quick->tasks.size();
        for (const Task& task : quick->tasks)
        {
            if (!task.started)
            {
                task.slot->inFlight = false;
            }
        }
    }

    std::size_t Size() const { return m_states.size(); }
    ReadState_e State(std::size_t i) const { return m_states[i]; }
    // Board I's result, for a board that answered. Valid until the next Run.
    const Result& Get(std::size_t i) const { return m_slots[i]->result; }

private:
    struct Slot
    {
        Result result;          // written by its read only while in flight
        bool inFlight = false;  // guarded by m_mutex, as the two below
        std::uint64_t pass = 0; // the pass that started the read
        std::uint64_t answeredPass = 0;
        std::atomic<bool> abandoned{false}; // its pass went on without it
    };
    struct Task
    {
        std::shared_ptr<Slot> slot; // kept by the read, which may outlive its pass
        Read read;
        bool started = false; // guarded by m_mutex
    };
    // The reads of the boards that answer at once, taken in order by one reader, or by more
    // once one is held up. Guarded by m_mutex.
    struct QuickReads
    {
        std::vector<Task> tasks;
        std::size_t next = 0;
        Clock::time_point progress; // the last read taken or returned, or another reader added
    };

    void RunTask(const Task& task)
    {
        task.read(task.slot->result, task.slot->abandoned);
        std::lock_guard<std::mutex> lock(m_mutex);
        Done(*task.slot);
    }
    void RunQuick(QuickReads& quick)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (quick.next < quick.tasks.size())
        {
            Task& task = quick.tasks[quick.next++];
            task.started = true;
            quick.progress = Clock::now();
            lock.unlock();
            task.read(task.slot->result, task.slot->abandoned);
            lock.lock();
            quick.progress = Clock::now();
            Done(*task.slot);
        }
    }
    // Under m_mutex: SLOT's read returned.
    void Done(Slot& slot)
    {
        slot.inFlight = false;
        slot.answeredPass = slot.pass;
        if (slot.pass == m_pass && ++m_answered == m_expected)
        {
            m_done.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_done; // every read of the pass returned
    std::uint64_t m_pass = 0;       // guarded by m_mutex, as the two below
    std::size_t m_answered = 0;     // reads of this pass that returned
    std::size_t m_expected = 0;
    // A board's slot lives as long as the phase, or as the read that still fills it.
    std::map<bmc::Uri, std::shared_ptr<Slot>> m_byUri;
    std::vector<ReadState_e> m_states;
    std::vector<Slot*> m_slots; // this pass's, by index
    ReaderPool m_pool;          // last: its threads end before the slots go
};
