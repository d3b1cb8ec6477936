// What the worker passes last read from the boards, kept for readers that must never touch a
// board themselves (the metrics and health routes, the rack page).
//
// Writers are the passes that read (monitor, damage protection, temperature control, time
// sync): a pass gathers one board's readings in a BoardUpdate on its own thread and hands it
// over with Store, one lock per board. Readers take a copy with Boards or Board. Every member
// is thread-safe. A sensor's name, type and units are asked of the sensor once, the first time
// the cache sees it, outside the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bmc/bmc.hpp"

class ReadingCache
{
public:
    using Clock = std::chrono::system_clock;

    // Why a board is down.
    enum class BoardError_e
    {
        eNone,   // the board is up
        eAbsent, // the pool does not have it (unreachable, never joined)
        eFailed, // a call to it failed; the text says why
        eLate,   // it did not answer by a pass's deadline
    };

    struct CachedSensor
    {
        bmc::SensorId id = 0;
        std::string name;
        bmc::SensorType_e type = bmc::eUnknownSensor;
        std::string units;
        bmc::SensorReading reading; // the last one taken; not valid before the first
        bmc::SensorLimits limits;   // as read with it
        int band = bmc::c_bandNoReading;
        std::optional<Clock::time_point> lastRead;
        std::optional<Clock::time_point> lastValid; // the last valid reading
        std::uint64_t readErrors = 0;               // failed reads since start
        std::string lastReadError;
    };

    struct CachedBoard
    {
        explicit CachedBoard(const bmc::Uri& address)
            : uri(address), label(bmc::BoardLabel(address))
        {
        }

        bmc::Uri uri;
        std::string label;     // bmc::BoardLabel
        std::string shortName; // empty until the board was once reached
        bool up = false;
        BoardError_e errorKind = BoardError_e::eNone;
        std::string lastError; // the last failure's text; kept after the board is back
        std::optional<Clock::time_point> lastUpdate;
        std::vector<CachedSensor> sensors; // by identifier
    };

    // One board's readings of one pass, gathered by the pass's thread and stored at once. Holds
    // plain pointers to the pool's sensors until it is stored, so store it within the pass.
    class BoardUpdate
    {
    public:
        // EXPECTED: how many sensors the pass will add, so the update allocates once.
        BoardUpdate(bmc::Uri uri, std::string shortName, std::size_t expected = 0);

        void Reading(const bmc::Sensor& sensor, const bmc::SensorReading& reading,
                     const bmc::SensorLimits& limits, int band);
        // A sensor whose read failed (WHAT is the failure text); its last reading stays.
        void ReadError(bmc::SensorId id, std::string what);

    private:
        friend class ReadingCache;
        struct Entry
        {
            bmc::SensorId id;
            const bmc::Sensor* sensor; // null for a read error
            bmc::SensorReading reading;
            bmc::SensorLimits limits;
            int band;
            std::string error;
        };
        bmc::Uri m_uri;
        std::string m_shortName;
        Clock::time_point m_time;
        std::vector<Entry> m_entries;
    };

    static ReadingCache& Instance();

    // The board is up and UPDATE holds what was read from it.
    void Store(BoardUpdate&& update);
    // The board is up; true when it was known down before.
    bool MarkUp(const bmc::Uri& uri, const std::string& shortName);
    // The board is down for KIND, WHAT saying why; its sensors keep their last readings. Its
    // short name when it was known up before, else "".
    std::string MarkDown(const bmc::Uri& uri, BoardError_e kind, const std::string& what);

    // Copies of every board seen so far, by address; or of one board. Without their sensors
    // for a reader of the boards' states alone: a copy of a large rack's sensors is megabytes,
    // left behind in the heap of the thread that made it.
    enum class Copy_e
    {
        eWithSensors,
        eBoardsOnly,
    };
    std::vector<CachedBoard> Boards(Copy_e copy = Copy_e::eWithSensors) const;
    std::optional<CachedBoard> Board(const bmc::Uri& uri) const;
    // The board whose short name is NAME (once reached), with its sensors; or one of its sensors.
    std::optional<CachedBoard> BoardNamed(std::string_view name) const;
    std::optional<CachedSensor> SensorOf(std::string_view boardName, bmc::SensorId id) const;

    // Forgets everything (tests, a new pool).
    void Clear();
    // The board at URI left the pool (a reload removed it): forgotten, and what a pass that began
    // before still hands over is dropped, until Admit.
    void Forget(const bmc::Uri& uri);
    // The board at URI is in the pool again: kept from now on.
    void Admit(const bmc::Uri& uri);

private:
    ReadingCache() = default;
    // Null for a board that left.
    CachedBoard* BoardLocked(const bmc::Uri& uri);

    mutable std::mutex m_mutex;
    std::map<bmc::Uri, CachedBoard> m_boards;
    std::set<bmc::Uri> m_gone;
};
