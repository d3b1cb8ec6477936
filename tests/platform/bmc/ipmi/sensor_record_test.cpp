// Conversions, record parsing, reading and threshold decoding, and band codes of IPMI sensors.
#include "platform/bmc/ipmi/sensor_record.hpp"

#include <algorithm>
#include <cmath>

#include <freeipmi/freeipmi.h>
#include <gtest/gtest.h>

#include "platform/bmc/ipmi/ipmi_board.hpp"

namespace
{

using bmc::ipmi::Conversion;
using bmc::ipmi::SensorRecord;

// Checks how raw IPMI bytes become sensor values, moving from the inside out. Conversions are
// first tested alone, against hand-worked values and against libfreeipmi. Synthetic sensor records
// are then built from default fields that a test selectively overrides, and go through the parser
// to give the record that reading decoding and sensors start from. The last tests feed a threshold
// response into a sensor and ask which band a reading falls in, so SetThresholds must come before
// ReadingLimit there.
Conversion MakeConversion(int m, int b, int bExp, int rExp, std::uint8_t format,
                          std::uint8_t linearization = 0)
{
    Conversion c;
    c.m = m;
    c.b = b;
    c.bExp = bExp;
    c.rExp = rExp;
    c.analogFormat = format;
    c.linearization = linearization;
    return c;
}

struct ConversionCase
{
    const char* what;
    Conversion conversion;
    std::uint8_t raw;
    double expected;
};

TEST(IpmiConversion, DecodesHandPickedValues)
{
    // Each value is (m * raw + b * 10^bExp) * 10^rExp, with the linearization applied last. The
    // offset exponent row gives (10 + 5 * 10) * 0.1 = 6.0, which shows that rExp scales the offset
    // too. Byte 0xf1 is -15 in two's complement but -14 in one's complement.
    const ConversionCase cases[] = {
        {"plain", MakeConversion(1, 0, 0, 0, 0), 35, 35.0},
        {"offset", MakeConversion(1, -40, 0, 0, 0), 90, 50.0},
        {"two's complement", MakeConversion(1, 0, 0, 0, 2), 0xf1, -15.0},
        {"one's complement", MakeConversion(1, 0, 0, 0, 1), 0xf1, -14.0},
        {"factor", MakeConversion(50, 0, 0, 0, 0), 120, 6000.0},
        {"result exponent", MakeConversion(2, 0, 0, -2, 0), 165, 3.30},
        {"offset exponent", MakeConversion(1, 5, 1, -1, 0), 10, 6.0},
        {"negative factor", MakeConversion(-3, 0, 0, 0, 0), 10, -30.0},
        {"square", MakeConversion(1, 0, 0, 0, 0, 8), 12, 144.0},
        {"inverse", MakeConversion(1, 0, 0, 0, 0, 7), 4, 0.25},
    };
    for (const auto& c : cases)
    {
        const auto value = c.conversion.Decode(c.raw);
        ASSERT_TRUE(value.has_value()) << c.what;
        EXPECT_NEAR(*value, c.expected, 1e-9) << c.what;
    }
}

TEST(IpmiConversion, AgreesWithLibfreeipmiOnEveryRawByte)
{
    // The 511, -512, 7, -8 row sits at the limits of the record's signed 10-bit factors and signed
    // 4-bit exponents.
    const Conversion conversions[] = {
        MakeConversion(1, 0, 0, 0, 0),       MakeConversion(1, -40, 0, 0, 0),
        MakeConversion(1, 0, 0, 0, 2),       MakeConversion(-7, 300, -1, 2, 2),
        MakeConversion(511, -512, 7, -8, 1), MakeConversion(2, 0, 0, -2, 0),
        MakeConversion(3, 1, 0, -1, 0, 10),
    };
    for (const auto& c : conversions)
    {
        // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would
        // not end.
        for (int raw = 0; raw < 256; ++raw)
        {
            double theirs = 0.0;
            // The library takes the result exponent before the offset exponent, the reverse of
            // MakeConversion. A nonzero return stops the test before theirs is used.
            ASSERT_EQ(ipmi_sensor_decode_value(
                          static_cast<std::int8_t>(c.rExp), static_cast<std::int8_t>(c.bExp),
                          static_cast<std::int16_t>(c.m), static_cast<std::int16_t>(c.b),
                          c.linearization, c.analogFormat, static_cast<std::uint8_t>(raw), &theirs),
                      0);
            const auto ours = c.Decode(static_cast<std::uint8_t>(raw));
            // Infinity and NaN cannot be compared within a tolerance, so agreement here means that
            // Decode returns no value.
            if (!std::isfinite(theirs))
            {
                EXPECT_FALSE(ours.has_value()) << "raw " << raw;
                continue;
            }
            ASSERT_TRUE(ours.has_value()) << "raw " << raw << " m " << c.m;
            // The tolerance is relative above 1 and absolute below it. With m -7, b 300, bExp -1
            // and rExp 2, raw 0x80 is -128 and decodes to (896 + 30) * 100 = 92600, which allows
            // an error of about 0.00009.
            EXPECT_NEAR(*ours, theirs, 1e-9 * std::max(1.0, std::fabs(theirs)))
                << "raw " << raw << " m " << c.m;
        }
    }
}

TEST(IpmiConversion, NoValueWithoutNumericReadings)
{
    EXPECT_FALSE(MakeConversion(1, 0, 0, 0, 3).Decode(10).has_value());
    // Linearization 0x70 marks a non-linear sensor, for which one fixed set of factors does not
    // describe the whole range.
    EXPECT_FALSE(MakeConversion(1, 0, 0, 0, 0, 0x70).Decode(10).has_value());
    EXPECT_FALSE(MakeConversion(1, 0, 0, 0, 0, 7).Decode(0).has_value()); // 1/0
}

// A full sensor record laid out byte by byte, as a BMC's SDR holds it.
struct RecordFields
{
    // The defaults describe a threshold-based temperature sensor that parses successfully, so a
    // test that expects rejection needs to change just the field it is about.
    std::uint8_t owner = 0x20;
    std::uint8_t number = 1;
    std::uint8_t type = 0x01;
    std::uint8_t eventType = 0x01;
    std::uint8_t format = 0;
    std::uint8_t baseUnit = 1;
    int m = 1, b = 0, bExp = 0, rExp = 0;
    bool nominal = true;
    std::uint8_t nominalRaw = 40;
    std::string name = "Board Temp";
};

// Offsets are zero-based, and bytes not assigned here stay zero. Values wider than their field are
// masked silently, so m and b must fit in -512..511 and the exponents in -8..7.
std::vector<std::uint8_t> MakeRecord(const RecordFields& s)
{
    // The fixed part of a full record is 48 bytes, and the name follows it without a terminator.
    std::vector<std::uint8_t> r(48 + s.name.size(), 0);
    r[2] = 0x51;
    r[3] = 0x01;
    r[5] = s.owner;
    r[7] = s.number;
    r[11] = 0x68;
    r[12] = s.type;
    r[13] = s.eventType;
    r[18] = 0x3f;
    r[20] = static_cast<std::uint8_t>(s.format << 6);
    r[21] = s.baseUnit;
    r[24] = static_cast<std::uint8_t>(s.m & 0xff);
    // The top two bits of the 10-bit factor go into bits 7 and 6. For m = -2 the pattern is 0x3fe,
    // stored as 0xfe in byte 24 and 0xc0 here.
    r[25] = static_cast<std::uint8_t>(((s.m >> 8) & 0x3) << 6);
    r[26] = static_cast<std::uint8_t>(s.b & 0xff);
    r[27] = static_cast<std::uint8_t>(((s.b >> 8) & 0x3) << 6);
    // Both exponents share one byte as signed nibbles: rExp -2 and bExp -1 give 0xef.
    r[29] = static_cast<std::uint8_t>(((s.rExp & 0xf) << 4) | (s.bExp & 0xf));
    r[30] = s.nominal ? 0x01 : 0x00;
    r[31] = s.nominalRaw;
    // The upper bits select 8-bit text and the low five hold the length, so "P3V3" gives 0xc4. A
    // name longer than 31 characters would spill into the other bits.
    r[47] = static_cast<std::uint8_t>(0xc0 | s.name.size());
    std::copy(s.name.begin(), s.name.end(), r.begin() + 48);
    // The length byte excludes the five-byte header: a 10-character name makes 58 bytes in all and
    // stores 53.
    r[4] = static_cast<std::uint8_t>(r.size() - 5);
    return r;
}

std::optional<SensorRecord> Parse(const RecordFields& layout)
{
    const auto bytes = MakeRecord(layout);
    return bmc::ipmi::ParseFullSensorRecord(bytes.data(), bytes.size());
}

TEST(IpmiSensorRecord, ParsesFieldsIncludingNegativeFactorsAndExponents)
{
    RecordFields layout;
    layout.owner = 0x44;
    layout.number = 9;
    layout.type = 0x02;
    layout.baseUnit = 4;
    layout.m = -2;
    // As a 10-bit pattern -300 is 0x2d4, so a parser that fails to sign-extend would report 724.
    layout.b = -300;
    layout.bExp = -1;
    layout.rExp = -2;
    layout.name = "P3V3";
    const auto record = Parse(layout);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->ownerAddress, 0x44);
    EXPECT_EQ(record->number, 9);
    EXPECT_EQ(record->name, "P3V3");
    EXPECT_EQ(record->units, "V");
    EXPECT_EQ(record->type, bmc::eVoltageSensor);
    EXPECT_TRUE(record->hasThresholds);
    EXPECT_EQ(record->conversion.m, -2);
    EXPECT_EQ(record->conversion.b, -300);
    EXPECT_EQ(record->conversion.bExp, -1);
    EXPECT_EQ(record->conversion.rExp, -2);
    ASSERT_TRUE(record->nominalRaw);
    EXPECT_EQ(*record->nominalRaw, 40);
}

