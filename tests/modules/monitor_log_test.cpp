// The per-board sensor log files as the monitor's passes write them.
#include <cerrno>
#include <cstring>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include "platform/istd/util.hpp"
#include "platform/istd/ver_info.hpp"
#include "tests/modules/monitor_fixture.hpp"

namespace monitor_test
{
namespace
{

using istd::LogLevel_e;

const std::regex c_time(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})");

// The header block at LINES[FIRST..FIRST+9].
void ExpectHeaderBlock(const std::vector<std::string>& lines, std::size_t first,
                       const std::string& label, const std::string& columns)
{
    ASSERT_GE(lines.size(), first + 10);
    const std::string rule(79, '-');
    EXPECT_EQ(lines[first], rule);
    EXPECT_EQ(lines[first + 1], "* ***** Sensor logging started *****");
    EXPECT_EQ(lines[first + 2], "");
    EXPECT_EQ(lines[first + 3], "* Version       : " + istd::VerInfo::Get().ToString());
    const std::string start = "* Start time    : ";
    EXPECT_EQ(lines[first + 4].rfind(start, 0), 0u) << lines[first + 4];
    EXPECT_TRUE(std::regex_match(lines[first + 4].substr(start.size()), c_time))
        << lines[first + 4];
    EXPECT_EQ(lines[first + 5], "* Process name  : " + istd::GetProgName());
    EXPECT_EQ(lines[first + 6], "* Board id      : " + label);
    EXPECT_EQ(lines[first + 7], rule);
    EXPECT_EQ(lines[first + 8], "");
    EXPECT_EQ(lines[first + 9], columns);
}

// A data line: the time prefix, then VALUES.
void ExpectDataLine(const std::string& line, const std::string& values)
{
    ASSERT_GE(line.size(), 29u) << line;
    EXPECT_EQ(line.front(), '[') << line;
    EXPECT_TRUE(std::regex_match(line.substr(1, 26), c_time)) << line;
    EXPECT_EQ(line.substr(27), "] " + values);
}

const std::string c_proc1Columns = "[TIME];[1]-CPU Temp;[2]-3V3;[3]-Fan Current";

using MonitorLogTest = MonitorFixture;

TEST_F(MonitorLogTest, HeaderBlockPrecedesOnlyTheFirstLine)
{
    const auto monitor = Monitor::CreateUnstarted();
    ASSERT_TRUE(Configure(*monitor, NoFilters()));
    monitor->LogSensors();
    m_pool->SetSensorValue("proc1", 1, 51.25);
    monitor->LogSensors();

    const auto lines = ReadLines(LogPath("proc_1"));
    ASSERT_EQ(lines.size(), 12u);
    ExpectHeaderBlock(lines, 0, "proc_1", c_proc1Columns);
    ExpectDataLine(lines[10], ";50;3.3;1");
    ExpectDataLine(lines[11], ";51.25;3.3;1");

    const auto other = ReadLines(LogPath("proc_2"));
    ASSERT_EQ(other.size(), 12u);
    ExpectHeaderBlock(other, 0, "proc_2", "[TIME];[1]-Board Temp");
}

TEST_F(MonitorLogTest, SecondRunAppendsItsOwnBlock)
{
    {
        const auto first = Monitor::CreateUnstarted();
        ASSERT_TRUE(Configure(*first, NoFilters()));
        first->LogSensors();
    }
    const auto before = ReadLines(LogPath("proc_1"));
    ASSERT_EQ(before.size(), 11u);

    const auto second = Monitor::CreateUnstarted();
    ASSERT_TRUE(Configure(*second, NoFilters()));
    m_pool->SetSensorValue("proc1", 2, 3.25);
    second->LogSensors();

    const auto after = ReadLines(LogPath("proc_1"));
    ASSERT_EQ(after.size(), 22u);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()));
    ExpectHeaderBlock(after, 11, "proc_1", c_proc1Columns);
    ExpectDataLine(after[21], ";50;3.25;1");
}

// After a rotation the new file starts with the header block; a file that was not moved gets
// no second one.
TEST_F(MonitorLogTest, ReopenGivesNewFilesTheirHeader)
{
    const auto monitor = Monitor::CreateUnstarted();
    ASSERT_TRUE(Configure(*monitor, NoFilters()));
    monitor->LogSensors();
    std::filesystem::rename(LogPath("proc_1"), LogPath("proc_1") + ".1");

    SensorLog::ReopenAll();
    m_pool->SetSensorValue("proc1", 1, 51.25);
    monitor->LogSensors();

    const auto moved = ReadLines(LogPath("proc_1") + ".1");
    const auto renewed = ReadLines(LogPath("proc_1"));
    ASSERT_EQ(moved.size(), 11u);
    ASSERT_EQ(renewed.size(), 11u);
    ExpectHeaderBlock(renewed, 0, "proc_1", c_proc1Columns);
    ExpectDataLine(renewed[10], ";51.25;3.3;1");
    EXPECT_EQ(ReadLines(LogPath("proc_2")).size(), 12u);
}

