// The samples of the cached boards and sensors.
#include "daemon/daemon_metrics.hpp"

#include <gtest/gtest.h>

#include "platform/metrics/gzip.hpp"

namespace
{

// Checks the metrics text that CollectBoards makes from cached boards, along with the choice of
// metric family by QuantityOf and the reading of the Accept-Encoding header by AcceptsGzip. Rack
// supplies one board that answers, with three sensors, and one that was never reached; a test may
// alter it before Scrape renders either the readings or the thresholds. ExpectLines then looks for
// the wanted samples, and separate searches make sure that unwanted ones are absent. The test of
// kept labels builds its own boards, because it needs one SensorLabels to live through two
// scrapes.
struct Rack
{
    ReadingCache::CachedBoard up{bmc::Uri("proc", "1")};
    ReadingCache::CachedBoard never{bmc::Uri("psu", "2")}; // never reached, named by the pool
    // Keyed by the board's short name. Only proc1 gets an entry, so psu2 is collected without any
    // facts.
    std::map<std::string, BoardFacts::Facts> facts;

    Rack()
    {
        up.shortName = "proc1";
        up.up = true;
        ReadingCache::CachedSensor hot;
        hot.id = 3;
        hot.name = "CPU \"die\"";
        hot.type = bmc::eTemperatureSensor;
        hot.units = "C"; // as IPMI writes it; the simulator's "degrees C" goes to the same family
        // 71.5 lies above the non-critical limit of 70 and below the non-recoverable one of 90,
        // which agrees with the band set by hand below. The two limits left unset must yield no
        // threshold sample.
        hot.reading = bmc::SensorReading(71.5);
        hot.limits.highNonCritical = bmc::SensorReading(70);
        hot.limits.highNonRecoverable = bmc::SensorReading(90);
        hot.band = bmc::c_bandAboveHighNonCritical;
        // The quarter second is there to show that milliseconds survive the conversion:
        // 1700000000250 ms has to come out as 1700000000.25 s.
        hot.lastValid =
            ReadingCache::Clock::time_point(std::chrono::milliseconds(1'700'000'000'250));
        hot.readErrors = 2;
        ReadingCache::CachedSensor rail;
        rail.id = 5;
        rail.name = "12V";
        rail.type = bmc::eVoltageSensor;
        rail.units = "V";
        // 10.9 is under the low critical limit of 11.04, hence the band below. The sensor's
        // lastValid is left at its default, which the readings test uses to show that no timestamp
        // is written for it.
        rail.reading = bmc::SensorReading(10.9);
        rail.limits.lowCritical = bmc::SensorReading(11.04);
        rail.band = bmc::c_bandBelowLowCritical;
        ReadingCache::CachedSensor odd; // a type the daemon has no family for
        odd.id = 4;
        // The cast makes a value outside the types the daemon maps, so the sensor has to land in
        // the generic family with its type and units as labels.
        odd.type = static_cast<bmc::SensorType_e>(99);
        odd.units = "%";
        odd.reading = bmc::SensorReading(12);
        odd.limits.highCritical = bmc::SensorReading(95);
        // The sensor without a family stands between the two that have one, so the walk has to go
        // on past it to reach the voltage rail.
        up.sensors = {hot, odd, rail};
        never.shortName = "psu2";
        BoardFacts::Facts proc;
        proc.address = "proc:1";
        proc.type = bmc::eProcessingBoard;
        proc.prefix = "DSP";
        proc.firmware = bmc::eApplicationFirmware;
        proc.power = bmc::ePowerOff;
        facts["proc1"] = proc;
    }

