// The include and exclude lists of a module's sensor selection.
#include "modules/sensor_list_helper.hpp"

#include <boost/lexical_cast.hpp>

#include "platform/istd/exception.hpp"
#include "platform/istd/log.hpp"
#include "platform/istd/util.hpp"

// Turns the text of "sensors" items into edits of a per-board set of sensor identifiers.
// AddToSensorList finds the boards through FindUris, converts each token with ToSensorId and
// inserts or erases it in the working selection; GetSensors drops emptied boards and returns the
// result. Items take effect in call order, so a later one overrides an earlier one for the same
// sensor.
bmc::SensorId ToSensorId(const std::string& token)
{
    // A bare "0x" fails the length test and is refused by the decimal branch. "0xFFFFFFFF" takes
    // this branch and becomes -1.
    if (token.size() > 2 && token.compare(0, 2, "0x") == 0)
    {
        // The 32-bit pattern of the hexadecimal text, as the identifier's signed integer.
        return static_cast<bmc::SensorId>(istd::HexTo<unsigned int>(token));
    }
    try
    {
        return boost::lexical_cast<bmc::SensorId>(token);
    }
    catch (const boost::bad_lexical_cast&)
    {
        throw istd::Exception("Bad cast from " + token + " to " + istd::CppName<bmc::SensorId>(),
                              true);
    }
}

bmc::BoardType_e ParseBoardType(const std::string& text)
{
    const auto& table = istd::EnumMap<bmc::BoardType_e>::items;
    if (auto byName = table.FromName(text))
    {
        return *byName;
    }
    long long number = 0;
    try
    {
        number = boost::lexical_cast<long long>(text);
    }
    catch (const boost::bad_lexical_cast&)
    {
        // Also reached when the digits overflow long long; a number that fits but is not in the
        // table ends at the last throw instead.
        throw istd::Exception("Invalid integer value", true);
    }
    // Checked as a wide integer first: a value outside the table never becomes an enumerator.
    if (auto byNumber = table.FromInteger(number))
    {
        return *byNumber;
    }
    throw istd::Exception("Invalid enum value", true);
}

// The defaults are taken without a check against the available set. The board list holds exactly
// the keys of m_available, so indexing that map with a found board never adds an entry.
SensorListHelper::SensorListHelper(const SensorSelection& available,
                                   const SensorSelection& defaults)
    : m_sensors(defaults), m_available(available)
{
    m_availableBoards.reserve(m_available.size());
    for (const auto& [board, ids] : m_available)
    {
        m_availableBoards.push_back(board);
    }
}

std::vector<bmc::Board*> SensorListHelper::FindUris(const std::string& board,
                                                    const bmc::BoardType_e& type) const
{
    std::vector<bmc::Board*> found;
    for (bmc::Board* candidate : m_availableBoards)
    {
        // The || belongs to the last branch only: once a type is given, even "all" as the board
        // has no effect.
        const bool match = type != c_noBoardType
                               ? candidate->GetType() == type
                               : board == "all" || candidate->GetUri().ToString() == board;
        if (match)
        {
            found.push_back(candidate);
        }
    }
    return found;
}

void SensorListHelper::AddToSensorList(const std::string& board, const bmc::BoardType_e& type,
                                       const std::string& list, bool include)
{
    const std::vector<bmc::Board*> boards = FindUris(board, type);
    if (list == "all")
    {
        for (bmc::Board* found : boards)
        {
            if (include)
            {
                // Replaces the board's set, so a default that is not available is dropped here.
                m_sensors[found] = m_available[found];
            }
            else
            {
                // The board keeps an empty entry, which a later include can fill again.
                m_sensors[found].clear();
            }
        }
        return;
    }
    for (const std::string& token : istd::TokenizeString(list, ","))
    {
        bmc::SensorId id = 0;
        try
        {
            id = ToSensorId(token);
        }
        catch (const std::exception& e)
        {
            istd::TraceWrite(1, istd::ThisFncName(), "sensor_list_helper", __LINE__, e.what());
            // Only this token is lost: "0x10,abc,17" still applies 16 and 17.
            continue;
        }
        for (bmc::Board* found : boards)
        {
            if (include)
            {
                // An identifier the board lacks is passed over silently, so one list can serve
                // boards with different sensors.
                if (m_available[found].count(id) != 0)
                {
                    m_sensors[found].insert(id);
                }
            }
            else
            {
                m_sensors[found].erase(id);
            }
        }
    }
}

SensorSelection SensorListHelper::GetSensors()
{
    // Prunes the member itself, not just the returned copy; a later AddToSensorList call creates
    // the entry again through operator[].
    std::erase_if(m_sensors, [](const auto& entry) { return entry.second.empty(); });
    return m_sensors;
}
