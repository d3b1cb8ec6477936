/*
 * Checks that ReadingHistory keeps a bounded ring of samples for each path and gives them back
 * oldest first, as a list or as JSON. Samples enter through Record under a path such as "fans", or
 * through RecordBoard, which files each sensor under boards/NAME/sensors/ID_n and works through a
 * BoardSeries that the caller keeps from pass to pass. The capacity is set before anything is
 * recorded, either directly or from the monitor element of a configuration. Setting it drops the
 * rings, so several tests check that a kept BoardSeries finds its way to the new ones. Times are
 * passed in by hand, so no result depends on the clock.
 */
#include "modules/reading_history.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "platform/icfg/configuration.hpp"
#include "tests/fakes/log_capture.hpp"

namespace
{

using Clock = std::chrono::system_clock;

// Small whole seconds since the epoch make the expected times easy to read: At(101) comes back as
// a sample whose seconds are 101.
Clock::time_point At(std::int64_t seconds)
{
    return Clock::time_point(std::chrono::seconds(seconds));
}

std::vector<std::uint32_t> Times(const std::vector<ReadingHistory::Sample>& samples)
{
    std::vector<std::uint32_t> times;
    for (const auto& sample : samples)
    {
        times.push_back(sample.seconds);
    }
    return times;
}

// One reading of a board's sensor, through a series found for it alone.
void RecordSensor(ReadingHistory& history, std::string_view board, std::int32_t sensorId,
                  double value, Clock::time_point time)
{
    // The series starts out empty on each call, so the ring has to be found from the board name
    // and sensor identifier, never from an earlier call.
    ReadingHistory::BoardSeries series;
    const ReadingHistory::PassReading sample{0, sensorId, value};
    history.RecordBoard(series, board, {&sample, 1}, time);
}

} // namespace

TEST(ReadingHistory, FullRingOverwritesItsOldestAndReadsOldestFirst)
{
    // Wrapping twice over shows the oldest-first order at every position of the write index.
    ReadingHistory history;
    // With room for 3, the fourth and the seventh write each start a new round. After i = 5 the
    // ring holds 103, 104 and 105; after i = 7 it holds 105 to 107.
    history.SetCapacity(3);
    const std::string path = "boards/proc1/sensors/ID_2";
    ReadingHistory::BoardSeries series; // kept, as a pass keeps it
    for (int i = 1; i <= 7; ++i)
    {
        const ReadingHistory::PassReading sample{0, 2, 10.0 * i};
        history.RecordBoard(series, "proc1", {&sample, 1}, At(100 + i));
        const std::vector<ReadingHistory::Sample> samples = history.Samples(path);
        // The size grows 1, 2, 3 and then stays at 3. It is asserted because back() on an empty
        // list would be undefined.
        ASSERT_EQ(samples.size(), static_cast<std::size_t>(std::min(i, 3)));
        EXPECT_EQ(samples.back().seconds, static_cast<std::uint32_t>(100 + i));
        EXPECT_FLOAT_EQ(samples.back().value, 10.0f * i);
    }
    EXPECT_EQ(Times(history.Samples(path)), (std::vector<std::uint32_t>{105, 106, 107}));
    // A path has to match in full: neither another identifier nor the bare start "ID_" may return
    // the samples of ID_2.
    EXPECT_TRUE(history.Samples("boards/proc1/sensors/ID_3").empty());
    EXPECT_TRUE(history.Samples("boards/proc1/sensors/ID_").empty());
}

// Rings that fill block by block: every capacity, filled short of it, to it, and wrapped past
// it at several write positions, reads back the last CAPACITY samples oldest first.
struct FillCase
{
    std::size_t capacity;
    std::size_t recorded;
};

// Adds nothing to the base; it only gives the parameterized test below a fixture name and its
// parameter type.
class ReadingHistoryFill : public testing::TestWithParam<FillCase>
{
};

TEST_P(ReadingHistoryFill, KeepsTheNewestSamplesOldestFirst)
{
    const auto [capacity, recorded] = GetParam();
    ReadingHistory history;
    history.SetCapacity(capacity);
    for (std::size_t i = 0; i < recorded; ++i)
    {
        // The index serves as both value and time, so the last loop can tell whether each value
        // stayed with its own time when the ring wrapped.
        history.Record("fans", static_cast<double>(i), At(static_cast<std::int64_t>(i)));
    }
    std::vector<std::uint32_t> expected;
    // For capacity 9 and 20 samples this starts at 11 and expects 11 to 19. The comparison comes
    // first because the sizes are unsigned: 15 - 16 would wrap to a huge start and leave the
    // expected list empty.
    for (std::size_t i = recorded > capacity ? recorded - capacity : 0; i < recorded; ++i)
    {
        expected.push_back(static_cast<std::uint32_t>(i));
    }
    const std::vector<ReadingHistory::Sample> samples = history.Samples("fans");
    EXPECT_EQ(Times(samples), expected);
    for (const ReadingHistory::Sample& sample : samples)
    {
        EXPECT_FLOAT_EQ(sample.value, static_cast<float>(sample.seconds));
    }
}

