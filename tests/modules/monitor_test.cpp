// The monitor's settings, filter, threshold messages and notifications.
#include <chrono>
#include <limits>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "tests/modules/monitor_fixture.hpp"

namespace monitor_test
{
namespace
{

using istd::LogLevel_e;

// The address "proc", "1" appears in three spellings: the log label and file name are proc_1,
// while the notification paths and the fake pool use proc1.
const bmc::Uri c_proc1("proc", "1");

// Picks the threshold messages out of the captured log by their common start, which crossings and
// returns to normal share. Level, text and order are kept, and other lines of a pass do not
// disturb the counts.
std::vector<fakes::LogEntry> ThresholdMessages(const fakes::LogCapture& capture)
{
    std::vector<fakes::LogEntry> out;
    for (const fakes::LogEntry& entry : capture.Logs())
    {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test that does not scan the whole text.
        if (entry.text.rfind("Sensor value is ", 0) == 0)
        {
            out.push_back(entry);
        }
    }
    return out;
}

// The threshold message CAPTURE holds: exactly one at LEVEL with TEXT, or none when LEVEL is empty.
void ExpectThresholdMessage(const fakes::LogCapture& capture,
                            const std::optional<LogLevel_e>& level, const std::string& text)
{
    const auto messages = ThresholdMessages(capture);
    if (level)
    {
        // The count must hold before messages[0] is read. A failed ASSERT returns from this helper
        // only, so the calling test goes on with its next row or step.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].level, *level);
        EXPECT_EQ(messages[0].text, text);
    }
    else
    {
        // The streamed part is evaluated only when the check fails, so front() is never called on
        // an empty vector.
        EXPECT_TRUE(messages.empty()) << messages.front().text;
    }
}

class MonitorTest : public MonitorFixture
{
protected:
    // Looks the sensor up in the pool on each call and checks neither step for null, so the loaded
    // rack must hold board proc:1 with this id. The caller does not own the result.
    bmc::Sensor* Sensor(bmc::SensorId id) const
    {
        return bmc::BoardPool::Instance().GetBoard(c_proc1)->GetSensor(id);
    }
};

// One pass per reading: the crossing messages and the notifications of a sensor that climbs
// through its three upper limits and comes back.
TEST_F(MonitorTest, ThresholdSequenceMessagesAndNotifications)
{
    struct Step
    {
        double reading;
        // Empty when the pass must log no threshold message; MESSAGE is then not compared.
        std::optional<LogLevel_e> level;
        std::string message;
        std::string node; // "" when nothing is notified
        int type;
    };
    const std::string hnc =
        "Sensor value is above HNC (id = proc_1[1]:CPU Temp; value = 75 C; HNC = 70)";
    const std::string hc =
        "Sensor value is above HC (id = proc_1[1]:CPU Temp; value = 85 C; HC = 80)";
    const std::string hnr =
        "Sensor value is above HNR (id = proc_1[1]:CPU Temp; value = 95 C; HNR = 90)";
    const std::string normal =
        "Sensor value is is back to normal. (id = proc_1[1] - CPU Temp;value = 60 C)";
    // Messages and notifications follow different rules. 75 passes HNC (70) and gives both; 78 is
    // still above HNC, so it gives no message, but the changed reading is notified on the same
    // node. Falling from 95 to 85 moves the notification from "hnr" to "hc" without a message,
    // because the sensor is still beyond a limit. 60 is inside the band and gives the return
    // message on node "value"; the second 60 is no change and notifies nothing.
    const Step steps[] = {
        {65, std::nullopt, "", "value", 0},
        {75, LogLevel_e::eWarning, hnc, "hnc", 1},
        {78, std::nullopt, "", "hnc", 1},
        {85, LogLevel_e::eWarning, hc, "hc", 1},
        {95, LogLevel_e::eWarning, hnr, "hnr", 1},
        {85, std::nullopt, "", "hc", 1},
        {60, LogLevel_e::eInfo, normal, "value", 0},
        {60, std::nullopt, "", "", 0},
    };

    const auto monitor = Monitor::CreateUnstarted();
    ASSERT_TRUE(Configure(*monitor, NoFilters()));
    // Subscribed before the first pass, because the first reading of 65 must already arrive as a
    // notification.
    Recorder& recorder = Subscribe();
    fakes::LogCapture capture;
    int pass = 0;
    for (const Step& step : steps)
    {
        SCOPED_TRACE("pass " + std::to_string(++pass) + ", reading " +
                     std::to_string(step.reading));
        m_pool->SetSensorValue("proc1", 1, step.reading);
        // The log and the recorder are emptied before the pass, so that the checks below see what
        // this step alone caused.
        capture.Clear();
        recorder.Take();
        monitor->LogSensors();

        ExpectThresholdMessage(capture, step.level, step.message);

        // A pass covers the other sensors too, and their first readings are notified in the first
        // step. Only those of sensor 1 are counted here.
        std::vector<Received> mine;
        for (const Received& r : recorder.Take())
        {
            // The closing slash belongs to the test: without it ID_1 would also match an id such
            // as ID_10.
            if (r.path.rfind("boards/proc1/sensors/ID_1/", 0) == 0)
            {
                mine.push_back(r);
            }
        }
        if (step.node.empty())
        {
            EXPECT_TRUE(mine.empty()) << mine.front().path;
        }
        else
        {
            ASSERT_EQ(mine.size(), 1u);
            EXPECT_EQ(mine[0].path, "boards/proc1/sensors/ID_1/" + step.node);
            EXPECT_EQ(mine[0].type, step.type);
            EXPECT_DOUBLE_EQ(mine[0].value, step.reading);
        }
    }
}

// The message check of one reading against the previous one.
TEST_F(MonitorTest, CriticalValueMessages)
{
    struct Row
    {
        const char* what;
        bmc::SensorId sensor;
        bool hasLast;
        // Has a meaning only when hasLast is true; the first row carries 0.0 just to fill the
        // place.
        double last;
        double value;
        std::optional<LogLevel_e> level;
        std::string message;
    };
    // A reading beyond several limits gives one message, which names the outermost: 95 exceeds 70,
    // 80 and 90 and is reported against HNR. A reading equal to a limit counts as inside, so 75 to
    // 70 is a return to normal, while 65 to 70 is nothing. On the low side -15 is below both LNC
    // (0) and LC (-10) and names LC. Sensor 3 goes straight to its HNC of 2 or its LNC of 0.1, as
    // its outer limits are invalid.
    const Row rows[] = {
        {"first reading beyond a limit", 1, false, 0.0, 95, LogLevel_e::eWarning,
         "Sensor value is above HNR (id = proc_1[1]:CPU Temp; value = 95 C; HNR = 90)"},
        {"equal to HNC after above it", 1, true, 75, 70, LogLevel_e::eInfo,
         "Sensor value is is back to normal. (id = proc_1[1] - CPU Temp;value = 70 C)"},
        {"equal to HNC after inside", 1, true, 65, 70, std::nullopt, ""},
        {"from above HNR to between HC and HNR", 1, true, 95, 85, std::nullopt, ""},
        {"still above HNC", 1, true, 72, 75, std::nullopt, ""},
        {"below LC", 1, true, 50, -15, LogLevel_e::eWarning,
         "Sensor value is below LC (id = proc_1[1]:CPU Temp; value = -15 C; LC = -10)"},
        {"equal to LNC after below it", 1, true, -1, 0, LogLevel_e::eInfo,
         "Sensor value is is back to normal. (id = proc_1[1] - CPU Temp;value = 0 C)"},
        {"invalid upper limits skipped", 3, true, 1, 5, LogLevel_e::eWarning,
         "Sensor value is above HNC (id = proc_1[3]:Fan Current; value = 5 A; HNC = 2)"},
        {"invalid lower limits skipped", 3, true, 1, 0.05, LogLevel_e::eWarning,
         "Sensor value is below LNC (id = proc_1[3]:Fan Current; value = 0.05 A; LNC = 0.1)"},
    };
    const auto monitor = Monitor::CreateUnstarted();
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        fakes::LogCapture capture;
        // A new record for each row stands in for the previous pass, so the rows do not depend on
        // their order and no pass has to run.
        Monitor::SensorData data{
            .sensorId = row.sensor, .hasLastValue = row.hasLast, .lastValue = row.last};
        const bmc::Sensor& sensor = *Sensor(row.sensor);
        // Classify() and LogCriticalValues() get the same record: whether a limit was crossed
        // depends on the previous reading as much as on the new one.
        monitor->LogCriticalValues(
            "proc_1", sensor, data,
            Monitor::Classify(bmc::SensorReading(row.value), sensor.GetLimits(), data));
        ExpectThresholdMessage(capture, row.level, row.message);
    }
}

struct FilterRow
{
    // Becomes part of the test's name through the generator below, so it must be unique and hold
    // only letters, digits and underscores, as GoogleTest requires.
    const char* name;
    const char* filter; // the "filter" element's content
    bmc::SensorId sensor;
    bool hasLast;
    double last;
    double value;
    bool changed;
};

class MonitorFilterTest : public MonitorTest, public ::testing::WithParamInterface<FilterRow>
{
};

// Stands for an invalid reading. NaN is unequal even to itself, so a plain comparison of two
// invalid readings would find a change each time; the rows with invalid after invalid guard
// against that.
constexpr double c_nan = std::numeric_limits<double>::quiet_NaN();
constexpr const char* c_off = "<absolute enabled=\"false\"/><relative enabled=\"false\"/>";
constexpr const char* c_absolute = "";
constexpr const char* c_relative =
    "<absolute enabled=\"false\"/><relative enabled=\"true\">5</relative>";
// Names the relative filter only; the absolute one stays on by default, so this tests the two
// together.
constexpr const char* c_both = "<relative enabled=\"true\">5</relative>";

// Asks Filter() directly for its decision on one pair of readings, without a pass, a log file or a
// notification.
TEST_P(MonitorFilterTest, DecidesChange)
{
    const FilterRow& row = GetParam();
    const auto monitor = Monitor::CreateUnstarted();
    ASSERT_TRUE(Configure(*monitor, std::string("<config><monitor><filter>") + row.filter +
                                        "</filter></monitor></config>"));
    Monitor::SensorData data{
        .sensorId = row.sensor, .hasLastValue = row.hasLast, .lastValue = row.last};
    const Monitor::ClassifiedReading sample =
        Monitor::Classify(bmc::SensorReading(row.value), Sensor(row.sensor)->GetLimits(), data);
    EXPECT_EQ(monitor->Filter(data, sample), row.changed);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MonitorFilterTest,
    ::testing::Values(
        FilterRow{"BothOff", c_off, 1, false, 0, 50, true},
        FilterRow{"BothOffUnchanged", c_off, 1, true, 50, 50, true},
        FilterRow{"AbsoluteInBandFirstPass", c_absolute, 1, false, 0, 50, false},
        FilterRow{"AbsoluteAboveHnc", c_absolute, 1, false, 0, 70.5, true},
        FilterRow{"AbsoluteAtHnc", c_absolute, 1, false, 0, 70, false},
        FilterRow{"AbsoluteBelowLnc", c_absolute, 1, false, 0, -0.5, true},
        FilterRow{"AbsoluteReturnFromAbove", c_absolute, 1, true, 75, 60, true},
        FilterRow{"AbsoluteReturnFromBelow", c_absolute, 1, true, -1, 10, true},
        FilterRow{"AbsoluteStaysInBand", c_absolute, 1, true, 60, 69, false},
        FilterRow{"RelativeAtThreshold", c_relative, 1, true, 50, 52.5, false},
        FilterRow{"RelativeAboveThreshold", c_relative, 1, true, 50, 52.6, true},
        FilterRow{"RelativeDownward", c_relative, 1, true, 50, 47.4, true},
        FilterRow{"RelativeFirstPass", c_relative, 1, false, 0, 60, false},
        FilterRow{"RelativeNoNominal", c_relative, 3, true, 0.2, 1.9, false},
        FilterRow{"BothOnRelativeMet", c_both, 1, true, 50, 53, true},
        FilterRow{"BothOnNeitherMet", c_both, 1, true, 50, 51, false},
        FilterRow{"AbsoluteInvalidAfterInvalid", c_absolute, 1, true, c_nan, c_nan, false},
        FilterRow{"RelativeInvalidAfterInvalid", c_relative, 1, true, c_nan, c_nan, false},
        // No reading again is no change with the filters off too.
        FilterRow{"BothOffInvalidAfterInvalid", c_off, 1, true, c_nan, c_nan, false},
        FilterRow{"BothOffInvalidAfterValid", c_off, 1, true, 50, c_nan, true},
        FilterRow{"AbsoluteValidToInvalid", c_absolute, 1, true, 50, c_nan, true},
        FilterRow{"RelativeValidToInvalid", c_relative, 1, true, 50, c_nan, true},
        FilterRow{"AbsoluteInvalidToValid", c_absolute, 1, true, c_nan, 50, true},
        FilterRow{"AbsoluteFirstInvalid", c_absolute, 1, false, 0, c_nan, false}),
    [](const ::testing::TestParamInfo<FilterRow>& row) { return std::string(row.param.name); });

// The relative filter compares consecutive passes: a reading that was not written still becomes
// the previous reading.
TEST_F(MonitorTest, RelativeFilterComparesConsecutivePasses)
{
    const auto monitor = Monitor::CreateUnstarted();
    ASSERT_TRUE(Configure(*monitor, std::string("<config><monitor><filter>") + c_relative +
                                        "</filter></monitor></config>"));
    const std::string path = LogPath("proc_1");
    for (double reading : {50.0, 52.0, 54.0, 56.0})
    {
        m_pool->SetSensorValue("proc1", 1, reading);
        monitor->LogSensors();
    }
    // Each step is 2 (not more than 2.5): nothing written, although 50 -> 56 is 6.
    EXPECT_FALSE(std::filesystem::exists(path));
    // From 56 to 59 is a step of 3, above the limit of 2.5, so this pass writes. The other sensors
    // of the board keep their values and cannot be the cause.
    m_pool->SetSensorValue("proc1", 1, 59.0);
    monitor->LogSensors();
    // Ten header lines and one data line: the four earlier passes left nothing behind, not even
    // the header.
    EXPECT_EQ(ReadLines(path).size(), 11u);
}

TEST_F(MonitorTest, SettingsAndReport)
{
    const auto monitor = Monitor::CreateUnstarted();
    // Each setting differs from its default (60, absolute on, relative off), so a value that was
    // not taken from the XML shows up below.
    ASSERT_TRUE(Configure(*monitor, "<config><monitor><frequency>5</frequency><filter>"
                                    "<absolute enabled=\"false\"/>"
                                    "<relative enabled=\"true\">2.5</relative>"
                                    "</filter></monitor></config>"));
    EXPECT_EQ(monitor->GetFrequency(), 5);
    EXPECT_FALSE(monitor->IsAbsoluteFilter());
    EXPECT_TRUE(monitor->IsRelativeFilter());
    EXPECT_DOUBLE_EQ(monitor->GetRelativeValue(), 2.5);

    // Starts after Configure(), so the one info entry expected below is the report itself, logged
    // as a single text of several lines.
    fakes::LogCapture capture;
    monitor->LogProperties();
    const auto infos = capture.LogTexts(LogLevel_e::eInfo);
    ASSERT_EQ(infos.size(), 1u);
    const std::string& report = infos[0];
    EXPECT_EQ(report.rfind("Monitor settings:\n", 0), 0u) << report;
    const std::string& type =
        istd::EnumMap<bmc::BoardType_e>::items.ToString(bmc::eProcessingBoard);
    // The report's indents: 35 for its own lines, 37 for a board and 38 for the sensor ids, each
    // of which brings its own leading space.
    const std::string i35(35, ' ');
    const std::string i37(37, ' ');
    const std::string i38(38, ' ');
    const std::string own = i35 + "Monitoring following sensors\n" +              //
                            i37 + "proc:1  (" + type + ")\n" + i38 + " 1 2 3\n" + //
                            i37 + "proc:2  (" + type + ")\n" + i38 + " 1\n" +     //
                            i35 + "absolute filter = false\n" +                   //
                            i35 + "relative filter = true (value = 2.5)\n";
    // Both sizes are unsigned: for a shorter report the difference below would wrap round and
    // substr() would throw instead of failing the check.
    ASSERT_GE(report.size(), own.size());
    // Compares the end of the report only, so whatever stands between the title and this part is
    // not checked.
    EXPECT_EQ(report.substr(report.size() - own.size()), own) << report;
}

TEST_F(MonitorTest, MissingElementLeavesDefaults)
{
    const auto monitor = Monitor::CreateUnstarted();
    fakes::LogCapture capture;
    EXPECT_FALSE(Configure(*monitor, "<config/>"));
    EXPECT_TRUE(capture.HasLog(LogLevel_e::eInfo, "No settings found for Monitor module"));
    EXPECT_EQ(monitor->GetFrequency(), 60);
    EXPECT_TRUE(monitor->IsAbsoluteFilter());
    EXPECT_FALSE(monitor->IsRelativeFilter());
    // When Configure() returns false the list of sensors stays empty too. The worker's path
    // differs: without the element it still monitors both boards.
    EXPECT_TRUE(monitor->Sensors().empty());
}

// A node that is missing is an error only when someone listens; the reading is still taken.
TEST_F(MonitorTest, EmitErrorIsLoggedAndPassGoesOn)
{
    // The rack is replaced by a board that has no notification nodes, which makes the lookup fail
    // while the sensor itself reads normally.
    LoadRack(OneSensorRack(
        "proc:9", "proc9",
        R"(<sensor id="1" name="T" type="2" units="C" lnc="0" hnc="70" value="20"/>)"));
    const auto monitor = Monitor::CreateUnstarted();
    ASSERT_TRUE(Configure(*monitor, NoFilters()));
    fakes::LogCapture capture;
    monitor->LogSensors();
    EXPECT_FALSE(capture.LogContains("Error at emitting notifications. "));

    Subscribe();
    // The reading must change from 20 to 21, since an unchanged one is not notified and would not
    // reach the missing node.
    m_pool->SetSensorValue("proc9", 1, 21);
    monitor->LogSensors();
    EXPECT_TRUE(capture.LogContains("Error at emitting notifications. "));
    // A failed notification must not be taken for a failed read: the record below holds 21, and
    // the log has a data line for each of the two passes after its ten header lines.
    EXPECT_FALSE(capture.LogContains("Problem accessing sensor id"));
    const auto& records = monitor->Sensors().at(bmc::Uri("proc", "9"));
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].hasLastValue);
    EXPECT_DOUBLE_EQ(records[0].lastValue, 21);
    EXPECT_EQ(ReadLines(LogPath("proc_9")).size(), 12u);
}

