// The workers' walk over boards and sensors: the pool look-up, the messages for a missing board
// or sensor, and the handlers that keep one failing board or sensor from ending the walk.
//
// Every message is at error level. Nothing is passed on to the caller except what the logging
// itself throws. The walks run on the calling worker's thread and take no lock (the pool is
// shared, its safety is the board library's).
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "modules/sensor_selection.hpp"
#include "platform/bmc/bmc.hpp"
#include "platform/istd/log.hpp"

// The tail of a failure message: ". Exception: " + what() for a std::exception, else
// ". Unknown exception.". ERROR must hold an exception.
std::string DescribeException(const std::exception_ptr& error);

// "Problem accessing sensor id: " + ID (signed decimal) + " on board " + LABEL.
std::string SensorProblemText(bmc::SensorId id, const std::string& label);

// Looks the board at URI up in the pool and runs VISIT(board, label), LABEL being its
// BoardLabel. A board the pool does not have is logged as "Problem accessing board: " + label
// and not visited. An exception from the look-up or from VISIT is logged as
// "Problem accessing board " + label + DescribeException, and swallowed.
template <typename Visit> void VisitBoard(const bmc::Uri& uri, Visit&& visit)
{
    const std::string label = BoardLabel(uri);
    try
    {
        bmc::Board* board = bmc::BoardPool::Instance().GetBoard(uri);
        if (board == nullptr)
        {
            istd::LogError("Problem accessing board: " + label);
            return;
        }
        visit(*board, label);
    }
    catch (...)
    {
        istd::LogError("Problem accessing board " + label +
                       DescribeException(std::current_exception()));
    }
}

// VisitBoard for each of URIS, in order.
template <typename Visit> void ForEachBoard(const std::vector<bmc::Uri>& uris, Visit&& visit)
{
    for (const bmc::Uri& uri : uris)
    {
        VisitBoard(uri, visit);
    }
}

// One sensor of a walk, as its visitor sees it; valid for the visit only.
struct SensorAt
{
    bmc::Board& board;
    bmc::Sensor& sensor;
    bmc::SensorId id;
    const std::string& label;
};

// For each of IDS, in order: resolves the sensor on BOARD (labelled LABEL) and runs
// VISIT(const SensorAt&). A sensor the board does not have is logged as SensorProblemText and
// not visited; an exception from the look-up or from VISIT is logged as that text +
// DescribeException, and the walk goes on with the next identifier.
template <typename Visit>
void ForEachSensor(bmc::Board& board, const std::string& label,
                   const std::vector<bmc::SensorId>& ids, Visit&& visit)
{
    for (const bmc::SensorId id : ids)
    {
        try
        {
            bmc::Sensor* sensor = board.GetSensor(id);
            if (sensor == nullptr)
            {
                istd::LogError(SensorProblemText(id, label));
                continue;
            }
            visit(SensorAt{board, *sensor, id, label});
        }
        catch (...)
        {
            istd::LogError(SensorProblemText(id, label) +
                           DescribeException(std::current_exception()));
        }
    }
}

// Every sensor of SENSORS, by address text and then in list order: VisitBoard on each address,
// ForEachSensor on its identifiers, with their messages and handlers.
template <typename Visit> void ForEachSelectedSensor(const UriSensorList& sensors, Visit&& visit)
{
    for (const auto& [uri, ids] : sensors)
    {
        VisitBoard(uri, [&ids = ids, &visit](bmc::Board& board, const std::string& label)
                   { ForEachSensor(board, label, ids, visit); });
    }
}
