// The sensor reads of a worker pass: for each selected board, the look-up and the reads of its
// selected sensors (with their limits when asked), through the read phase and its deadline.
//
// Threads: the owning worker's thread selects and runs the phase; the reads run on its reader
// pool. The board pool and the boards are shared; their safety is the backend's.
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
};

class BoardReader
{
public:
    // THREADPREFIX names the reader threads ("rd-monitor").
    explicit BoardReader(std::string threadPrefix) : m_phase(std::move(threadPrefix)) {}

    // The pass's boards: each entry of SENSORS (a map from bmc::Uri to a list), whose sensors
    // IDOF(element) gives for each element of the list, read with their limits when
    // WITHLIMITS. Then Phase runs Uris with ReadOf, until the next Select.
    template <typename Map, typename IdOf>
    void Select(const Map& sensors, IdOf idOf, bool withLimits)
    {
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
    }
    ReadPhase<BoardRead>& Phase() { return m_phase; }
    const std::vector<const bmc::Uri*>& Uris() const { return m_entries; }
    // Board I's read (ReadBoard), which owns what it needs.
    std::function<ReadPhase<BoardRead>::Read(std::size_t)> ReadOf()
    {
        return [this](std::size_t i) -> ReadPhase<BoardRead>::Read
        {
            return [uri = *m_entries[i], ids = std::move(m_ids[i]),
                    withLimits = m_withLimits](BoardRead& out, const std::atomic<bool>& abandoned)
            {
                ReadBoard(bmc::BoardPool::Instance(), uri, ids, withLimits, out, &abandoned);
            };
        };
    }

    // One board's read into OUT: the look-up, then every sensor of IDS; the time it took goes
    // to the board's request-duration metric. Stops before the next sensor once ABANDONED
    // (when given) is set. Never throws.
    static void ReadBoard(bmc::BoardPool& pool, const bmc::Uri& uri,
                          const std::vector<bmc::SensorId>& ids, bool withLimits, BoardRead& out,
                          const std::atomic<bool>* abandoned = nullptr) noexcept;

private:
    ReadPhase<BoardRead> m_phase;
    // The pass's boards and sensor identifiers, until their reads take them.
    std::vector<const bmc::Uri*> m_entries;
    std::vector<std::vector<bmc::SensorId>> m_ids;
    bool m_withLimits = false;
};
