// Applies the "include" and "exclude" items of a module's "sensors" element to a working
// selection, within a set of available sensors.
//
// Runs on the calling worker's thread on data of its own; only the board pool is shared.
#pragma once

#include <string>
#include <vector>

#include "modules/sensor_selection.hpp"

// The board type of an item that names none.
inline constexpr bmc::BoardType_e c_noBoardType = static_cast<bmc::BoardType_e>(255);

// One identifier of a list: "0x" + hexadecimal (its 32-bit pattern) or decimal; throws
// istd::Exception "Bad cast from TOKEN to int" otherwise.
bmc::SensorId ToSensorId(const std::string& token);

// The board type of an item: a name of the table, else its number; throws istd::Exception
// "Invalid integer value" or "Invalid enum value".
bmc::BoardType_e ParseBoardType(const std::string& text);

class SensorListHelper
{
public:
    // The working selection starts as DEFAULTS; only sensors of AVAILABLE can be included.
    SensorListHelper(const SensorSelection& available, const SensorSelection& defaults);

    // The available boards an item names: by TYPE when one is given (BOARD is then ignored),
    // else every board for "all", else the board whose address text is BOARD.
    std::vector<bmc::Board*> FindUris(const std::string& board, const bmc::BoardType_e& type) const;
    // One item: LIST is "all" or identifiers separated by ","; a token that does not convert is
    // traced at level 1 and skipped. Board calls may throw.
    void AddToSensorList(const std::string& board, const bmc::BoardType_e& type,
                         const std::string& list, bool include);
    // The working selection without the boards whose set is empty.
    SensorSelection GetSensors();

private:
    SensorSelection m_sensors;
    SensorSelection m_available;
    std::vector<bmc::Board*> m_availableBoards;
};