// Nodes found once are reused only while the registry they came from is the application's.
TEST_F(MonitorTest, NodesAreLookedUpInTheCurrentRegistry)
{
    const auto monitor = Monitor::CreateUnstarted();
    ASSERT_TRUE(Configure(*monitor, NoFilters()));
    Recorder& recorder = Subscribe();
    monitor->LogSensors();
    // Shows that the first pass found its nodes, so that the silence after the change of registry
    // means something.
    EXPECT_FALSE(recorder.Take().empty());

    // The monitor is not told of this object; constructing it is enough to make it the current
    // application. Its registry lacks the boards' nodes.
    auto other = std::make_shared<iapp::TalvorApplication>("talvor-platformd", false, false);
    other->SetLogFileDirForTest(m_dir);
    fakes::LogCapture capture;
    m_pool->SetSensorValue("proc1", 1, 51);
    monitor->LogSensors();
    // Nodes kept from the first registry would still have reached this recorder. The pass has to
    // look them up again, and that lookup fails with the error below.
    EXPECT_TRUE(recorder.Take().empty());
    EXPECT_TRUE(capture.LogContains("Error at emitting notifications. "));
}

// The nodes a record keeps belong to the board it saw: another board at the same address is
// notified on its own nodes.
TEST_F(MonitorTest, NodesFollowTheBoardAtTheAddress)
{
    const auto monitor = Monitor::CreateUnstarted();
    ASSERT_TRUE(Configure(*monitor, NoFilters()));
    Recorder& recorder = Subscribe();
    m_pool->SetSensorValue("proc1", 1, 51);
    monitor->LogSensors();
    std::vector<std::string> paths;
    for (const Received& r : recorder.Take())
    {
        paths.push_back(r.path);
    }
    // The first pass notifies each sensor once, and the comparison fixes the order as well: by
    // board, then by sensor id.
    EXPECT_EQ(paths, (std::vector<std::string>{
                         "boards/proc1/sensors/ID_1/value", "boards/proc1/sensors/ID_2/value",
                         "boards/proc1/sensors/ID_3/value", "boards/proc2/sensors/ID_1/value"}));

    // The address proc:1 now leads to a board with the node name proc2, whose nodes exist from the
    // first rack. The monitor is not configured again, so its record for sensor 1 still dates from
    // the old board.
    LoadRack(OneSensorRack(
        "proc:1", "proc2",
        R"(<sensor id="1" name="T" type="2" units="C" lnc="0" hnc="70" value="30"/>)"));
    monitor->LogSensors();
    const std::vector<Received> received = recorder.Take();
    // One notification in all: sensors 2 and 3 of the old board and the board at proc:2 are gone
    // from the rack and give none.
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].path, "boards/proc2/sensors/ID_1/value");
    EXPECT_DOUBLE_EQ(received[0].value, 30);
}

