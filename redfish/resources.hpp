// The Redfish documents of the rack, built from what the routes gathered: the tree's board
// facts, the readings cache and the fans' last speeds. Pure: nothing here reads a board.
//
// Chassis are the boards by registry name; a board's sensors are "ID_<n>" as in the tree; the
// fan board also has ThermalSubsystem/Fans (the six fans by registry name) and the fan speed
// control Controls/FanSpeed.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "modules/reading_cache.hpp"

namespace redfish
{

// The fans' speed range in percent of the fastest speed, 6500 RPM.
double RpmToPercent(double rpm);
double PercentToRpm(double percent);

// A name-based UUID (version 5, SHA-1) of NAME below this machine's SEED: the same board keeps
// it across restarts, another machine's board of the same name gets another.
std::string NameUuid(const std::string& seed, const std::string& name);

// What a chassis document says of its board; read from the board's information leaves on the
// blocking pool (empty when the leaf gave nothing) and from the readings cache.
struct ChassisFacts
{
    std::string name;   // registry name, the chassis' Id
    std::string device; // board_info/device
    std::string type;   // board_info/type: "PROC", "ICB", ...
    std::string power;  // board_info/power_status: "ON", "OFF", "STANDBY"
    std::string uuid;
    bool carriesFans = false;
    std::optional<ReadingCache::CachedBoard> cached; // null before the first pass reached it
};

struct FanFacts
{
    std::string name;    // "left_front", ...
    double speedRpm;     // NaN when not read yet
    double referenceRpm; // NaN when not read yet
};

nlohmann::json ServiceRoot(const std::string& uuid);
nlohmann::json ChassisCollection(const std::vector<std::string>& boards);
nlohmann::json Chassis(const ChassisFacts& facts);
// Health of a board from its sensors' bands: "OK", "Warning" (beyond a non-critical limit) or
// "Critical"; "Critical" for a board that does not answer.
std::string BoardHealth(const ReadingCache::CachedBoard& board);

nlohmann::json SensorCollection(const std::string& board,
                                const std::vector<ReadingCache::CachedSensor>& sensors);
nlohmann::json Sensor(const std::string& board, const ReadingCache::CachedSensor& sensor);
// "ID_<n>" -> n; nullopt for anything else.
std::optional<bmc::SensorId> SensorIdOf(const std::string& resource);
// The Redfish units of a sensor type ("Cel", "V", "A", "W", "{rev}/min"); the sensor's own
// units text for a type without a standard unit.
std::string ReadingUnits(const ReadingCache::CachedSensor& sensor);

// The deprecated Thermal resource: the temperatures of the board, and on the fan board the fans.
nlohmann::json Thermal(const std::string& board,
                       const std::vector<ReadingCache::CachedSensor>& sensors,
                       const std::vector<FanFacts>& fans);
nlohmann::json ThermalSubsystem(const std::string& board);
nlohmann::json FanCollection(const std::string& board, const std::vector<FanFacts>& fans);
nlohmann::json Fan(const std::string& board, const FanFacts& fan);
nlohmann::json ControlCollection(const std::string& board);
// The fan speed control: SetPoint is the mean reference speed in percent; Override while HELD.
nlohmann::json FanSpeedControl(const std::string& board, const std::vector<FanFacts>& fans,
                               bool held);

nlohmann::json EventService();
nlohmann::json SessionService();
nlohmann::json SessionCollection(const std::vector<std::string>& ids);
nlohmann::json SessionDocument(const std::string& id, const std::string& user);

// The resource paths.
std::string ChassisPath(const std::string& board);
std::string SensorPath(const std::string& board, bmc::SensorId id);
std::string FanSpeedControlPath(const std::string& board);
std::string ThermalSubsystemPath(const std::string& board);
std::string SessionPath(const std::string& id);

inline constexpr const char* c_fanSpeedControl = "FanSpeed";

} // namespace redfish