TEST(IpmiSensorRecord, MapsSensorTypesExplicitly)
{
    struct Row
    {
        std::uint8_t ipmiType, baseUnit;
        bmc::SensorType_e expected;
        const char* units;
    };
    // Type 0x0b alone does not decide the result: with watts it is a power sensor, with degrees it
    // is unknown but still keeps its unit text.
    const Row rows[] = {
        {0x01, 1, bmc::eTemperatureSensor, "C"}, {0x02, 4, bmc::eVoltageSensor, "V"},
        {0x03, 5, bmc::eCurrentSensor, "A"},     {0x04, 18, bmc::eFanSensor, "RPM"},
        {0x0b, 6, bmc::ePowerSensor, "W"},       {0x0b, 1, bmc::eUnknownSensor, "C"},
    };
    for (const auto& row : rows)
    {
        RecordFields layout;
        layout.type = row.ipmiType;
        layout.baseUnit = row.baseUnit;
        const auto record = Parse(layout);
        ASSERT_TRUE(record);
        // The cast makes a failure print the type as a number, since a std::uint8_t streams as a
        // character.
        EXPECT_EQ(record->type, row.expected) << int(row.ipmiType);
        EXPECT_EQ(record->units, row.units) << int(row.ipmiType);
    }
}

TEST(IpmiSensorRecord, SkipsRecordsWithoutThresholdReadings)
{
    RecordFields discrete;
    discrete.eventType = 0x6f;
    EXPECT_FALSE(Parse(discrete));
    RecordFields noAnalog;
    noAnalog.format = 3;
    EXPECT_FALSE(Parse(noAnalog));
    auto bytes = MakeRecord(RecordFields());
    // Forty bytes end inside the fixed part, before the name's length byte at offset 47.
    EXPECT_FALSE(bmc::ipmi::ParseFullSensorRecord(bytes.data(), 40));
    bytes[3] = 0x02; // compact record
    EXPECT_FALSE(bmc::ipmi::ParseFullSensorRecord(bytes.data(), bytes.size()));
}