// Thresholds out of order (HC below HNC) still give each crossing: from between them to above
// both is a crossing of HNC, though both readings lie beyond HC.
TEST_F(MonitorTest, ThresholdsOutOfOrderGiveEachCrossing)
{
    // A BMC's SDR may hold them so (the rack file refuses them).
    const auto monitor = Monitor::CreateUnstarted();
    const bmc::Sensor& sensor = *Sensor(1);
    // A copy, so the changes below leave the sensor's own limits as the rack set them.
    bmc::SensorLimits limits = sensor.GetLimits();
    limits.highNonCritical = bmc::SensorReading(80.0);
    limits.highCritical = bmc::SensorReading(70.0);
    limits.highNonRecoverable = bmc::SensorReading(95.0);
    fakes::LogCapture capture;
    // 75 lies above HC (70) but below HNC (80), and 85 lies above both and below HNR (95). HC was
    // already exceeded, so HNC is the limit that was crossed.
    Monitor::SensorData data{.sensorId = 1, .hasLastValue = true, .lastValue = 75};
    monitor->LogCriticalValues("proc_1", sensor, data,
                               Monitor::Classify(bmc::SensorReading(85.0), limits, data));
    // The text must give HNC as 80. The sensor's own is 70, so the message has to take its limit
    // from the classified reading.
    ExpectThresholdMessage(
        capture, LogLevel_e::eWarning,
        "Sensor value is above HNC (id = proc_1[1]:CPU Temp; value = 85 C; HNC = 80)");
}