// The pairs stop one short of the capacity (16, 15), land exactly on it (17, 17) or run past it.
// With 515 and 532 samples, the first 17 are overwritten and 17 to 531 remain.
INSTANTIATE_TEST_SUITE_P(Capacities, ReadingHistoryFill,
                         testing::Values(FillCase{1, 3}, FillCase{8, 8}, FillCase{9, 9},
                                         FillCase{9, 20}, FillCase{16, 15}, FillCase{17, 17},
                                         FillCase{100, 64}, FillCase{100, 173}, FillCase{360, 360},
                                         FillCase{360, 1000}, FillCase{515, 515 + 17}));

TEST(ReadingHistory, SeriesAreKeptApartByPath)
{
    ReadingHistory history;
    history.SetCapacity(4);
    RecordSensor(history, "proc1", 1, 1.0, At(1));
    // "proc1" is the beginning of "proc10", and both use the same sensor identifier and time, so
    // only the whole board name can keep the two series apart.
    RecordSensor(history, "proc10", 1, 2.0, At(1));
    history.Record("fans", 4500.0, At(1));
    ASSERT_EQ(history.Samples("boards/proc1/sensors/ID_1").size(), 1u);
    EXPECT_FLOAT_EQ(history.Samples("boards/proc10/sensors/ID_1")[0].value, 2.0f);
    EXPECT_FLOAT_EQ(history.Samples("fans")[0].value, 4500.0f);
}

TEST(ReadingHistory, KeptSeriesAreFoundAgainForANewCapacityOrBoardName)
{
    ReadingHistory history;
    history.SetCapacity(4);
    ReadingHistory::BoardSeries series;
    // The first number runs with the place in the list, 0 then 1, while the second is the sensor
    // identifier that ends up in the path.
    const std::vector<ReadingHistory::PassReading> samples{{0, 1, 1.0}, {1, 7, 7.0}};
    history.RecordBoard(series, "proc1", samples, At(1));
    history.SetCapacity(4); // drops the rings the series points at
    history.RecordBoard(series, "proc1", samples, At(2));
    // Only time 2 is left: the sample of time 1 went with the dropped rings, and the second pass
    // reached the new ring through the same series object.
    EXPECT_EQ(Times(history.Samples("boards/proc1/sensors/ID_1")), (std::vector<std::uint32_t>{2}));
    EXPECT_EQ(Times(history.Samples("boards/proc1/sensors/ID_7")), (std::vector<std::uint32_t>{2}));
    // Another board at the recorder's address has series of its own.
    history.RecordBoard(series, "proc2", samples, At(3));
    // The pass at time 3 used the same series object under the name proc2, so a sample of time 3
    // here would mean that the old rings were reused without checking the name.
    EXPECT_EQ(Times(history.Samples("boards/proc1/sensors/ID_7")), (std::vector<std::uint32_t>{2}));
    ASSERT_EQ(Times(history.Samples("boards/proc2/sensors/ID_7")), (std::vector<std::uint32_t>{3}));
    EXPECT_FLOAT_EQ(history.Samples("boards/proc2/sensors/ID_7")[0].value, 7.0f);
}

TEST(ReadingHistory, CapacityZeroRecordsNothingAndANewCapacityDropsTheOld)
{
    ReadingHistory history;
    history.SetCapacity(2);
    history.Record("fans", 1.0, At(1));
    // Zero turns recording off and also drops the sample of time 1. Going on to 5 brings neither
    // earlier sample back, so time 3 stands alone at the end.
    history.SetCapacity(0);
    history.Record("fans", 2.0, At(2));
    EXPECT_TRUE(history.Samples("fans").empty());
    history.SetCapacity(5);
    history.Record("fans", 3.0, At(3));
    EXPECT_EQ(Times(history.Samples("fans")), (std::vector<std::uint32_t>{3}));
}

TEST(ReadingHistory, AReloadKeepsTheHistoryUnlessTheCapacityChanges)
{
    fakes::LogCapture capture;
    ReadingHistory history;
    const auto config = [](const char* samples)
    {
        return icfg::Configuration::FromText(std::string("<cfg><monitor><history samples=\"") +
                                                 samples + "\"/></monitor></cfg>",
                                             "test.xml");
    };
    history.Configure(config("4"), 60);
    history.Record("fans", 1.0, At(1));
    // An empty result means that the capacity stayed at 4 and the samples were kept. When it
    // changes, the result is the capacity that was given up: 4 on going to 9.
    EXPECT_FALSE(history.Reconfigure(config("4"), 60).has_value());
    EXPECT_EQ(Times(history.Samples("fans")), (std::vector<std::uint32_t>{1}));
    EXPECT_EQ(history.Reconfigure(config("9"), 60), std::optional<std::size_t>(4));
    EXPECT_EQ(history.Capacity(), 9u);
    EXPECT_TRUE(history.Samples("fans").empty());
}