TEST(IpmiSensorRecord, NominalIsAbsentWhenTheSdrGivesNone)
{
    RecordFields layout;
    // Only the flag is cleared. The raw nominal byte still holds 40, so absence has to be taken
    // from the flag and not from the value.
    layout.nominal = false;
    const auto record = Parse(layout);
    ASSERT_TRUE(record);
    EXPECT_FALSE(record->nominalRaw);
    bmc::ipmi::IpmiSensor sensor(*record, nullptr, std::chrono::seconds(300));
    EXPECT_FALSE(sensor.GetNominal().IsValid());
}

TEST(IpmiReading, UnavailableOrNotScanningIsAnInvalidReading)
{
    const auto record = *Parse(RecordFields());
    // The bytes are command, completion code, raw reading and flags. Flag 0x40 means scanning is
    // on and 0x20 means the reading is unavailable, so 0x60 is invalid despite active scanning.
    EXPECT_DOUBLE_EQ(bmc::ipmi::DecodeReading(record, {0x2d, 0x00, 35, 0x40}).Converted(), 35.0);
    EXPECT_FALSE(bmc::ipmi::DecodeReading(record, {0x2d, 0x00, 35, 0x60}).IsValid());
    EXPECT_FALSE(bmc::ipmi::DecodeReading(record, {0x2d, 0x00, 35, 0x00}).IsValid());
    // A nonzero completion code or a response without its flags byte is an error and throws,
    // unlike a sensor that merely has no reading.
    EXPECT_THROW(bmc::ipmi::DecodeReading(record, {0x2d, 0xcb}), std::exception);
    EXPECT_THROW(bmc::ipmi::DecodeReading(record, {0x2d, 0x00, 35}), std::exception);
}

