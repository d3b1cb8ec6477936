// The read phase of a worker pass with its deadline: every board that waits on a device (a BMC)
// is read at once on the worker's reader pool, one read per board; the pass takes what answered
// by the deadline, and a board that has not is late for this pass. A late board's read is not
// started again until the previous one has returned, so a slow BMC never has more than one read
// of a worker in flight, and its reader thread is the only thing it holds. What such a read
// brings back after its pass is dropped: the next pass reads afresh.
//
// A board that answers at once is read when the pass asks for it, on the worker's thread: that
// costs less than handing it over, and its read is fresh when the work on it follows.
//
// RESULT is what one board's read gives; a read is a function that fills it and owns what it
// needs, since it may outlive its pass; once its pass gave up on it, it is told (ABANDONED) and
// should return at its next step, as what it brings back is dropped. Threads: Run and Get are
// called by the owning worker's thread only; the reads run on the pool's threads and, for boards
// that answer at once, on it.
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
    eAtOnce,   // it answers at once: read when the pass asks for it
};

// Whether the board at URI is read in place: it answers at once, or there is nothing to wait
// for (the pool does not have it, or its look-up throws, which the read reports).
bool AnswersAtOnce(const bmc::BoardPool& pool, const bmc::Uri& uri) noexcept;

template <typename Result> class ReadPhase
{
public:
    using Clock = std::chrono::steady_clock;
    using Read = std::function<void(Result&, const std::atomic<bool>& abandoned)>;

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
    // handed over has answered, or at DEADLINE. What READOF captures by reference must stay
    // valid until the next Run: Get reads the boards that answer at once through it.
    void Run(const std::vector<const bmc::Uri*>& uris, std::function<Read(std::size_t)> readOf,
             Clock::time_point deadline)
    {
        bmc::BoardPool& pool = bmc::BoardPool::Instance();
        m_readOf = std::move(readOf);
        m_states.assign(uris.size(), ReadState_e::eAtOnce);
        m_slots.resize(uris.size());
        std::size_t waiting = 0;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            ++m_pass;
        }
        for (std::size_t i = 0; i < uris.size(); ++i)
        {
            if (AnswersAtOnce(pool, *uris[i]))
            {
                m_slots[i] = nullptr;
                continue;
            }
            m_states[i] = ReadState_e::eLate;
            std::shared_ptr<Slot>& slot = m_byUri[*uris[i]];
            if (!slot)
            {
                slot = std::make_shared<Slot>();
            }
            m_slots[i] = slot.get();
            std::lock_guard<std::mutex> lock(m_mutex);
            if (slot->inFlight)
            {
                continue; // still out from an earlier pass: late again, not asked again
            }
            slot->inFlight = true;
            slot->abandoned.store(false);
            slot->pass = m_pass;
            ++waiting;
            m_pool.Submit(
                [this, slot, read = m_readOf(i)]
                {
                    read(slot->result, slot->abandoned);
                    std::lock_guard<std::mutex> done(m_mutex);
                    slot->inFlight = false;
                    slot->answeredPass = slot->pass;
                    m_answered.notify_all();
                });
        }
        if (waiting == 0)
        {
            return;
        }
        std::unique_lock<std::mutex> lock(m_mutex);
        m_answered.wait_until(lock, deadline, [&] { return CountAnswered() == waiting; });
        for (std::size_t i = 0; i < m_slots.size(); ++i)
        {
            Slot* slot = m_slots[i];
            if (slot == nullptr)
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
    }

    std::size_t Size() const { return m_states.size(); }
    ReadState_e State(std::size_t i) const { return m_states[i]; }
    // Board I's result: what its read gave when it answered, read now when it answers at once
    // (into storage the next such board reuses). Not for a late board. Valid until the next Get
    // or Run.
    const Result& Get(std::size_t i)
    {
        if (m_states[i] == ReadState_e::eAnswered)
        {
            return m_slots[i]->result;
        }
        static const std::atomic<bool> c_notAbandoned{false};
        m_readOf(i)(m_inPlace, c_notAbandoned);
        return m_inPlace;
    }

private:
    struct Slot
    {
        Result result;          // written by its read only while in flight
        bool inFlight = false;  // guarded by m_mutex, as the two below
        std::uint64_t pass = 0; // the pass that started the read
        std::uint64_t answeredPass = 0;
        std::atomic<bool> abandoned{false}; // its pass went on without it
    };

    // Under m_mutex: the reads of this pass that have returned.
    std::size_t CountAnswered() const
    {
        std::size_t answered = 0;
        for (const Slot* slot : m_slots)
        {
            if (slot != nullptr && slot->pass == m_pass && slot->answeredPass == m_pass)
            {
                ++answered;
            }
        }
        return answered;
    }

    std::mutex m_mutex;
    std::condition_variable m_answered;
    std::uint64_t m_pass = 0;
    // A board's slot lives as long as the phase, or as the read that still fills it.
    std::map<bmc::Uri, std::shared_ptr<Slot>> m_byUri;
    std::function<Read(std::size_t)> m_readOf;
    std::vector<ReadState_e> m_states;
    std::vector<Slot*> m_slots; // this pass's, by index; null for a board that answers at once
    Result m_inPlace;
    ReaderPool m_pool; // last: its threads end before the slots go
};