// A sensor's first reading is news whatever its value: 0.0 too; the same reading again is not.
TEST_F(MonitorTest, TheFirstReadingIsNotifiedEvenAtZero)
{
    // The band -1 to 5 contains 0, so the notification belongs on the "value" node. A comparison
    // with a last value of 0 would find no change; hasLastValue is what tells a first reading
    // apart.
    LoadRack(OneSensorRack(
        "proc:1", "proc1",
        R"(<sensor id="1" name="Fan Current" type="3" units="A" lnc="-1" hnc="5" value="0"/>)"));
    const auto monitor = Monitor::CreateUnstarted();
    ASSERT_TRUE(Configure(*monitor, NoFilters()));
    Recorder& recorder = Subscribe();
    monitor->LogSensors();
    const std::vector<Received> first = recorder.Take();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].path, "boards/proc1/sensors/ID_1/value");
    EXPECT_EQ(first[0].value, 0.0);
    monitor->LogSensors();
    EXPECT_TRUE(recorder.Take().empty());
}

// A board powered off reads invalid on every pass: that is one notification per sensor and one
// log line when it goes off, not one per pass, with the filters off too.
TEST_F(MonitorTest, PoweredOffBoardIsOneChange)
{
    struct Row
    {
        const char* what;
        std::string config;
        std::size_t lines;         // of the board's log file: header block and data lines
        std::size_t notifications; // while it is off
    };
    // With the default filters the first pass is in band and writes nothing, so the switch-off
    // brings the header and one line: 10 + 1. With the filters off the first pass writes a line as
    // well. The 3 notifications are one for each sensor of proc1 over four passes.
    const Row rows[] = {
        {"default filters", "<config><monitor/></config>", 11, 3},
        {"filters off", NoFilters(), 10 + 2, 3},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.what);
        // The row before left the board powered off and its log on disk. Logs are appended to, so
        // without a new rack and an empty directory the second row would count the first one's
        // lines.
        LoadRack(RackXml());
        std::filesystem::remove_all(m_dir + "/sensors");
        const auto monitor = Monitor::CreateUnstarted();
        ASSERT_TRUE(Configure(*monitor, row.config));
        Recorder& recorder = Subscribe();
        monitor->LogSensors();
        // Drops the notifications of the valid first readings; what is counted below comes from
        // the passes with the board off.
        recorder.Take();
        bmc::BoardPool::Instance().GetBoard(c_proc1)->PowerDown();
        for (int pass = 0; pass < 4; ++pass)
        {
            monitor->LogSensors();
        }
        std::size_t offNotifications = 0;
        for (const Received& r : recorder.Take())
        {
            if (r.path.rfind("boards/proc1/", 0) == 0)
            {
                // An invalid reading is beyond no limit and goes to the "value" node. The prefix
                // matched above is longer than six characters, so the subtraction cannot wrap.
                EXPECT_EQ(r.path.substr(r.path.size() - 6), "/value") << r.path;
                // NaN never compares equal, so the value has to be tested with isnan.
                EXPECT_TRUE(std::isnan(r.value)) << r.path;
                ++offNotifications;
            }
        }
        EXPECT_EQ(offNotifications, row.notifications);
        EXPECT_EQ(ReadLines(LogPath("proc_1")).size(), row.lines);
        // Ends this row's subscription before the next row subscribes again; otherwise the two
        // would overlap.
        mci::NotificationHub::Instance().Unsubscribe(m_recorder);
    }
}

