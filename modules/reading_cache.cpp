// The readings cache: what the passes read, per board and sensor, for readers that never touch
// a board.
#include "modules/reading_cache.hpp"

#include <algorithm>
#include <utility>

namespace
{

using CachedSensor = ReadingCache::CachedSensor;

// The entry of ID in SENSORS (ordered by identifier), inserted when missing; INSERTED tells
// which. NEXT is where the previous entry of the same store ended: passes store in ascending
// order, so the entry is usually right there.
CachedSensor& SensorEntry(std::vector<CachedSensor>& sensors, bmc::SensorId id, std::size_t& next,
                          bool& inserted)
{
    // NEXT is only a shortcut: when the entry there is another sensor's, or the list has ended,
    // the binary search finds the place, so entries out of order still land correctly. With ids 3,
    // 5, 9 held and 3, 5, 7 stored, 3 and 5 hit at positions 0 and 1; 7 finds 9 at position 2, is
    // inserted before it, and NEXT becomes 3.
    auto at =
        next < sensors.size() && sensors[next].id == id
            ? sensors.begin() + static_cast<std::ptrdiff_t>(next)
            : std::lower_bound(sensors.begin(), sensors.end(), id,
                               [](const CachedSensor& s, bmc::SensorId i) { return s.id < i; });
    inserted = at == sensors.end() || at->id != id;
    if (inserted)
    {
        // The insert may move the whole list, so AT is taken anew from it, and a reference
        // returned for an earlier sensor must not be used after this call.
        at = sensors.insert(at, CachedSensor{});
        at->id = id;
    }
    next = static_cast<std::size_t>(at - sensors.begin()) + 1;
    return *at;
}

// Makes room at once for the sensors of ENTRIES that SENSORS lacks, so a board's first stores
// grow its list once to its size instead of step by step (each step leaving the list before
// it behind in the heap). A store of no more sensors than the board has is taken to bring none.
template <typename Entries>
void ReserveNewSensors(std::vector<CachedSensor>& sensors, const Entries& entries)
{
    // This spares a search per entry in the usual pass, where the board's sensors are already
    // known. If such a store does bring a new sensor, the insert in SensorEntry still grows the
    // list by itself.
    if (entries.size() <= sensors.size())
    {
        return;
    }
    std::size_t missing = 0;
    for (const auto& entry : entries)
    {
        const auto at =
            std::lower_bound(sensors.begin(), sensors.end(), entry.id,
                             [](const CachedSensor& s, bmc::SensorId i) { return s.id < i; });
        // Nothing is inserted while counting, so an identifier that comes twice in ENTRIES counts
        // twice; that only reserves a little more than needed.
        missing += at == sensors.end() || at->id != entry.id ? 1 : 0;
    }
    sensors.reserve(sensors.size() + missing);
}

} // namespace

// The time is taken once, when the update is made, and Store stamps the board and its sensors with
// it. The readings therefore carry the start of the gathering, however late they are handed over.
ReadingCache::BoardUpdate::BoardUpdate(bmc::Uri uri, std::string shortName, std::size_t expected)
    : m_uri(std::move(uri)), m_shortName(std::move(shortName)), m_time(Clock::now())
{
    m_entries.reserve(expected);
}

void ReadingCache::BoardUpdate::Reading(const bmc::Sensor& sensor,
                                        const bmc::SensorReading& reading,
                                        const bmc::SensorLimits& limits, int band)
{
    m_entries.push_back(Entry{sensor.GetSensorId(), &sensor, reading, limits, band, {}});
}

void ReadingCache::BoardUpdate::ReadError(bmc::SensorId id, std::string what)
{
    // The null sensor pointer marks the entry as a failure for Store, which then uses just the
    // identifier and the text; the empty reading and limits here never reach the cache.
    m_entries.push_back(Entry{id, nullptr, {}, {}, bmc::c_bandNoReading, std::move(what)});
}

