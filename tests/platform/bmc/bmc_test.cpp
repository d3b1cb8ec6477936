// Band codes, address order and name tables of the board management interface.
#include "platform/bmc/bmc.hpp"

#include <algorithm>
#include <bit>
#include <cctype>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/istd/exception.hpp"

namespace bmc
{
// Fixes the small rules of the bmc interface that need no backend: which band a reading falls
// into, when a reading is valid, how addresses sort, which names may become file names, and how
// enum values map to names and numbers. The band rows are run twice, once through
// Sensor::ReadingLimit and once through a walk over the threshold table, so the two ways of
// judging cannot drift apart. GoogleTest finds this function through the argument's namespace and
// uses it to show addresses as text in failure messages.
void PrintTo(const Uri& uri, std::ostream* os)
{
    *os << uri.ToString();
}
} // namespace bmc

namespace
{

using bmc::SensorReading;

constexpr double c_nan = std::numeric_limits<double>::quiet_NaN();

// A sensor with chosen thresholds; absent ones are not valid.
class FixedSensor : public bmc::Sensor
{
public:
    // Takes six entries in the order LNR, LC, LNC, HNC, HC, HNR. At indexes them without a check,
    // so a shorter list must not be passed.
    explicit FixedSensor(std::vector<std::optional<double>> thresholds)
        : m_thresholds(std::move(thresholds))
    {
    }
    bmc::SensorId GetSensorId() const override { return 1; }
    bmc::SensorType_e GetSensorType() const override { return bmc::eTemperatureSensor; }
    std::string GetSensorName() const override { return "t"; }
    std::string GetSensorUnits() const override { return "degrees C"; }
    SensorReading GetNominal() const override { return SensorReading(); }
    SensorReading GetLowNonRecoverable() const override { return At(0); }
    SensorReading GetLowCritical() const override { return At(1); }
    SensorReading GetLowNonCritical() const override { return At(2); }
    SensorReading GetHighNonCritical() const override { return At(3); }
    SensorReading GetHighCritical() const override { return At(4); }
    SensorReading GetHighNonRecoverable() const override { return At(5); }
    SensorReading Read() const override { return SensorReading(); }

private:
    SensorReading At(int i) const
    {
        // An absent threshold becomes a default SensorReading, which is not valid; judging has to
        // skip it and not compare with its NaN.
        return m_thresholds[i] ? SensorReading(*m_thresholds[i]) : SensorReading();
    }
    std::vector<std::optional<double>> m_thresholds;
};

const std::vector<std::optional<double>> c_all{-10.0, 0.0, 10.0, 70.0, 80.0, 90.0};
const std::vector<std::optional<double>> c_noHnr{-10.0, 0.0, 10.0, 70.0, 80.0, std::nullopt};
// The parentheses matter: they make six absent thresholds, while braces would make a list with the
// single threshold 6.
const std::vector<std::optional<double>> c_none(6);

struct BandRow
{
    const char* what;
    std::vector<std::optional<double>> thresholds;
    SensorReading reading;
    int band;
};

// Both tests below run for each row, so one added row checks ReadingLimit and the table walk
// together.
class ReadingLimitTest : public ::testing::TestWithParam<BandRow>
{
};

TEST_P(ReadingLimitTest, GivesTheBandOfTheReading)
{
    const BandRow& row = GetParam();
    FixedSensor sensor(row.thresholds);
    EXPECT_EQ(sensor.ReadingLimit(row.reading), row.band) << row.what;
}

// Those who judge a reading against the threshold table (the tool's sensor state, the threshold
// messages) walk it in c_bandsMostSevereFirst's order: that walk gives ReadingLimit's band.
TEST_P(ReadingLimitTest, TheTableWalkedMostSevereFirstGivesTheSameBand)
{
    const BandRow& row = GetParam();
    const bmc::SensorLimits limits = FixedSensor(row.thresholds).GetLimits();
    if (row.band == bmc::c_bandNoReading)
    {
        return; // no threshold is judged
    }
    const double value = row.reading.Converted();
    int band = bmc::c_bandNormal;
    // The first threshold passed decides, so the order carries the result. With c_all, 85 is not
    // above HNR 90 but is above HC 80, and the walk stops there; if HNC 70 were asked before HC,
    // it would claim the reading with a milder band.
    for (const int beyond : bmc::c_bandsMostSevereFirst)
    {
        // The pointer is used unchecked, so each band listed in c_bandsMostSevereFirst needs an
        // entry in the threshold table.
        const bmc::ThresholdKind& kind = *bmc::ThresholdOfBand(beyond);
        const SensorReading& limit = limits.*kind.limit;
        // The comparisons are strict: a reading equal to a limit has not passed it, so 70.0 is
        // normal and 70.5 is above HNC.
        if (limit.IsValid() &&
            (kind.IsUpper() ? value > limit.Converted() : value < limit.Converted()))
        {
            band = beyond;
            break;
        }
    }
    EXPECT_EQ(band, row.band) << row.what;
}

// The "on" rows fix which side a limit itself belongs to. The rows with absent thresholds show
// that a missing limit hands the reading to the next one: 1000 without HNR is above HC, and -100
// with just LNC stays in the LNC band.
INSTANTIATE_TEST_SUITE_P(
    Bands, ReadingLimitTest,
    ::testing::Values(
        BandRow{"inside", c_all, SensorReading(40.0), bmc::c_bandNormal},
        BandRow{"on HNC", c_all, SensorReading(70.0), bmc::c_bandNormal},
        BandRow{"on LNC", c_all, SensorReading(10.0), bmc::c_bandNormal},
        BandRow{"above HNC", c_all, SensorReading(70.5), bmc::c_bandAboveHighNonCritical},
        BandRow{"on HC", c_all, SensorReading(80.0), bmc::c_bandAboveHighNonCritical},
        BandRow{"above HC", c_all, SensorReading(85.0), bmc::c_bandAboveHighCritical},
        BandRow{"on HNR", c_all, SensorReading(90.0), bmc::c_bandAboveHighCritical},
        BandRow{"above HNR", c_all, SensorReading(90.01), bmc::c_bandAboveHighNonRecoverable},
        BandRow{"below LNC", c_all, SensorReading(9.0), bmc::c_bandBelowLowNonCritical},
        BandRow{"on LC", c_all, SensorReading(0.0), bmc::c_bandBelowLowNonCritical},
        BandRow{"below LC", c_all, SensorReading(-1.0), bmc::c_bandBelowLowCritical},
        BandRow{"on LNR", c_all, SensorReading(-10.0), bmc::c_bandBelowLowCritical},
        BandRow{"below LNR", c_all, SensorReading(-11.0), bmc::c_bandBelowLowNonRecoverable},
        BandRow{"invalid reading", c_all, SensorReading(), bmc::c_bandNoReading},
        BandRow{"NaN reading", c_all, SensorReading(c_nan), bmc::c_bandNoReading},
        BandRow{"HNR invalid", c_noHnr, SensorReading(1000.0), bmc::c_bandAboveHighCritical},
        BandRow{"no thresholds", c_none, SensorReading(1e9), bmc::c_bandNormal},
        BandRow{"only HNR",
                {std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 90.0},
                SensorReading(95.0),
                bmc::c_bandAboveHighNonRecoverable},
        BandRow{"only LNC",
                {std::nullopt, std::nullopt, 5.0, std::nullopt, std::nullopt, std::nullopt},
                SensorReading(-100.0),
                bmc::c_bandBelowLowNonCritical}),
    [](const ::testing::TestParamInfo<BandRow>& row)
    {
        std::string name = row.param.what;
        for (char& c : name)
        {
            // GoogleTest accepts letters, digits and underscores in these names, so "above HNC"
            // becomes above_HNC. The row texts must still differ after this. The cast is needed
            // because isalnum is undefined for negative char values.
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        }
        return name;
    });

TEST(SensorReading, InvalidConvertsToNaN)
{
    // Ask IsValid whether there is a reading, not isnan: the next test shows that a reading made
    // from a NaN is valid, although it converts to NaN as this one does.
    EXPECT_FALSE(SensorReading().IsValid());
    EXPECT_TRUE(std::isnan(SensorReading().Converted()));
    EXPECT_EQ(SensorReading(3.5).Converted(), 3.5);
}

TEST(SensorReading, EveryGivenValueStaysValid)
{
    // Whatever bits a backend's conversion gives, NaNs of any payload included, a reading made
    // from them is valid and gives the value back (a NaN as a NaN).
    const double values[] = {0.0,
                             -0.0,
                             -273.15,
                             std::numeric_limits<double>::infinity(),
                             std::numeric_limits<double>::denorm_min(),
                             c_nan,
                             std::numeric_limits<double>::signaling_NaN(),
                             std::bit_cast<double>(0x7FF4'0000'0000'0BADULL),
                             std::bit_cast<double>(0xFFF4'0000'0000'0BADULL)};
    for (const double value : values)
    {
        const SensorReading reading(value);
        EXPECT_TRUE(reading.IsValid()) << value;
        // A NaN is unequal even to itself, so it is tested by kind. The other values are compared
        // bit by bit, which also tells -0.0 from 0.0, where == would not.
        if (std::isnan(value))
        {
            EXPECT_TRUE(std::isnan(reading.Converted()));
        }
        else
        {
            EXPECT_EQ(std::bit_cast<std::uint64_t>(reading.Converted()),
                      std::bit_cast<std::uint64_t>(value));
        }
    }
}

TEST(Uri, OrdersByteWiseWithShorterPrefixFirst)
{
    // By the whole text: "proc1:0" sorts before "proc:1" because '1' < ':'.
    const std::vector<bmc::Uri> sorted{
        bmc::Uri("Z", "1"),    bmc::Uri("icb", "0"),   bmc::Uri("proc1", "0"),
        bmc::Uri("proc", "1"), bmc::Uri("proc", "10"), bmc::Uri("proc", "2"),
    };
    // No address starts at its sorted place. Among the proc ones, "proc:1" comes before "proc:10"
    // as its prefix, and "proc:10" before "proc:2" because the ids compare as text, not as
    // numbers.
    std::vector<bmc::Uri> shuffled{sorted[3], sorted[5], sorted[0],
                                   sorted[4], sorted[2], sorted[1]};
    std::sort(shuffled.begin(), shuffled.end());
    EXPECT_EQ(shuffled, sorted);

    std::map<bmc::Uri, int> byUri{{bmc::Uri("a", "b"), 1}};
    EXPECT_EQ(byUri.count(bmc::Uri("a", "b")), 1U);
    EXPECT_EQ(bmc::Uri("proc", "3").ToString(), "proc:3");
    EXPECT_EQ(bmc::c_localIcbUri.ToString(), "icb:0");
    EXPECT_EQ(bmc::c_localIcbUri.GetSubSystemStr(), "icb");
    EXPECT_EQ(bmc::c_localIcbUri.GetId(), "0");
}

TEST(FileNameRefusal, RefusesNamesThatLeaveOrNameTheirDirectory)
{
    const struct
    {
        // The name is a std::string so that it can hold a NUL. The last row gives the length 6
        // explicitly, as a plain literal would end at the NUL and arrive as "pr".
        std::string name;
        const char* refusal;
    } rows[] = {
        {"proc_1", ""},
        {"a..b", ""},
        {"", "empty board label"},
        {".", "board label \".\" names a directory"},
        {"..", "board label \"..\" names a directory"},
        {"a/..", "board label holds \"/\""},
        {std::string("pr\0c_1", 6), "board label holds a NUL character"},
    };
    for (const auto& row : rows)
    {
        // An empty result means that the name is accepted. Dots are refused just when they are the
        // whole name, so "a..b" passes, and "a/.." is refused for its slash.
        EXPECT_EQ(bmc::FileNameRefusal(row.name, "board label"), row.refusal) << row.name;
    }
}

template <typename E> void ExpectEveryValueNamed(std::initializer_list<E> values)
{
    const auto& table = istd::EnumMap<E>::items;
    // The equal sizes catch a table entry that is absent from the list, so a value added to a
    // table must be added to the call below too. The way back through FromName catches two values
    // that share a name.
    EXPECT_EQ(table.ValueToName().size(), values.size());
    for (E value : values)
    {
        const std::string& name = table.ToString(value);
        EXPECT_FALSE(name.empty());
        EXPECT_EQ(table.FromName(name), value) << name;
    }
}

TEST(NameTables, NameEveryValueOnceAndRefuseOthers)
{
    ExpectEveryValueNamed({bmc::eUnknownBoard, bmc::eProcessingBoard, bmc::ePowerSupplyBoard,
                           bmc::eIcbBoard, bmc::eIoBoard, bmc::eTimingBoard, bmc::eOsBoard});
    ExpectEveryValueNamed({bmc::eUnknownSensor, bmc::eVoltageSensor, bmc::eTemperatureSensor,
                           bmc::eCurrentSensor, bmc::eFanSensor, bmc::ePowerSensor});
    ExpectEveryValueNamed({bmc::eNoFirmware, bmc::eBootloaderFirmware, bmc::eApplicationFirmware,
                           bmc::eRecoveryFirmware});
    ExpectEveryValueNamed({bmc::eStatusUnknown, bmc::eStatusOk, bmc::eStatusInitializing,
                           bmc::eStatusFault, bmc::eStatusUpdating});
    ExpectEveryValueNamed({bmc::ePowerOff, bmc::ePowerOn, bmc::ePowerStandby});
    ExpectEveryValueNamed({bmc::eRedLedOff, bmc::eRedLedOn, bmc::eRedLedBlinking});

    EXPECT_EQ(istd::EnumMap<bmc::BoardType_e>::items.ToString(bmc::eOsBoard), "OS");
    EXPECT_EQ(istd::EnumMap<bmc::BoardType_e>::items.ToString(bmc::eIcbBoard), "ICB");
    // The numbers are part of the interface: the IPMI configuration gives a board's type as such a
    // number, for example type="243" for the OS board.
    EXPECT_EQ(istd::EnumMap<bmc::BoardType_e>::items.FromInteger(243), bmc::eOsBoard);
    EXPECT_EQ(istd::EnumMap<bmc::BoardType_e>::items.FromInteger(44), bmc::eIcbBoard);
    EXPECT_EQ(istd::EnumMap<bmc::SensorType_e>::items.FromInteger(2), bmc::eTemperatureSensor);
    EXPECT_THROW(istd::EnumMap<bmc::BoardType_e>::items.ToString(static_cast<bmc::BoardType_e>(7)),
                 istd::Exception);
}

TEST(BoardPool, InstanceThrowsUntilAPoolIsInstalled)
{
    // The installed pool is shared by the whole process, so it is cleared first and the result
    // does not depend on what ran before.
    bmc::BoardPool::Install(nullptr);
    EXPECT_THROW(bmc::BoardPool::Instance(), istd::Exception);
}

} // namespace