    // Each call starts with fresh labels and copies both boards as they are at that moment, so a
    // change made to the rack before the call shows in the text.
    std::string Scrape(BoardSamples_e samples)
    {
        SensorLabels kept;
        metrics::Exposition out;
        CollectBoards(out, {up, never}, facts, kept, samples);
        return out.Text();
    }
};

void ExpectLines(const std::string& text, const std::vector<std::string>& lines)
{
    for (const std::string& line : lines)
    {
        // The added line feed pins the end of the value: an expected "} 7" is not satisfied by "}
        // 71.5". The whole text is printed on failure, since the sample at fault may be there with
        // another value.
        EXPECT_NE(text.find(line + "\n"), std::string::npos) << line << "\n" << text;
    }
}

TEST(CollectBoards, ReadingsGoToOneFamilyPerQuantityWithTheBoardsStates)
{
    Rack rack;
    const std::string text = rack.Scrape(BoardSamples_e::eReadings);
    // The raw string holds the backslashes as they must appear in the output, where the quotes
    // inside a label value are escaped.
    const std::string hot = R"(board="proc1",sensor="3",name="CPU \"die\"")";
    const std::string stateHelp = "# HELP talvor_sensor_state Band of the last reading: 0 normal, "
                                  "1-3 below LNC/LC/LNR, 4-6 above HNC/HC/HNR, 7 no valid reading.";
    ExpectLines(
        text,
        {
            R"(talvor_board_up{board="proc1"} 1)",
            R"(talvor_board_up{board="psu2"} 0)",
            R"(talvor_board_power_state{board="proc1",state="on"} 0)",
            R"(talvor_board_power_state{board="proc1",state="off"} 1)",
            R"(talvor_board_info{board="proc1",address="proc:1",type="proc",prefix="DSP",firmware="application"} 1)",
            "talvor_sensor_temperature_celsius{" + hot + "} 71.5",
            R"(talvor_sensor_volts{board="proc1",sensor="5",name="12V"} 10.9)",
            R"(talvor_sensor_value{board="proc1",sensor="4",name="",type="unknown",units="%"} 12)",
            stateHelp,
            "talvor_sensor_state{" + hot + "} 4",
            R"(talvor_sensor_state{board="proc1",sensor="5",name="12V"} 2)",
            "talvor_sensor_last_valid_timestamp_seconds{" + hot + "} 1700000000.25",
            "talvor_sensor_read_errors_total{" + hot + "} 2",
        });
    // Searches the complete text, help lines included, so the readings must not mention the
    // threshold families at all.
    EXPECT_EQ(text.find("threshold"), std::string::npos) << text;
    // Never valid: no time of a valid reading.
    EXPECT_EQ(text.find(R"(talvor_sensor_last_valid_timestamp_seconds{board="proc1",sensor="5")"),
              std::string::npos);
}

TEST(CollectBoards, ABoardThatStoppedAnsweringShowsNoReadingNotItsLastOne)
{
    Rack rack;
    // Only the up flag changes; the cached reading of 71.5 and its band stay in place. The
    // collector therefore has to go by the flag and report state 7, while the time of the last
    // valid reading is still given.
    rack.up.up = false;
    const std::string text = rack.Scrape(BoardSamples_e::eReadings);
    const std::string hot = R"(board="proc1",sensor="3",name="CPU \"die\"")";
    EXPECT_EQ(text.find("talvor_sensor_temperature_celsius{" + hot), std::string::npos) << text;
    ExpectLines(text, {"talvor_sensor_state{" + hot + "} 7",
                       "talvor_sensor_last_valid_timestamp_seconds{" + hot + "} 1700000000.25"});
}

TEST(CollectBoards, ThresholdsGoToTheirOwnFamiliesAndOnlyThoseThatAreSet)
{
    Rack rack;
    const std::string text = rack.Scrape(BoardSamples_e::eThresholds);
    const std::string hot = R"(board="proc1",sensor="3",name="CPU \"die\"")";
    ExpectLines(
        text,
        {
            "talvor_sensor_temperature_threshold_celsius{" + hot + ",level=\"hnc\"} 70",
            "talvor_sensor_temperature_threshold_celsius{" + hot + ",level=\"hnr\"} 90",
            R"(talvor_sensor_threshold_volts{board="proc1",sensor="5",name="12V",level="lc"} 11.04)",
            R"(talvor_sensor_threshold{board="proc1",sensor="4",name="",type="unknown",units="%",level="hc"} 95)",
        });
    // The temperature sensor has only its two high limits set, so a low non-critical sample would
    // mean that an unset limit was written out.
    EXPECT_EQ(text.find("level=\"lnc\""), std::string::npos);
    // Board and state samples belong to the readings, and their absence here shows that the two
    // kinds of scrape do not overlap.
    EXPECT_EQ(text.find("talvor_board_up"), std::string::npos);
    EXPECT_EQ(text.find("talvor_sensor_state"), std::string::npos);
}

