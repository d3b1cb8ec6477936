// The simulated rack as its file describes it, checked and ready to build a pool from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/bmc/bmc.hpp"
#include "platform/icfg/configuration.hpp"

namespace bmc::sim::detail
{

struct SensorDescription
{
    SensorId id = 0;
    SensorType_e type = eUnknownSensor;
    std::string name;
    std::string units;
    std::optional<double> nominal;
    // LNR, LC, LNC, HNC, HC, HNR; absent ones are not valid.
    std::optional<double> thresholds[6];
    std::optional<double> value; // the starting reading; absent: the nominal, or no reading
    int line = 0;
};

struct RegisterDescription
{
    std::uint16_t address = 0;
    std::uint16_t value = 0;
};

struct BoardDescription
{
    std::string subSystem;
    std::string id;
    BoardType_e type = eUnknownBoard;
    std::string shortName;
    bool reachable = true; // false: GetBoard gives null until it is steered reachable
    std::string devicePrefix;
    FirmwareType_e firmware = eApplicationFirmware;
    BoardStatus_e status = eStatusOk;
    BoardPowerStatus_e power = ePowerOn;
    RedLedStatus_e redLed = eRedLedOff;
    int fpgaRevision = 0;
    int fwRevision = 0;
    int ipmiVersion = 2;
    std::optional<int> fwVersion;
    std::optional<int> flashId;
    double clockOffsetSeconds = 0.0;
    double clockDrift = 0.0; // seconds gained per second
    std::vector<RegisterDescription> registers;
    std::vector<std::uint16_t> fanReferences; // each fan's speed register is reference + 2
    std::vector<SensorDescription> sensors;
};

struct RackDescription
{
    bool thermal = false;
    double ambient = 25.0;           // degrees C, where an unpowered board cools to
    double thermalTauSeconds = 30.0; // time constant of the temperatures
    std::vector<BoardDescription> boards;
};

// Throws icfg::ConfigError "FILE:LINE: reason" for a rack it refuses.
RackDescription ParseRack(const icfg::Configuration& configuration);

// Everything BOARD describes but where its lines stand, as one text: two boards with equal
// texts are described alike.
std::string Fingerprint(const BoardDescription& board);

} // namespace bmc::sim::detail
