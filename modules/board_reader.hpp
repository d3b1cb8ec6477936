// The sensor reads of a worker pass: for each selected board, the look-up and the reads of its
// selected sensors (with their limits when asked), through the read phase and its deadline.
//
// Threads: ReadSelected and Reads are used by the owning worker's thread only; the reads run
// on its reader pool. The board pool and the boards are shared; their safety is the backend's.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <string>
#include <vector>

#include "modules/read_phase.hpp"
#include "platform/bmc/bmc.hpp"

// What the read phase got from one sensor.
struct SensorRead
{
    bmc::SensorId id = 0;
    bmc::Sensor* sensor = nullptr; // null: the board has no such sensor (error empty), or failed
    bmc::SensorReading reading;
    bmc::SensorLimits limits; // read only when asked for
    std::exception_ptr error; // the look-up or the read threw
};

// What the read phase got from one board.
struct BoardRead
{
    bmc::Board* board = nullptr;     // null: the pool does not have it (error empty), or it failed
    std::exception_ptr error;        // the look-up threw
    std::vector<SensorRead> sensors; // in the order asked for
    bool late = false;               // it did not answer by the pass's deadline: nothing else set
    double lateAfterSeconds = 0;     // the deadline it missed, from the pass's start
};

class BoardReader
{
public:
    // THREADPREFIX names the reader threads ("rd-monitor").
    explicit BoardReader(std::string threadPrefix) : m_phase(std::move(threadPrefix))
    {
        m_late.late = true;
    }

    // What ReadSelected read, board by board in the map's order. A board that answers at once
    // is read only when asked for, into storage the next such board reuses; a late board gives
    // a read with only `late` set. A read stays valid until the next operator[] or
    // ReadSelected.
    class Reads
    {
    public:
        std::size_t Size() const { return m_reader->m_phase.Size(); }
        const BoardRead& operator[](std::size_t i) const { return m_reader->ReadAt(i); }

    private:
        friend class BoardReader;
        explicit Reads(BoardReader& reader) : m_reader(&reader) {}
        BoardReader* m_reader;
    };

    // For each entry of SENSORS (a map from bmc::Uri to a list): looks the board up and reads
    // the sensors IDOF(element) gives for each element of the list, with their limits when
    // WITHLIMITS. The boards that wait on a device are read now, in parallel, until DEADLINE
    // after the call; the others when the result asks for them. Valid until the next call.
    template <typename Map, typename IdOf>
    Reads ReadSelected(const Map& sensors, IdOf idOf, bool withLimits,
                       std::chrono::steady_clock::duration deadline)
    {
        const auto start = std::chrono::steady_clock::now();
        m_entries.clear();
        m_ids.resize(sensors.size());
        std::size_t i = 0;
        for (const auto& [uri, list] : sensors)
        {
            m_entries.push_back(&uri);
            m_ids[i].clear();
            for (const auto& element : list)
            {
                m_ids[i].push_back(idOf(element));
            }
            ++i;
        }
        m_withLimits = withLimits;
        m_late.lateAfterSeconds = std::chrono::duration<double>(deadline).count();
        m_phase.Run(
            m_entries,
            [this, withLimits](std::size_t n)
            {
                return [uri = *m_entries[n], ids = m_ids[n],
                        withLimits](BoardRead& out, const std::atomic<bool>& abandoned)
                {
                    ReadBoard(bmc::BoardPool::Instance(), uri, ids, withLimits, out, &abandoned);
                };
            },
            start + deadline);
        return Reads(*this);
    }

    // One board's read into OUT: the look-up, then every sensor of IDS; the time it took goes
    // to the board's request-duration metric. Stops before the next sensor once ABANDONED
    // (when given) is set. Never throws.
    static void ReadBoard(bmc::BoardPool& pool, const bmc::Uri& uri,
                          const std::vector<bmc::SensorId>& ids, bool withLimits, BoardRead& out,
                          const std::atomic<bool>* abandoned = nullptr) noexcept;

private:
    const BoardRead& ReadAt(std::size_t i);

    ReadPhase<BoardRead> m_phase;
    // This pass's boards and sensor identifiers, kept so a pass allocates little for them.
    std::vector<const bmc::Uri*> m_entries;
    std::vector<std::vector<bmc::SensorId>> m_ids;
    bool m_withLimits = false;
    BoardRead m_inPlace; // the last board read when asked for
    BoardRead m_late;    // what a late board gives
};