ReadingCache& ReadingCache::Instance()
{
    static ReadingCache cache;
    return cache;
}

// The caller must hold m_mutex and use the pointer only while holding it, since Forget and Clear
// erase boards. A board seen for the first time is created here, so every writer goes through this
// lookup and none can bring back a board that left.
ReadingCache::CachedBoard* ReadingCache::BoardLocked(const bmc::Uri& uri)
{
    auto found = m_boards.find(uri);
    if (found == m_boards.end())
    {
        // Asking on a miss is enough: Forget erases the board as it adds the address to m_gone,
        // and no board is created while its address is there, so an address is never in both.
        if (m_gone.count(uri) != 0)
        {
            return nullptr;
        }
        found = m_boards.emplace(uri, CachedBoard(uri)).first;
    }
    return &found->second;
}

void ReadingCache::Store(BoardUpdate&& update)
{
    // Sensors seen for the first time: described outside the lock, since that asks the sensor.
    std::vector<std::pair<bmc::SensorId, const bmc::Sensor*>> undescribed;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        CachedBoard* found = BoardLocked(update.m_uri);
        if (found == nullptr)
        {
            return;
        }
        CachedBoard& board = *found;
        board.up = true;
        board.errorKind = BoardError_e::eNone;
        // The short name can be moved out, but m_uri must stay intact, as the second lookup below
        // needs it.
        board.shortName = std::move(update.m_shortName);
        board.lastUpdate = update.m_time;
        ReserveNewSensors(board.sensors, update.m_entries);
        std::size_t next = 0;
        for (BoardUpdate::Entry& entry : update.m_entries)
        {
            bool inserted = false;
            CachedSensor& sensor = SensorEntry(board.sensors, entry.id, next, inserted);
            if (entry.sensor == nullptr)
            {
                // A failed read touches only the error fields. The last reading, its limits, band
                // and times stay, so a reader can tell the reading's age from lastRead.
                ++sensor.readErrors;
                sensor.lastReadError = std::move(entry.error);
                continue;
            }
            if (inserted)
            {
                undescribed.emplace_back(entry.id, entry.sensor);
            }
            sensor.reading = entry.reading;
            sensor.limits = entry.limits;
            sensor.band = entry.band;
            sensor.lastRead = update.m_time;
            // lastRead moves with each read that came back, lastValid only with a valid one; the
            // gap between them shows how long a sensor has answered without a usable value.
            if (entry.reading.IsValid())
            {
                sensor.lastValid = update.m_time;
            }
        }
    }
    // Once a board's sensors are known, a store normally ends here, having taken the lock once.
    if (undescribed.empty())
    {
        return;
    }
    // The answers are collected here first, so the second lock covers only moves of finished
    // strings. Until then a reader may see a new sensor with its reading but no name.
    struct Description
    {
        bmc::SensorId id;
        std::string name;
        bmc::SensorType_e type;
        std::string units;
    };
    std::vector<Description> descriptions;
    for (const auto& [id, sensor] : undescribed)
    {
        // The try stands inside the loop so that a sensor that throws does not cost the others
        // their descriptions.
        try
        {
            descriptions.push_back(
                {id, sensor->GetSensorName(), sensor->GetSensorType(), sensor->GetSensorUnits()});
        }
        catch (...)
        {
            // Left without a name; the reading itself is cached.
        }
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The board is looked up again because the lock was released in between: Forget may have
    // erased it, which would leave the earlier pointer dangling.
    CachedBoard* board = BoardLocked(update.m_uri);
    if (board == nullptr)
    {
        return;
    }
    std::size_t next = 0;
    for (Description& description : descriptions)
    {
        bool inserted = false;
        CachedSensor& sensor = SensorEntry(board->sensors, description.id, next, inserted);
        sensor.name = std::move(description.name);
        sensor.type = description.type;
        sensor.units = std::move(description.units);
    }
}