TEST(ReadingHistory, ABoardThatLeavesTakesItsSeriesAndKeptSeriesFindTheirRingsAgain)
{
    ReadingHistory history;
    history.SetCapacity(4);
    ReadingHistory::BoardSeries kept;
    ReadingHistory::BoardSeries leaving;
    const std::vector<ReadingHistory::PassReading> samples{{0, 1, 1.0}};
    history.RecordBoard(kept, "proc10", samples, At(1));
    history.RecordBoard(leaving, "proc1", samples, At(1));
    // The closing slash matters: without it, "boards/proc1" would also be the beginning of every
    // path of proc10.
    history.ForgetBelow("boards/proc1/");
    EXPECT_TRUE(history.Samples("boards/proc1/sensors/ID_1").empty());
    // A pass still holding the series of the board that left records into a new ring.
    history.RecordBoard(leaving, "proc1", samples, At(2));
    // The series of proc10 was not forgotten, so this sample joins its old ring and gives times 1
    // and 2, while proc1 starts afresh with time 2 alone.
    history.RecordBoard(kept, "proc10", samples, At(2));
    EXPECT_EQ(Times(history.Samples("boards/proc10/sensors/ID_1")),
              (std::vector<std::uint32_t>{1, 2}));
    EXPECT_EQ(Times(history.Samples("boards/proc1/sensors/ID_1")), (std::vector<std::uint32_t>{2}));
}

TEST(ReadingHistory, JsonGivesSecondsAndNullForNoReading)
{
    ReadingHistory history;
    history.SetCapacity(8);
    history.Record("fans", 12.03, At(1700000000));
    history.Record("fans", std::numeric_limits<double>::quiet_NaN(), At(1700000001));
    history.Record("fans", -1e300, At(1700000002)); // beyond a float: no usable number either
    // JSON has no way to write NaN or infinity, so a sample without a usable number appears as
    // null and still keeps its time. The 12.03 must come out without the stray digits of its
    // nearest float.
    EXPECT_EQ(history.SamplesJson("fans"),
              "[[1700000000,12.03],[1700000001,null],[1700000002,null]]\n");
    // An unknown path gives an empty array, so a reader of the JSON needs no special case for it.
    EXPECT_EQ(history.SamplesJson("boards/none"), "[]\n");
}

struct CapacityCase
{
    // Becomes the last part of the test's name, so it has to be unique among the rows and made of
    // letters and digits only.
    const char* name;
    const char* monitor; // the monitor element's content
    std::size_t expected;
};

class ReadingHistoryConfiguration : public testing::TestWithParam<CapacityCase>
{
};

TEST_P(ReadingHistoryConfiguration, TakesTheSamplesOfTheMonitorElement)
{
    fakes::LogCapture capture;
    ReadingHistory history;
    // No row with a number of its own expects 7, so a Configure that left the capacity untouched
    // would be noticed.
    history.SetCapacity(7);
    history.Configure(icfg::Configuration::FromText(std::string("<cfg><monitor>") +
                                                        GetParam().monitor + "</monitor></cfg>",
                                                    "test.xml"),
                      60);
    EXPECT_EQ(history.Capacity(), GetParam().expected);
}

// Without a samples attribute, the capacity is an hour of passes: 3600 / 10 = 360, and 3600 / 7 =
// 514.3 rounds up to 515. A period of 0 counts as one second and gives 3600. A usable samples
// value wins over the period, 0 included; text or a negative number falls back to 60, and too
// large a number is cut to c_maxSamples.
INSTANTIATE_TEST_SUITE_P(
    Cases, ReadingHistoryConfiguration,
    testing::Values(CapacityCase{"Absent", "", 60}, CapacityCase{"NoAttribute", "<history/>", 60},
                    CapacityCase{"AnHourOfPasses", "<frequency>10</frequency>", 360},
                    CapacityCase{"AnHourRoundedUp", "<frequency>7</frequency>", 515},
                    CapacityCase{"PeriodBelowOneSecond", "<frequency>0</frequency>", 3600},
                    CapacityCase{"SamplesBeatThePeriod",
                                 "<frequency>10</frequency><history samples=\"5\"/>", 5},
                    CapacityCase{"Decimal", "<history samples=\"120\"/>", 120},
                    CapacityCase{"Off", "<history samples=\"0\"/>", 0},
                    CapacityCase{"NotANumber", "<history samples=\"lots\"/>", 60},
                    CapacityCase{"Negative", "<history samples=\"-5\"/>", 60},
                    CapacityCase{"AboveTheMaximum", "<history samples=\"10000000\"/>",
                                 ReadingHistory::c_maxSamples}),
    [](const testing::TestParamInfo<CapacityCase>& row) { return row.param.name; });
