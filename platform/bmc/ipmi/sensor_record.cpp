// Decoding of IPMI sensor data records, readings and thresholds.
#include "platform/bmc/ipmi/sensor_record.hpp"

#include <cmath>
#include <cstdio>

#include <freeipmi/freeipmi.h>

#include "platform/bmc/ipmi/ipmi_failure.hpp"
#include "platform/istd/exception.hpp"

namespace bmc::ipmi
{
namespace
{

// Handed to DescribeCompletionCode because the response bytes start with the command and
// completion code and carry no network function of their own.
constexpr std::uint8_t c_sensorNetFn = 0x04;

// Keeps the low bits, flips the sign bit and subtracts its weight, which moves the upper half of
// the range below zero. With 4 bits, 0xE gives 14 ^ 8 = 6 and 6 - 8 = -2, while 0x3 gives 11 - 8 =
// 3.
int SignExtend(unsigned value, int bits)
{
    const unsigned sign = 1u << (bits - 1);
    value &= (1u << bits) - 1;
    return static_cast<int>(value ^ sign) - static_cast<int>(sign);
}

// Does not guard its domain: a logarithm of zero or the reciprocal of zero comes back as infinity
// or NaN, and Decode drops it.
std::optional<double> Linearize(std::uint8_t linearization, double y)
{
    switch (linearization)
    {
    case 0:
        return y;
    case 1:
        return std::log(y);
    case 2:
        return std::log10(y);
    case 3:
        return std::log2(y);
    case 4:
        return std::exp(y);
    case 5:
        return std::pow(10.0, y);
    case 6:
        return std::exp2(y);
    case 7:
        return 1.0 / y;
    case 8:
        return y * y;
    case 9:
        return y * y * y;
    case 10:
        return std::sqrt(y);
    case 11:
        return std::cbrt(y);
    default:
        return std::nullopt; // non-linear sensors need per-reading factors
    }
}

// The completion code is tested before the length, so a refused command that returns only two
// bytes is reported with the BMC's reason and not as a short response. After a normal return,
// indexes below the minimum may be read.
void CheckResponse(const std::vector<std::uint8_t>& response, std::size_t minimum, const char* what,
                   std::uint8_t number)
{
    if (response.size() >= 2 && response[1] != 0)
    {
        throw istd::Exception(
            std::string(what) + " of sensor " + std::to_string(number) +
                " failed: " + DescribeCompletionCode(c_sensorNetFn, response[0], response[1]),
            true);
    }
    if (response.size() < minimum)
    {
        throw istd::Exception(std::string(what) + " of sensor " + std::to_string(number) +
                                  ": short response (" + std::to_string(response.size()) +
                                  " bytes)",
                              true);
    }
}

} // namespace

std::string HexByte(std::uint8_t value)
{
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

// With m = 2, b = 5, bExp = 1, rExp = -1 and an unsigned raw byte of 100, y is (200 + 50) * 0.1 =
// 25, which linearization 0 returns unchanged.
std::optional<double> Conversion::Decode(std::uint8_t raw) const
{
    double x = 0.0;
    switch (analogFormat)
    {
    case 0:
        x = raw;
        break;
    case 1:
        // A negative one's complement byte is the inverse of its magnitude: 0xFE gives -1, where
        // the two's complement case below gives -2.
        x = (raw & 0x80) != 0 ? -static_cast<double>(~raw & 0x7f) : raw;
        break;
    case 2:
        x = static_cast<std::int8_t>(raw);
        break;
    default:
        return std::nullopt;
    }
    const double y = (m * x + b * std::pow(10.0, bExp)) * std::pow(10.0, rExp);
    const auto value = Linearize(linearization, y);
    if (!value || !std::isfinite(*value))
    {
        return std::nullopt;
    }
    return value;
}

SensorType_e MapSensorType(std::uint8_t ipmiType, std::uint8_t baseUnit)
{
    switch (ipmiType)
    {
    case 0x01:
        return eTemperatureSensor;
    case 0x02:
        return eVoltageSensor;
    case 0x03:
        return eCurrentSensor;
    case 0x04:
        return eFanSensor;
    default:
        break;
    }
    constexpr std::uint8_t c_watts = 6;
    // No type code above stands for power, so the base unit decides, but only for types that
    // matched none of them: a current sensor stays one whatever its unit.
    return baseUnit == c_watts ? ePowerSensor : eUnknownSensor;
}

std::string UnitsText(std::uint8_t units1, std::uint8_t baseUnit, std::uint8_t modifierUnit)
{
    char text[64] = {};
    // Bit 0 is the percentage flag, bits 1 and 2 say how the modifier unit applies, and bits 3 to
    // 5 hold the rate. The final 1 asks for abbreviated names.
    const int length =
        ipmi_sensor_units_string(units1 & 0x01, (units1 >> 1) & 0x03, (units1 >> 3) & 0x07,
                                 baseUnit, modifierUnit, text, sizeof text, 1);
    return length > 0 ? std::string(text) : std::string();
}

std::optional<SensorRecord> ParseFullSensorRecord(const std::uint8_t* data, std::size_t length)
{
    constexpr std::size_t c_idOffset = 48;
    constexpr std::uint8_t c_fullSensorRecord = 0x01;
    constexpr std::uint8_t c_thresholdBased = 0x01;
    // The length test must come first: it makes data[3] and the fixed offsets up to 47 readable.
    // Offsets count from the start of the record header.
    if (length < c_idOffset || data[3] != c_fullSensorRecord)
    {
        return std::nullopt;
    }
    SensorRecord record;
    record.ownerAddress = data[5] & 0xfe;
    record.channel = data[6] >> 4;
    record.lun = data[6] & 0x03;
    record.number = data[7];
    record.ipmiType = data[12];
    record.eventReadingType = data[13];
    record.hasThresholds = ((data[11] >> 2) & 0x03) != 0;
    Conversion& c = record.conversion;
    c.analogFormat = data[20] >> 6;
    c.linearization = data[23] & 0x7f;
    // The low eight bits and the top two sit in separate bytes. For example, 0xF6 and 0xC0 combine
    // to 0x3F6 = 1014, which is -10 as a 10-bit value.
    c.m = SignExtend(data[24] | ((data[25] >> 6) << 8), 10);
    c.b = SignExtend(data[26] | ((data[27] >> 6) << 8), 10);
    c.rExp = SignExtend(data[29] >> 4, 4);
    c.bExp = SignExtend(data[29] & 0x0f, 4);
    if (record.eventReadingType != c_thresholdBased || c.analogFormat == 3)
    {
        return std::nullopt;
    }
    // The nominal byte counts only when its flag is set, so a raw nominal of 0 stays distinct from
    // none.
    if ((data[30] & 0x01) != 0)
    {
        record.nominalRaw = data[31];
    }
    record.units = UnitsText(data[20], data[21], data[22]);
    record.type = MapSensorType(record.ipmiType, data[21]);
    // Only 8-bit ASCII and Latin-1 ids are taken; other encodings get a neutral name.
    const std::size_t idLength = data[47] & 0x1f;
    const unsigned idType = data[47] >> 6;
    if (idType == 3 && c_idOffset + idLength <= length)
    {
        record.name.assign(reinterpret_cast<const char*>(data + c_idOffset), idLength);
        // An id padded with NULs is cut at the first one. If it starts with NUL, the name ends up
        // empty and the numbered name below applies.
        record.name = record.name.substr(0, record.name.find('\0'));
    }
    if (record.name.empty())
    {
        record.name = "Sensor " + std::to_string(record.number);
    }
    record.bytes.assign(data, data + length);
    return record;
}

SensorReading DecodeReading(const SensorRecord& record, const std::vector<std::uint8_t>& response)
{
    CheckResponse(response, 4, "Get Sensor Reading", record.number);
    const std::uint8_t flags = response[3];
    const bool unavailable = (flags & 0x20) != 0;
    const bool scanning = (flags & 0x40) != 0;
    // Flags of 0xC0 pass, while 0xE0 (unavailable) and 0x80 (not scanning) give an invalid reading
    // without looking at the raw byte.
    if (unavailable || !scanning)
    {
        return SensorReading();
    }
    const auto value = record.conversion.Decode(response[2]);
    return value ? SensorReading(*value) : SensorReading();
}

Thresholds DecodeThresholds(const SensorRecord& record, const std::vector<std::uint8_t>& response)
{
    CheckResponse(response, 9, "Get Sensor Thresholds", record.number);
    const std::uint8_t readable = response[2];
    Thresholds thresholds;
    for (int i = 0; i < 6; ++i)
    {
        // Bit i guards response[3 + i], hence the minimum of nine bytes. A mask of 0x18 fills only
        // slots 3 and 4, from bytes 6 and 7; the others keep their default reading.
        if ((readable & (1u << i)) == 0)
        {
            continue;
        }
        const auto value = record.conversion.Decode(response[3 + i]);
        if (value)
        {
            thresholds[i] = SensorReading(*value);
        }
    }
    return thresholds;
}

} // namespace bmc::ipmi
