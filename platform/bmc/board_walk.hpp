// The walk over boards and sensors that every user of the pool shares (the workers' passes, the
// registry tree): the pool look-up, the messages for a missing board or sensor, and the handlers
// that keep one failing board or sensor from ending the walk.
//
// Every message is at error level. Nothing is passed on to the caller except what the logging
// itself throws. The walks run on the caller's thread and take no lock (the pool is shared; its
// safety is the backend's).
#pragma once

#include <chrono>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "platform/bmc/bmc.hpp"
#include "platform/istd/log.hpp"

namespace bmc
{

// The tail of a failure message: ". Exception: " + what() for a std::exception, else
// ". Unknown exception.". ERROR must hold an exception.
std::string DescribeException(const std::exception_ptr& error);

// "Problem accessing board: " + LABEL, for a board the pool does not have.
std::string MissingBoardText(const std::string& label);
// "Problem accessing board " + LABEL + DescribeException(ERROR).
std::string BoardProblemText(const std::string& label, const std::exception_ptr& error);
// "Problem accessing sensor id: " + ID (signed decimal) + " on board " + LABEL.
std::string SensorProblemText(SensorId id, const std::string& label);

// For /metrics: the time one visit spent on the board NAME (its short name, or its label when
// the pool does not have it), and a failure of KIND ("absent", "board", "sensor", "late"). Never
// throw.
void RecordBoardVisit(const std::string& name, double seconds) noexcept;
void CountBoardError(const std::string& name, const char* kind) noexcept;
// The failure counters of each board of NAMES at 0, so that a first failure shows as an increase.
void DeclareBoardErrors(const std::vector<std::string>& names) noexcept;
// BOARD's short name, LABEL when asking for it fails.
std::string NameOf(const Board& board, const std::string& label) noexcept;

// Looks the board at URI up in the pool and runs VISIT(board, label), LABEL being its
// BoardLabel. A board the pool does not have is logged as MissingBoardText and not visited. An
// exception from the look-up or from VISIT is logged as BoardProblemText, and swallowed.
template <typename Visit> void VisitBoard(const Uri& uri, Visit&& visit)
{
    const std::string label = BoardLabel(uri);
    std::string name = label;
    const auto start = std::chrono::steady_clock::now();
    try
    {
        name = BoardPool::Instance().GetBoardName(uri);
        Board* board = BoardPool::Instance().GetBoard(uri);
        if (board == nullptr)
        {
            CountBoardError(name, "absent");
            istd::LogError(MissingBoardText(label));
            return;
        }
        name = board->GetShortName();
        visit(*board, label);
        RecordBoardVisit(
            name, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    catch (...)
    {
        CountBoardError(name, "board");
        istd::LogError(BoardProblemText(label, std::current_exception()));
    }
}

// VisitBoard for each of URIS, in order.
template <typename Visit> void ForEachBoard(const std::vector<Uri>& uris, Visit&& visit)
{
    for (const Uri& uri : uris)
    {
        VisitBoard(uri, visit);
    }
}

// One sensor of a walk, as its visitor sees it; valid for the visit only.
struct SensorAt
{
    Board& board;
    Sensor& sensor;
    SensorId id;
    const std::string& label;
};

// For each of IDS, in order: resolves the sensor on BOARD (labelled LABEL) and runs
// VISIT(const SensorAt&). A sensor the board does not have is logged as SensorProblemText and
// not visited; an exception from the look-up or from VISIT is logged as that text +
// DescribeException, and the walk goes on with the next identifier.
template <typename Visit>
void ForEachSensor(Board& board, const std::string& label, const std::vector<SensorId>& ids,
                   Visit&& visit)
{
    for (const SensorId id : ids)
    {
        try
        {
            Sensor* sensor = board.GetSensor(id);
            if (sensor == nullptr)
            {
                istd::LogError(SensorProblemText(id, label));
                continue;
            }
            visit(SensorAt{board, *sensor, id, label});
        }
        catch (...)
        {
            CountBoardError(NameOf(board, label), "sensor");
            istd::LogError(SensorProblemText(id, label) +
                           DescribeException(std::current_exception()));
        }
    }
}

// Every sensor of SENSORS, by address and then in list order: VisitBoard on each address,
// ForEachSensor on its identifiers, with their messages and handlers.
template <typename Visit>
void ForEachSelectedSensor(const std::map<Uri, std::vector<SensorId>>& sensors, Visit&& visit)
{
    for (const auto& [uri, ids] : sensors)
    {
        VisitBoard(uri, [&ids = ids, &visit](Board& board, const std::string& label)
                   { ForEachSensor(board, label, ids, visit); });
    }
}

} // namespace bmc