// Default settings: a line only for a reading outside the band, and one more for the reading
// that returns into it.
TEST_F(MonitorLogTest, AbsoluteFilterWritesOutOfBandAndTheReturn)
{
    const auto monitor = Monitor::CreateUnstarted();
    ASSERT_TRUE(Configure(*monitor, "<config><monitor/></config>"));
    const std::string path = LogPath("proc_1");
    const struct
    {
        double reading;
        std::size_t lines; // 0: no file
    } passes[] = {{50, 0}, {50, 0}, {75, 11}, {60, 12}, {60, 12}, {-5, 13}};
    for (const auto& pass : passes)
    {
        SCOPED_TRACE(pass.reading);
        m_pool->SetSensorValue("proc1", 1, pass.reading);
        monitor->LogSensors();
        if (pass.lines == 0)
        {
            EXPECT_FALSE(std::filesystem::exists(path));
        }
        else
        {
            EXPECT_EQ(ReadLines(path).size(), pass.lines);
        }
    }
    EXPECT_FALSE(std::filesystem::exists(LogPath("proc_2")));
}

// The board lacks sensor 2 when its first line is due: the column has no name for good, and
// its values fill in once the sensor is back.
TEST_F(MonitorLogTest, MissingSensorGetsNamelessColumnAndNotAvailable)
{
    const auto monitor = Monitor::CreateUnstarted();
    ASSERT_TRUE(Configure(*monitor, NoFilters()));
    LoadRack(RackXml(false));
    fakes::LogCapture capture;
    monitor->LogSensors();
    EXPECT_TRUE(
        capture.HasLog(LogLevel_e::eError, "Problem accessing sensor id: 2 on board proc_1"));

    LoadRack(RackXml(true));
    monitor->LogSensors();
    const auto lines = ReadLines(LogPath("proc_1"));
    ASSERT_EQ(lines.size(), 12u);
    ExpectHeaderBlock(lines, 0, "proc_1", "[TIME];[1]-CPU Temp;[2];[3]-Fan Current");
    ExpectDataLine(lines[10], ";50;N/A;1");
    ExpectDataLine(lines[11], ";50;3.3;1");
}

// A sensor whose read throws keeps its column, so the values after it stay under their headers.
TEST_F(MonitorLogTest, ThrowingReadKeepsItsColumn)
{
    const auto monitor = Monitor::CreateUnstarted();
    ASSERT_TRUE(Configure(*monitor, NoFilters()));
    m_pool->SetSensorFail("proc1", 2, true);
    fakes::LogCapture capture;
    monitor->LogSensors();
    EXPECT_TRUE(capture.LogContains("Problem accessing sensor id: 2 on board proc_1. Exception: "));
    EXPECT_FALSE(monitor->Sensors().at(bmc::Uri("proc", "1"))[1].hasLastValue);

    const auto lines = ReadLines(LogPath("proc_1"));
    ASSERT_EQ(lines.size(), 11u);
    ExpectHeaderBlock(lines, 0, "proc_1", "[TIME];[1]-CPU Temp;[2];[3]-Fan Current");
    ExpectDataLine(lines[10], ";50;N/A;1");
}

// A board that cannot be reached is reported once, not every pass; when it answers again that
// is told with the passes not logged, and it comes back with its old log.
TEST_F(MonitorLogTest, UnreachableBoardIsReportedOnceAndComesBack)
{
    const auto monitor = Monitor::CreateUnstarted();
    ASSERT_TRUE(Configure(*monitor, NoFilters()));
    monitor->LogSensors();
    m_pool->SetReachable("proc1", false);
    fakes::LogCapture capture;
    for (int pass = 0; pass < 3; ++pass)
    {
        monitor->LogSensors();
    }
    EXPECT_EQ(capture.LogTexts(LogLevel_e::eError),
              (std::vector<std::string>{"Problem accessing board: proc_1"}));
    m_pool->SetReachable("proc1", true);
    monitor->LogSensors();
    EXPECT_TRUE(capture.HasLog(LogLevel_e::eInfo,
                               "Board proc_1 answers again (2 more failed passes not logged)"));
    EXPECT_EQ(ReadLines(LogPath("proc_1")).size(), 12u);
    EXPECT_EQ(ReadLines(LogPath("proc_2")).size(), 15u);
}

// The state of proc_1's sensor log as the health report and the metrics see it.
SensorLog::State StateOfProc1()
{
    for (const SensorLog::State& state : SensorLog::States())
    {
        if (state.name == "proc_1")
        {
            return state;
        }
    }
    ADD_FAILURE() << "no sensor log proc_1";
    return {};
}