// The production path: the worker reads the configuration itself, reports and runs passes until
// it is stopped. No "monitor" element: defaults, all sensors, absolute filter.
TEST_F(MonitorTest, WorkerRunsPassesUntilStopped)
{
    fakes::LogCapture capture;
    // Set before the worker starts, so that its first pass already finds proc_2 out of band and
    // writes a line under the default absolute filter.
    m_pool->SetSensorValue("proc2", 1, 75);
    const auto monitor = Monitor::CreateUnstarted();
    monitor->StartWorker();
    const std::string path = LogPath("proc_2");
    // The wait is bounded, so a worker that writes nothing fails the line count below instead of
    // hanging the test. The steady clock is not affected by changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (ReadLines(path).size() < 11 && std::chrono::steady_clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The stop must be requested first, because the worker runs passes until told to end and
    // Join() waits for that end. After it the records and the closing log line can be checked
    // without a running thread.
    monitor->StopThread();
    monitor->Join();
    EXPECT_EQ(ReadLines(path).size(), 11u);
    EXPECT_FALSE(std::filesystem::exists(LogPath("proc_1"))); // in band
    EXPECT_TRUE(capture.HasLog(LogLevel_e::eInfo, "*Monitor process started."));
    EXPECT_TRUE(capture.HasLog(LogLevel_e::eInfo,
                               "Configuration for Monitor is not available. Using default values"));
    EXPECT_TRUE(capture.HasLog(LogLevel_e::eInfo, "*Monitor process stopped"));
    // Both boards have records, although proc_1 stayed in band and got no file.
    EXPECT_EQ(monitor->Sensors().size(), 2u);
}

} // namespace
} // namespace monitor_test