// A Get Sensor Thresholds response: mask, then LNC LC LNR UNC UC UNR raw bytes.
std::vector<std::uint8_t> ThresholdResponse(std::uint8_t mask, std::array<std::uint8_t, 6> raw)
{
    // Byte 1, the completion code, keeps its zero and so signals success.
    std::vector<std::uint8_t> rs(3 + raw.size());
    rs[0] = 0x27;
    rs[2] = mask;
    std::copy(raw.begin(), raw.end(), rs.begin() + 3);
    return rs;
}

struct BandCase
{
    const char* what;
    double reading;
    int band;
};

TEST(IpmiBandCodes, ComeFromDecodedValuesOfASignedSensor)
{
    // Inlet Temp: two's complement, LNR -20, LC -10, LNC 0, UNC 40, UC 45, UNR 50. The raw
    // bytes of the lower thresholds are large when read unsigned, which must not matter.
    RecordFields layout;
    layout.format = 2;
    bmc::ipmi::IpmiSensor sensor(*Parse(layout), nullptr, std::chrono::seconds(300));
    // Lower thresholds come in the order LNC, LC, LNR: 0xf6 is 246 - 256 = -10 and 0xec is 236 -
    // 256 = -20.
    sensor.SetThresholds(ThresholdResponse(0x3f, {0x00, 0xf6, 0xec, 40, 45, 50}));
    EXPECT_DOUBLE_EQ(sensor.GetLowNonRecoverable().Converted(), -20.0);
    // Comparisons are strict, so a reading equal to a threshold has not crossed it. The most
    // severe crossing wins: -21 is below all three lower limits and reports the non-recoverable
    // band.
    const BandCase cases[] = {
        {"normal", 25.0, bmc::c_bandNormal},
        {"at LNC", 0.0, bmc::c_bandNormal},
        {"below LNC", -1.0, bmc::c_bandBelowLowNonCritical},
        {"below LC", -11.0, bmc::c_bandBelowLowCritical},
        {"below LNR", -21.0, bmc::c_bandBelowLowNonRecoverable},
        {"at UNC", 40.0, bmc::c_bandNormal},
        {"above UNC", 41.0, bmc::c_bandAboveHighNonCritical},
        {"above UC", 46.0, bmc::c_bandAboveHighCritical},
        {"above UNR", 51.0, bmc::c_bandAboveHighNonRecoverable},
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ(sensor.ReadingLimit(bmc::SensorReading(c.reading)), c.band) << c.what;
    }
    EXPECT_EQ(sensor.ReadingLimit(bmc::SensorReading()), bmc::c_bandNoReading);
}

TEST(IpmiBandCodes, AThresholdTheBmcDoesNotReportIsNeverCrossed)
{
    bmc::ipmi::IpmiSensor sensor(*Parse(RecordFields()), nullptr, std::chrono::seconds(300));
    // UNR (bit 5) and LNR (bit 2) not readable: their bytes are garbage.
    sensor.SetThresholds(ThresholdResponse(0x1b, {15, 10, 200, 70, 80, 0}));
    EXPECT_FALSE(sensor.GetHighNonRecoverable().IsValid());
    EXPECT_FALSE(sensor.GetLowNonRecoverable().IsValid());
    // Mask 0x1b leaves only LNC, LC, UNC and UC readable. If the masked bytes counted, 120 would
    // exceed the UNR byte 0 and 1 would lie below the LNR byte 200, giving non-recoverable bands
    // instead of critical ones.
    EXPECT_EQ(sensor.ReadingLimit(bmc::SensorReading(120.0)), bmc::c_bandAboveHighCritical);
    EXPECT_EQ(sensor.ReadingLimit(bmc::SensorReading(1.0)), bmc::c_bandBelowLowCritical);
}

} // namespace