// While the directory cannot be made, the log warns once per board and the lines are counted
// as lost; the first write that succeeds says so and brings the header block.
TEST_F(MonitorLogTest, UnwritableDirectoryWarnsOnceThenWritesHeader)
{
    {
        std::ofstream blocker(m_dir + "/sensors");
    } // a file where the directory should be
    const auto monitor = Monitor::CreateUnstarted();
    ASSERT_TRUE(Configure(*monitor, NoFilters()));
    const std::string path = LogPath("proc_1");
    fakes::LogCapture capture;
    for (int pass = 0; pass < 3; ++pass)
    {
        monitor->LogSensors();
    }
    const std::string warning = "Log file for sensor " + path +
                                " cannot be opened: Not a directory; its lines are lost until "
                                "it can be written";
    EXPECT_EQ(capture.LogTexts(LogLevel_e::eWarning),
              (std::vector<std::string>{warning, "Log file for sensor " + LogPath("proc_2") +
                                                     " cannot be opened: Not a directory; its "
                                                     "lines are lost until it can be written"}));
    EXPECT_EQ(StateOfProc1().lostLines, 3u);
    EXPECT_EQ(StateOfProc1().failure, "cannot be opened: Not a directory");

    std::filesystem::remove(m_dir + "/sensors");
    m_pool->SetSensorValue("proc1", 1, 55);
    monitor->LogSensors();
    EXPECT_TRUE(capture.HasLog(LogLevel_e::eInfo,
                               "Log file for sensor " + path + " is written again (3 lines lost)"));
    EXPECT_EQ(StateOfProc1().failure, "");
    EXPECT_EQ(StateOfProc1().lostLines, 3u);
    const auto lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 11u);
    ExpectHeaderBlock(lines, 0, "proc_1", c_proc1Columns);
    ExpectDataLine(lines[10], ";55;3.3;1");
}

// A header that could not be written stays due: no line of the run appears without it.
TEST_F(MonitorLogTest, FailedHeaderWriteKeepsHeaderDue)
{
    if (!std::filesystem::exists("/dev/full"))
    {
        GTEST_SKIP() << "no /dev/full";
    }
    std::filesystem::create_directories(m_dir + "/sensors");
    const std::string path = LogPath("proc_1");
    std::filesystem::create_symlink("/dev/full", path);
    const auto monitor = Monitor::CreateUnstarted();
    ASSERT_TRUE(Configure(*monitor, NoFilters()));
    fakes::LogCapture capture;
    monitor->LogSensors();
    EXPECT_TRUE(capture.HasLog(LogLevel_e::eWarning,
                               "Log file for sensor " + path +
                                   " cannot be written: No space left on device; its lines are "
                                   "lost until it can be written"));
    SensorLog* log = monitor->GetLog(bmc::Uri("proc", "1"), "");
    ASSERT_NE(log, nullptr);
    EXPECT_TRUE(log->IsHeaderDue());

    std::filesystem::remove(path);
    monitor->LogSensors();
    const auto lines = ReadLines(path);
    ASSERT_EQ(lines.size(), 11u);
    ExpectHeaderBlock(lines, 0, "proc_1", c_proc1Columns);
}

// A sensor log moved away or deleted without a SIGHUP is noticed within a second and opened
// anew with its header; the moved file keeps what it had.
TEST_F(MonitorLogTest, AMovedOrDeletedFileIsOpenedAnew)
{
    const auto monitor = Monitor::CreateUnstarted();
    ASSERT_TRUE(Configure(*monitor, NoFilters()));
    const std::string path = LogPath("proc_1");
    monitor->LogSensors();
    fakes::LogCapture capture;
    double value = 60;
    for (const bool deleted : {false, true})
    {
        SCOPED_TRACE(deleted ? "deleted" : "moved");
        if (deleted)
        {
            std::filesystem::remove(path);
        }
        else
        {
            std::filesystem::rename(path, path + ".1");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1100));
        m_pool->SetSensorValue("proc1", 1, ++value);
        monitor->LogSensors();
        const auto lines = ReadLines(path);
        ASSERT_EQ(lines.size(), 11u);
        ExpectHeaderBlock(lines, 0, "proc_1", c_proc1Columns);
        ExpectDataLine(lines[10], ";" + std::to_string(static_cast<int>(value)) + ";3.3;1");
    }
    EXPECT_EQ(ReadLines(path + ".1").size(), 11u);
    EXPECT_TRUE(capture.HasLog(LogLevel_e::eInfo, "Log file for sensor was moved or deleted: " +
                                                      path + " is opened anew"));
}