bool ReadingCache::MarkUp(const bmc::Uri& uri, const std::string& shortName)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    CachedBoard* found = BoardLocked(uri);
    if (found == nullptr)
    {
        return false;
    }
    CachedBoard& board = *found;
    // A board just created here is also not up, but has no lastUpdate; testing both keeps a first
    // contact from being reported as a recovery.
    const bool wasDown = !board.up && board.lastUpdate.has_value();
    board.up = true;
    board.errorKind = BoardError_e::eNone;
    board.shortName = shortName;
    board.lastUpdate = Clock::now();
    return wasDown;
}

std::string ReadingCache::MarkDown(const bmc::Uri& uri, BoardError_e kind, const std::string& what)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    CachedBoard* found = BoardLocked(uri);
    if (found == nullptr)
    {
        return {};
    }
    CachedBoard& board = *found;
    // The name must be taken before up is cleared. Repeated calls for a board that stays down
    // return an empty string, so a caller can report the change once, while the kind, text and
    // time are still refreshed.
    std::string wasUp = board.up ? board.shortName : std::string();
    board.up = false;
    board.errorKind = kind;
    board.lastError = what;
    board.lastUpdate = Clock::now();
    return wasUp;
}

std::vector<ReadingCache::CachedBoard> ReadingCache::Boards(Copy_e copy) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<CachedBoard> boards;
    boards.reserve(m_boards.size());
    for (const auto& [uri, board] : m_boards)
    {
        if (copy == Copy_e::eWithSensors)
        {
            boards.push_back(board);
            continue;
        }
        // The constructor sets the address and label again, and the sensors stay empty. The other
        // fields are copied one by one, so a field added to CachedBoard has to be added here too.
        CachedBoard& state = boards.emplace_back(board.uri);
        state.shortName = board.shortName;
        state.up = board.up;
        state.errorKind = board.errorKind;
        state.lastError = board.lastError;
        state.lastUpdate = board.lastUpdate;
    }
    return boards;
}

std::optional<ReadingCache::CachedBoard> ReadingCache::Board(const bmc::Uri& uri) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto found = m_boards.find(uri);
    if (found == m_boards.end())
    {
        return std::nullopt;
    }
    return found->second;
}

std::optional<ReadingCache::CachedBoard> ReadingCache::BoardNamed(std::string_view name) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The map is ordered by address, not name, so this is a linear search; if two boards share a
    // short name, the one with the lower address is returned.
    for (const auto& [uri, board] : m_boards)
    {
        if (board.shortName == name)
        {
            return board;
        }
    }
    return std::nullopt;
}

// Only the one sensor is copied, which spares a caller the copy of the whole board that BoardNamed
// makes.
std::optional<ReadingCache::CachedSensor> ReadingCache::SensorOf(std::string_view boardName,
                                                                 bmc::SensorId id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& [uri, board] : m_boards)
    {
        if (board.shortName != boardName)
        {
            continue;
        }
        const auto found = std::lower_bound(board.sensors.begin(), board.sensors.end(), id,
                                            [](const CachedSensor& sensor, bmc::SensorId wanted)
                                            { return sensor.id < wanted; });
        if (found != board.sensors.end() && found->id == id)
        {
            return *found;
        }
        // The first board with the name settles the answer; a sensor it lacks is not looked for on
        // further boards.
        return std::nullopt;
    }
    return std::nullopt;
}

void ReadingCache::Clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_boards.clear();
    // The departed addresses are dropped as well, so a board once forgotten is accepted again
    // without Admit.
    m_gone.clear();
}

void ReadingCache::Forget(const bmc::Uri& uri)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_boards.erase(uri);
    // Both steps happen under one lock, so no Store can slip in between and create the board
    // again. The address is noted even if the board was never seen.
    m_gone.insert(uri);
}

void ReadingCache::Admit(const bmc::Uri& uri)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // No entry is made here; the board appears with its next Store, MarkUp or MarkDown.
    m_gone.erase(uri);
}
