// The samples of the cached boards and sensors.
#include "daemon/daemon_metrics.hpp"

#include <gtest/gtest.h>

namespace
{

// Feeds hand-built boards and sensors to CollectBoards and searches the resulting text for
// complete sample lines. The first test uses fixed times, so the expected ages are exact, and
// covers a full sensor, an invalid one and a board never reached. The second runs two scrapes with
// one SensorLabels object, since that object carries state from one scrape to the next.
TEST(CollectBoards, WritesValueThresholdsStateAgeAndErrorsPerSensor)
{
    using Clock = ReadingCache::Clock;
    // Fixed points instead of the real clock: now is 100 s after start, the age expected of a
    // sensor that never had a valid reading.
    const Clock::time_point start = Clock::time_point(std::chrono::seconds(1000));
    const Clock::time_point now = start + std::chrono::seconds(100);

    ReadingCache::CachedBoard up(bmc::Uri("proc", "1"));
    up.shortName = "proc1";
    up.up = true;
    ReadingCache::CachedSensor hot;
    hot.id = 3;
    // The quotes force label escaping; the expected labels hold them with a backslash.
    hot.name = "CPU \"die\"";
    hot.type = bmc::eTemperatureSensor;
    hot.units = "degrees C";
    hot.reading = bmc::SensorReading(71.5);
    hot.limits.highNonCritical = bmc::SensorReading(70);
    hot.limits.highNonRecoverable = bmc::SensorReading(90);
    // The band is set by hand, not worked out from 71.5 against the limit of 70. The state sample
    // must show this stored band, as 4.
    hot.band = bmc::c_bandAboveHighNonCritical;
    hot.lastValid = now - std::chrono::seconds(4);
    hot.readErrors = 2;
    ReadingCache::CachedSensor invalid;
    invalid.id = 4;
    // A number outside the named types must give the label "unknown". Reading and last valid time
    // stay at their defaults.
    invalid.type = static_cast<bmc::SensorType_e>(99);
    up.sensors = {hot, invalid};
    ReadingCache::CachedBoard never(bmc::Uri("psu", "2")); // never reached: its label names it

    SensorLabels kept;
    metrics::Exposition out;
    CollectBoards(out, {up, never}, now, start, kept);
    const std::string text = out.Text();
    const std::string labels =
        R"(board="proc1",sensor="3",name="CPU \"die\"",type="temperature",units="degrees C")";
    for (
        const std::string& line : std::vector<std::string>{
            "talvor_board_up{board=\"proc1\"} 1",
            "talvor_board_up{board=\"psu_2\"} 0",
            "talvor_sensor_value{" + labels + "} 71.5",
            "talvor_sensor_threshold{" + labels + ",level=\"hnc\"} 70",
            "talvor_sensor_threshold{" + labels + ",level=\"hnr\"} 90",
            "talvor_sensor_state{" + labels + "} 4",
            "talvor_sensor_reading_age_seconds{" + labels + "} 4",
            "talvor_sensor_read_errors_total{" + labels + "} 2",
            // Never valid: no value, aged from the start, its band says why.
            R"(talvor_sensor_state{board="proc1",sensor="4",name="",type="unknown",units=""} 7)",
            R"(talvor_sensor_reading_age_seconds{board="proc1",sensor="4",name="",type="unknown",units=""} 100)",
        })
    {
        // The added newline makes the value match to its end: without it, an expected age of 4
        // would also match 40.
        EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
    }
    EXPECT_EQ(text.find("level=\"lnc\""), std::string::npos); // thresholds not set are left out
    // The invalid sensor must have no value sample at all, not one with a placeholder number.
    EXPECT_EQ(text.find("talvor_sensor_value{board=\"proc1\",sensor=\"4\""), std::string::npos);
}

TEST(CollectBoards, KeptLabelsFollowARenamedSensorAndABoardThatGoes)
{
    // The labels kept between scrapes go by place in the walk: a change there must show.
    const auto board = [](const char* id, const char* name, const char* sensorName)
    {
        ReadingCache::CachedBoard cached(bmc::Uri("proc", id));
        cached.shortName = name;
        cached.up = true;
        ReadingCache::CachedSensor sensor;
        sensor.id = 1;
        sensor.name = sensorName;
        sensor.reading = bmc::SensorReading(1);
        cached.sensors = {sensor};
        return cached;
    };
    const auto scrape = [](const std::vector<ReadingCache::CachedBoard>& boards, SensorLabels& kept)
    {
        metrics::Exposition out;
        const auto now = ReadingCache::Clock::now();
        // One time serves as both now and start, because this test does not look at ages.
        CollectBoards(out, boards, now, now, kept);
        return out.Text();
    };
    SensorLabels kept;
    scrape({board("1", "p1", "Inlet"), board("2", "p2", "Outlet")}, kept);
    // p2 moves from the second place to the first, where p1 was, and its sensor is renamed. Labels
    // reused by place alone would still say Inlet.
    const std::string text = scrape({board("2", "p2", "Exhaust")}, kept);
    EXPECT_NE(text.find(R"(talvor_sensor_value{board="p2",sensor="1",name="Exhaust",)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Inlet"), std::string::npos);
    // Inlet would be left from the place and Outlet from the same sensor before its renaming, so
    // the two checks catch different stale labels.
    EXPECT_EQ(text.find("Outlet"), std::string::npos);
}

} // namespace