// A family of its own is given only when type and units agree on a quantity the name promises.
// Millivolts on a voltage sensor go to the generic family, as their number would be wrong by a
// factor of 1000 under a name that says volts.
TEST(QuantityOf, TheBackendsUnitsTextsMeetInOneFamily)
{
    struct Row
    {
        bmc::SensorType_e type;
        const char* units;
        const char* family;
    };
    for (const Row& row : std::vector<Row>{
             {bmc::eTemperatureSensor, "degrees C", "talvor_sensor_temperature_celsius"},
             {bmc::eTemperatureSensor, "C", "talvor_sensor_temperature_celsius"},
             {bmc::eTemperatureSensor, "F", "talvor_sensor_value"}, // not converted
             {bmc::eVoltageSensor, "V", "talvor_sensor_volts"},
             {bmc::eVoltageSensor, "mV", "talvor_sensor_value"},
             {bmc::eCurrentSensor, "A", "talvor_sensor_amperes"},
             {bmc::ePowerSensor, "W", "talvor_sensor_watts"},
             {bmc::eFanSensor, "RPM", "talvor_sensor_fan_speed_rpm"},
             {bmc::eVoltageSensor, "A", "talvor_sensor_value"}, // type and units disagree
         })
    {
        // Compares the characters rather than the pointers, which would differ or match by chance
        // of where the literals are stored.
        EXPECT_STREQ(QuantityOf(row.type, row.units).value, row.family) << row.units;
    }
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
        sensor.type = bmc::eVoltageSensor;
        sensor.units = "V";
        sensor.reading = bmc::SensorReading(1);
        cached.sensors = {sensor};
        return cached;
    };
    const auto scrape = [](const std::vector<ReadingCache::CachedBoard>& boards, SensorLabels& kept)
    {
        metrics::Exposition out;
        CollectBoards(out, boards, {}, kept, BoardSamples_e::eReadings);
        return out.Text();
    };
    SensorLabels kept;
    // The text of this scrape is dropped; the call is made to fill the kept labels, with p1 in
    // first place and p2 in second.
    scrape({board("1", "p1", "Inlet"), board("2", "p2", "Outlet")}, kept);
    // Board p2 now stands where p1 was and its sensor has a new name, while the sensor id is 1
    // throughout. Labels reused by place alone would give p1 and Inlet here, and labels reused by
    // board alone would give Outlet.
    const std::string text = scrape({board("2", "p2", "Exhaust")}, kept);
    EXPECT_NE(text.find(R"(talvor_sensor_volts{board="p2",sensor="1",name="Exhaust"} 1)"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("Inlet"), std::string::npos);
    EXPECT_EQ(text.find("Outlet"), std::string::npos);
}

// The rows cover case, position in a list, the wildcard and the weight. A weight of zero refuses
// the coding however many decimals it has, while 0.001 still accepts it, and the name must match
// as a whole, so "x-gzip-like" does not count.
TEST(AcceptsGzip, ReadsTheHeaderAsClientsWriteIt)
{
    struct Row
    {
        const char* header;
        bool accepted;
    };
    for (const Row& row : std::vector<Row>{{"gzip", true},
                                           {"deflate, GZIP;q=0.5", true},
                                           {"*", true},
                                           {"", false},
                                           {"identity", false},
                                           {"gzip;q=0", false},
                                           {"gzip; q=0.000", false},
                                           {"gzip;q=0.001", true},
                                           {"x-gzip-like", false}})
    {
        EXPECT_EQ(metrics::AcceptsGzip(row.header), row.accepted) << row.header;
    }
}

} // namespace
