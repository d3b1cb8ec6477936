// Decoding of IPMI sensor data: full sensor records of the SDR, raw readings and thresholds.
//
// Pure functions and values, no I/O: every byte layout of the IPMI sensor commands that the
// backend relies on lives here, so it can be tested without a BMC.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/bmc/bmc.hpp"

namespace bmc::ipmi
{

// The SDR's conversion from a raw byte to engineering units:
// L((M * x + B * 10^Bexp) * 10^Rexp), x read by the analog data format.
struct Conversion
{
    int m = 1;                      // 10-bit two's complement
    int b = 0;                      // 10-bit two's complement
    int bExp = 0;                   // 4-bit two's complement
    int rExp = 0;                   // 4-bit two's complement
    std::uint8_t linearization = 0; // 0 linear, 1 ln ... 11 cube root
    std::uint8_t analogFormat = 0;  // 0 unsigned, 1 one's complement, 2 two's complement, 3 none

    // No value for a format without numeric readings, an unknown linearization or a result that
    // is not finite.
    std::optional<double> Decode(std::uint8_t raw) const;
};

// Threshold slots in the order of the readable-threshold mask bits.
enum ThresholdIndex_e : int
{
    eLowNonCritical = 0,
    eLowCritical = 1,
    eLowNonRecoverable = 2,
    eHighNonCritical = 3,
    eHighCritical = 4,
    eHighNonRecoverable = 5,
};
using Thresholds = std::array<SensorReading, 6>;

struct SensorRecord
{
    std::uint8_t ownerAddress = 0x20; // 8-bit IPMB slave address (the record's 7-bit id << 1)
    std::uint8_t channel = 0;
    std::uint8_t lun = 0;
    std::uint8_t number = 0;
    std::uint8_t ipmiType = 0;         // IPMI sensor type code (0x01 temperature, ...)
    std::uint8_t eventReadingType = 0; // 0x01: threshold based
    bool hasThresholds = false;        // the SDR gives threshold access: ask Get Sensor Thresholds
    std::string name;
    std::string units; // abbreviated ("C", "V", "RPM")
    SensorType_e type = eUnknownSensor;
    Conversion conversion;
    std::optional<std::uint8_t> nominalRaw;
    std::vector<std::uint8_t> bytes; // the whole record, to tell a changed SDR
};

// A full sensor record (type 0x01) of a threshold-based sensor with numeric readings; no value
// for other records and for records too short to hold what they claim.
std::optional<SensorRecord> ParseFullSensorRecord(const std::uint8_t* data, std::size_t length);

// IPMI sensor type code (and base unit, for power) to ours.
SensorType_e MapSensorType(std::uint8_t ipmiType, std::uint8_t baseUnit);

// The abbreviated unit text of the SDR's unit bytes.
std::string UnitsText(std::uint8_t units1, std::uint8_t baseUnit, std::uint8_t modifierUnit);

// Get Sensor Reading response as the raw command returns it: [cmd, cc, reading, flags, ...].
// Invalid when the BMC marks the reading unavailable or scanning is disabled. Throws
// istd::Exception for a completion code or a short response.
SensorReading DecodeReading(const SensorRecord& record, const std::vector<std::uint8_t>& response);

// Get Sensor Thresholds response: [cmd, cc, readable mask, LNC, LC, LNR, UNC, UC, UNR]. A
// threshold is valid only when the response marks it readable. Throws
// istd::Exception for a completion code or a short response.
Thresholds DecodeThresholds(const SensorRecord& record, const std::vector<std::uint8_t>& response);

// Formats "cc 0xC1" style texts.
std::string HexByte(std::uint8_t value);

} // namespace bmc::ipmi