// A small file system of its own for the sensor logs, filled and freed while the monitor writes.
class FullDiskTest : public MonitorFixture
{
protected:
    void SetUp() override
    {
        MonitorFixture::SetUp();
        m_mount = m_dir + "/sensors";
        std::filesystem::create_directories(m_mount);
        if (::mount("tmpfs", m_mount.c_str(), "tmpfs", 0, "size=64k") != 0)
        {
            GTEST_SKIP() << "cannot mount a tmpfs here: " << std::strerror(errno);
        }
        m_mounted = true;
    }
    void TearDown() override
    {
        if (m_mounted)
        {
            ::umount2(m_mount.c_str(), MNT_DETACH);
        }
        MonitorFixture::TearDown();
    }

    // Fills the file system: FILLER takes what is left.
    void Fill() const
    {
        std::ofstream filler(m_mount + "/filler", std::ios::binary);
        const std::string block(512, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())))
        {
        }
    }

    std::string m_mount;
    bool m_mounted = false;
};

// Every line of a sensor log is whole, whatever the disk did: lines that did not fit are
// counted as lost (every pass accounted for once), none is torn or glued to the next, the
// failure is told once and its end once, and the writes go on when space is back.
TEST_F(FullDiskTest, EveryLineIsWholeAndEveryLostLineCounted)
{
    const auto monitor = Monitor::CreateUnstarted();
    ASSERT_TRUE(Configure(*monitor, NoFilters()));
    monitor->LogSensors();
    Fill();
    fakes::LogCapture capture;
    constexpr int c_passes = 300;
    for (int pass = 0; pass < c_passes; ++pass)
    {
        m_pool->SetSensorValue("proc1", 1, 50 + pass * 0.25);
        monitor->LogSensors();
    }
    const SensorLog::State full = StateOfProc1();
    EXPECT_GT(full.lostLines, 0u);
    EXPECT_EQ(full.failure, "cannot be written: No space left on device");
    std::filesystem::remove(m_mount + "/filler");
    for (int pass = 0; pass < 5; ++pass)
    {
        m_pool->SetSensorValue("proc1", 1, 20 + pass);
        monitor->LogSensors();
    }
    EXPECT_EQ(StateOfProc1().failure, "");

    const std::regex data(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6}\] ;[\d.]+;3\.3;1)");
    const auto lines = ReadLines(LogPath("proc_1"));
    ASSERT_GE(lines.size(), 11u);
    ExpectHeaderBlock(lines, 0, "proc_1", c_proc1Columns);
    for (std::size_t i = 10; i < lines.size(); ++i)
    {
        EXPECT_TRUE(std::regex_match(lines[i], data)) << "line " << i << ": " << lines[i];
    }
    EXPECT_EQ(lines.size() - 10 + full.lostLines, 1u + c_passes + 5);
    ExpectDataLine(lines.back(), ";24;3.3;1");
    const std::string path = LogPath("proc_1");
    const auto texts = capture.LogTexts();
    EXPECT_EQ(std::count(texts.begin(), texts.end(),
                         "Log file for sensor " + path +
                             " cannot be written: No space left on device; its lines are lost "
                             "until it can be written"),
              1);
    EXPECT_TRUE(
        capture.HasLog(LogLevel_e::eInfo, "Log file for sensor " + path + " is written again (" +
                                              std::to_string(full.lostLines) + " lines lost)"));
}

// Labels that cannot name a file in the sensors directory get no log object and no file.
TEST_F(MonitorLogTest, RefusedLabelsGetNoFile)
{
    const auto monitor = Monitor::CreateUnstarted();
    const struct
    {
        const char* what;
        bmc::Uri uri;
    } refused[] = {
        {"slash in sub-system", bmc::Uri("a/..", "1")},
        {"slash in id", bmc::Uri("proc", "../../etc/x")},
        {"NUL", bmc::Uri(std::string("pr\0c", 4), "1")},
        {"same file as a_b:c", bmc::Uri("a", "b_c")},
    };
    SensorLog* accepted = monitor->GetLog(bmc::Uri("a_b", "c"), "[TIME]");
    ASSERT_NE(accepted, nullptr);
    for (const auto& row : refused)
    {
        SCOPED_TRACE(row.what);
        fakes::LogCapture capture;
        EXPECT_EQ(monitor->GetLog(row.uri, "[TIME]"), nullptr);
        const auto warnings = capture.LogTexts(LogLevel_e::eWarning);
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_EQ(warnings[0].rfind("No sensor log file for board ", 0), 0u) << warnings[0];
        EXPECT_EQ(warnings[0].find('\0'), std::string::npos);
    }
    EXPECT_EQ(monitor->GetLog(bmc::Uri("a_b", "c"), "other"), accepted);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(m_dir))
    {
        files.push_back(std::filesystem::relative(entry.path(), m_dir).string());
    }
    EXPECT_EQ(files, (std::vector<std::string>{"sensors", "sensors/a_b_c.log"}));
}

} // namespace
} // namespace monitor_test
