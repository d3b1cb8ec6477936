// The IPMI backend against four simulated BMCs (one with a satellite), through the BoardPool
// interface, checked against FreeIPMI's own tools and the simulators' consoles.
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include <gcrypt.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/bmc/ipmi/ipmi_pool.hpp"
#include "platform/icfg/configuration.hpp"
#include "platform/istd/util.hpp"
#include "tests/fakes/log_capture.hpp"
#include "tests/platform/bmc/ipmi/sim_rack.hpp"

namespace
{

using Clock = std::chrono::steady_clock;

// Runs IpmiPool against simulated BMCs and compares what its boards return with FreeIPMI's tools
// and with the simulators' own state. Each test gets a fresh directory, rack and pool from SetUp;
// the pool is built from the XML that PoolXml writes, and tests that need other settings or a
// reload write that XML again with other arguments. Outages are made by freezing a simulator, so
// many checks bound the elapsed time by a fraction or multiple of this session timeout. A change
// to it moves those bounds as well.
constexpr int c_sessionTimeoutMs = 1000;

struct BoardRow
{
    const char* sim; // simulator name in rack4.desc
    const char* uri; // our address
    int ipmb;        // controller behind the BMC
};

// proc:2 has to stand before proc:3. Both lie behind the simulator proc2, and the comparison with
// ipmi-sensors hands out that tool's rows in this order.
const BoardRow c_boards[] = {
    {"icb", "icb:0", 0x20},    {"os", "os:0", 0x20},      {"proc1", "proc:1", 0x20},
    {"proc2", "proc:2", 0x20}, {"proc2", "proc:3", 0x22},
};

// The text needs a colon. Without one, npos + 1 wraps to 0 and the whole text would become both
// the subsystem and the id.
bmc::Uri ToUri(const std::string& text)
{
    const auto colon = text.find(':');
    return bmc::Uri(text.substr(0, colon), text.substr(colon + 1));
}

class IpmiEndToEnd : public ::testing::Test
{
protected:
    void SetUp() override
    {
        if (!ipmitest::HaveSimulator())
        {
            // Skipping returns from SetUp and the test body does not run, but TearDown still does,
            // with m_dir empty and both pointers null.
            GTEST_SKIP() << "ipmi_sim or ipmi-sensors not installed";
        }
        // mkdtemp writes the final name over the X characters, so the pattern must be a modifiable
        // string; it holds the real path afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "ipmi_e2e.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        std::filesystem::create_directories(m_dir / "tools-cache");
        std::filesystem::permissions(m_dir / "tools-cache", std::filesystem::perms::owner_all);
        std::ofstream(m_dir / "bmc.pw") << "secret\n";
        // Narrowed after the password is written, since the new mode allows reading alone.
        std::filesystem::permissions(m_dir / "bmc.pw", std::filesystem::perms::owner_read);
        m_rack = std::make_unique<ipmitest::SimRack>(
            (m_dir / "run").string(), std::string(TALVOR_IPMI_KINDS) + "/rack4.desc");
        const auto start = Clock::now();
        CreatePool();
        // Kept as the yardstick for TheCachedSdrKeepsABoardWhoseBmcIsDownAtStart: its limit is
        // this time plus an allowance, so a slow machine does not fail it.
        m_answeringPoolMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    }

    void TearDown() override
    {
        // The pool goes while the BMCs it talks to still exist, then the rack, and last the
        // directory in which the rack ran.
        m_pool.reset();
        m_rack.reset();
        // Empty when SetUp skipped or mkdtemp failed; there is nothing to remove then.
        if (!m_dir.empty())
        {
            std::filesystem::remove_all(m_dir);
        }
    }

    // The <bmc> element of the four simulated BMCs; PROC2TIMEOUTMS is proc2's session timeout.
    std::string PoolXml(int refreshS, const std::string& passwordFile,
                        int proc2TimeoutMs = c_sessionTimeoutMs) const
    {
        std::ostringstream xml;
        xml << "<talvor>\n<bmc backend=\"ipmi\" sdr-cache=\"sdr\" reconnect-s=\"1\""
            << " threshold-refresh-s=\"" << refreshS << "\">\n";
        // Writes one <board>. Its retransmission interval is 250 ms or the session timeout,
        // whichever is shorter, so an interval never exceeds its timeout: 1000 gives 250, and a
        // timeout of 200 would give 200.
        const auto entry = [&](const char* sim, const char* sub, const char* id, int type,
                               const char* name, const std::string& inner, int timeoutMs)
        {
            xml << "<board host=\"" << m_rack->Host(sim) << "\" subsystem=\"" << sub << "\" id=\""
                << id << "\" type=\"" << type << "\" name=\"" << name
                << "\" user=\"admin\" password-file=\"" << passwordFile
                << "\" workarounds=\"opensesspriv\""
                << " session-timeout-ms=\"" << timeoutMs << "\" retransmission-timeout-ms=\""
                << std::min(250, timeoutMs) << "\">" << inner << "</board>\n";
        };
        entry("icb", "icb", "0", 44, "icb", "", c_sessionTimeoutMs);
        entry("os", "os", "0", 243, "os", "", c_sessionTimeoutMs);
        entry("proc1", "proc", "1", 16, "proc1", "", c_sessionTimeoutMs);
        // The satellite proc:3 is nested in proc2's entry and is reached through the same BMC. It
        // therefore shares that BMC's timeout, outages and removal, which the freeze and reload
        // tests rely on.
        entry("proc2", "proc", "2", 16, "proc2",
              "<satellite ipmb=\"0x22\" subsystem=\"proc\" id=\"3\" type=\"16\" name=\"proc3\"/>",
              proc2TimeoutMs);
        xml << "</bmc>\n</talvor>\n";
        return xml.str();
    }

    void CreatePool(int refreshS = 300, const std::string& passwordFile = "bmc.pw")
    {
        // Destroys the old pool before the new one is made; the assignment below alone would let
        // both exist for a while. References to boards and sensors of the old pool end here and
        // must be fetched again.
        m_pool.reset();
        const auto config =
            icfg::Configuration::FromText(PoolXml(refreshS, passwordFile), "ipmi.xml");
        // The directory is the base for the relative names in the XML. It stays the same when a
        // test creates a second pool, so the SDR cache written by the first is found again.
        m_pool = bmc::ipmi::IpmiPool::Create(*config.FindElements("bmc").front(), m_dir.string());
    }

    bmc::Board& Board(const char* uri)
    {
        bmc::Board* board = m_pool->GetBoard(ToUri(uri));
        if (board == nullptr)
        {
            // An ASSERT cannot be used in a function that returns a reference. GoogleTest reports
            // the exception as a failure of the running test.
            throw std::runtime_error(std::string("no board ") + uri);
        }
        return *board;
    }

    std::filesystem::path m_dir;
    std::unique_ptr<ipmitest::SimRack> m_rack;
    std::unique_ptr<bmc::ipmi::IpmiPool> m_pool;
    double m_answeringPoolMs = 0.0; // the pool's start with every BMC answering, on this machine
};

// One row of ipmi-sensors' comma separated output.
struct ToolSensor
{
    std::string name;
    std::string fields[7]; // reading, LNR, LC, LNC, UNC, UC, UNR
};

std::vector<ToolSensor> ToolSensors(const std::string& output)
{
    std::vector<ToolSensor> sensors;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line))
    {
        const auto f = istd::TokenizeString(line, ",");
        // The highest column read below is 5 + 5 = 10, so a row needs at least 11 fields. Shorter
        // lines, such as messages mixed into the output, are passed over.
        if (f.size() < 11)
        {
            continue;
        }
        ToolSensor s;
        s.name = f[1];
        s.fields[0] = f[3];
        for (int i = 0; i < 6; ++i)
        {
            // Columns 5 to 10 hold the thresholds from LNR to UNR and go to fields 1 to 6, behind
            // the reading in field 0.
            s.fields[1 + i] = f[5 + i];
        }
        sensors.push_back(s);
    }
    return sensors;
}

// Counts "N/A" from the tool as our invalid reading, so a value on one side alone is a failure.
// Rounding to two decimals moves a value by at most 0.005, and the tolerance is just above that.
void ExpectSame(const std::string& tool, const bmc::SensorReading& ours, const std::string& what)
{
    if (tool == "N/A")
    {
        EXPECT_FALSE(ours.IsValid()) << what;
        return;
    }
    ASSERT_TRUE(ours.IsValid()) << what << " (tool: " << tool << ")";
    // The tool prints two decimals.
    EXPECT_NEAR(ours.Converted(), std::strtod(tool.c_str(), nullptr), 0.0051) << what;
}

TEST_F(IpmiEndToEnd, ValuesAndThresholdsEqualWhatIpmiSensorsShows)
{
    // Both raw values are set before the tool runs, so the tool and the pool see the same state.
    // As a signed byte 0xf1 is 241 - 256 = -15, the value expected at the end.
    m_rack->SetRaw("proc1", 0x20, 3, 0xf1); // a negative reading of the signed Inlet Temp
    m_rack->SetRaw("proc2", 0x22, 1, 61);   // a satellite sensor, read through the bridge
    std::map<std::string, std::vector<ToolSensor>> tool;
    for (const char* sim : {"icb", "os", "proc1", "proc2"})
    {
        int rc = 0;
        tool[sim] = ToolSensors(
            ipmitest::Run("ipmi-sensors " + m_rack->ToolArgs(sim) +
                              " --sdr-cache-directory=" + (m_dir / "tools-cache").string() +
                              " --output-sensor-thresholds --bridge-sensors"
                              " --comma-separated-output --no-header-output 2>/dev/null",
                          &rc));
        ASSERT_EQ(rc, 0) << sim;
        ASSERT_FALSE(tool[sim].empty()) << sim;
    }
    std::map<std::string, std::size_t> used; // rows of a BMC taken by earlier boards
    int compared = 0;
    for (const auto& row : c_boards)
    {
        bmc::Board& board = Board(row.uri);
        const auto ids = board.GetSensorsIds();
        ASSERT_FALSE(ids.empty()) << row.uri;
        for (const bmc::SensorId id : ids)
        {
            // Pairs a board's sensors with the tool's rows by position. The count belongs to the
            // BMC, not to the board, so proc:3 goes on at the row where proc:2 stopped.
            const std::size_t at = used[row.sim]++;
            ASSERT_LT(at, tool[row.sim].size()) << row.uri;
            const ToolSensor& t = tool[row.sim][at];
            const bmc::Sensor& s = *board.GetSensor(id);
            const std::string what = std::string(row.uri) + " sensor " + std::to_string(id);
            EXPECT_EQ(s.GetSensorName(), t.name) << what;
            ExpectSame(t.fields[0], s.Read(), what + " reading");
            ExpectSame(t.fields[1], s.GetLowNonRecoverable(), what + " LNR");
            ExpectSame(t.fields[2], s.GetLowCritical(), what + " LC");
            ExpectSame(t.fields[3], s.GetLowNonCritical(), what + " LNC");
            ExpectSame(t.fields[4], s.GetHighNonCritical(), what + " UNC");
            ExpectSame(t.fields[5], s.GetHighCritical(), what + " UC");
            ExpectSame(t.fields[6], s.GetHighNonRecoverable(), what + " UNR");
            ++compared;
        }
    }
    EXPECT_DOUBLE_EQ(Board("proc:1").GetSensor(3)->Read().Converted(), -15.0);
    EXPECT_DOUBLE_EQ(Board("proc:3").GetSensor(1)->Read().Converted(), 61.0);
    for (const auto& [sim, rows] : tool)
    {
        // Comparing from our side alone would miss sensors that the backend leaves out; here each
        // row of the tool must have been used.
        EXPECT_EQ(used[sim], rows.size()) << sim << ": sensors the backend does not show";
    }
    // A floor that keeps the test from passing after comparing next to nothing.
    EXPECT_GT(compared, 20);
}

TEST_F(IpmiEndToEnd, SensorAttributesComeFromTheSdr)
{
    const bmc::Sensor& fan = *Board("proc:1").GetSensor(4);
    EXPECT_EQ(fan.GetSensorType(), bmc::eFanSensor);
    EXPECT_EQ(fan.GetSensorUnits(), "RPM");
    EXPECT_DOUBLE_EQ(fan.GetNominal().Converted(), 6000.0);
    const bmc::Sensor& temp = *Board("os:0").GetSensor(1);
    EXPECT_EQ(temp.GetSensorType(), bmc::eTemperatureSensor);
    EXPECT_EQ(temp.GetSensorName(), "CPU Temp");
    EXPECT_EQ(temp.GetSensorUnits(), "C");
    EXPECT_NEAR(Board("proc:2").GetSensor(5)->GetNominal().Converted(), 3.30, 1e-9);
}

TEST_F(IpmiEndToEnd, FanReferenceWritesReachTheSimulatorAndTheSpeedFollows)
{
    bmc::Board& icb = Board("icb:0");
    // The quotient is about 297.77 and the cast cuts it to 297; rounding would give 298.
    const std::uint16_t count = static_cast<std::uint16_t>(1935483.0 / 6500); // 297
    ASSERT_EQ(count, 297);
    // Six fans with a reference register each 8 addresses: 0x40, 0x48, 0x50, 0x58, 0x60 and 0x68.
    // The speed is read at the reference's address plus 2.
    for (std::uint16_t base = 0x40; base <= 0x68; base += 8)
    {
        EXPECT_EQ(icb.FpgaSpiWrite(base, count), 0) << base;
    }
    for (std::uint16_t base = 0x40; base <= 0x68; base += 8)
    {
        EXPECT_EQ(m_rack->Console("icb", "oem_reg_get 0x20 " + std::to_string(base)), "297");
        std::uint16_t speed = 0;
        ASSERT_EQ(icb.FpgaSpiRead(base + 2, speed), 0) << base;
        EXPECT_EQ(speed, 297) << base;
    }
    // A speed that differs from its reference is read as it is.
    m_rack->Console("icb", "oem_reg_set 0x20 0x4a 774");
    // 0x4a is 0x48 + 2, the speed of the second fan. Its reference still holds 297, so reading 774
    // shows that the speed is not taken from the last value written.
    std::uint16_t value = 0;
    ASSERT_EQ(icb.FpgaSpiRead(0x4a, value), 0);
    EXPECT_EQ(value, 774);
    // The satellite has registers of its own, reached over IPMB.
    EXPECT_EQ(Board("proc:3").FpgaSpiWrite(0x48, 1234), 0);
    // The same register number is asked at both controllers behind proc2: 0x22 has the value, and
    // 0 at 0x20 shows that the write did not land in the BMC itself.
    EXPECT_EQ(m_rack->Console("proc2", "oem_reg_get 0x22 0x48"), "1234");
    EXPECT_EQ(m_rack->Console("proc2", "oem_reg_get 0x20 0x48"), "0");
}

TEST_F(IpmiEndToEnd, FailingOemCommandsGiveTheirCompletionCode)
{
    bmc::Board& icb = Board("icb:0");
    m_rack->Console("icb", "oem_reg_cc 0x20 0xd5");
    // A marker value: a failing read must return the completion code and leave the output argument
    // alone.
    std::uint16_t value = 4711;
    EXPECT_EQ(icb.FpgaSpiRead(0x40, value), 0xd5);
    EXPECT_EQ(value, 4711);
    EXPECT_EQ(icb.FpgaSpiWrite(0x40, 297), 0xd5);
    m_rack->Console("icb", "oem_reg_cc 0x20 0");
    EXPECT_EQ(icb.FpgaSpiRead(0x40, value), 0);
    // Still 0, because the write of 297 refused above must not have reached the register.
    EXPECT_EQ(value, 0);
}

TEST_F(IpmiEndToEnd, BandCodesFollowTheSimulatedReading)
{
    // Board Temp: LNR 5, LC 10, LNC 15, UNC 70, UC 80, UNR 90 (raw = degrees).
    struct Row
    {
        int raw;
        int band;
    };
    // The pairs around each limit show that a limit belongs to the milder side: 15 is on LNC and
    // gives 0, 14 gives 1. Codes 1 to 3 go downwards in severity order, 4 to 6 upwards.
    const Row rows[] = {{40, 0}, {15, 0}, {14, 1}, {9, 2}, {4, 3}, {71, 4}, {81, 5}, {91, 6}};
    const bmc::Sensor& sensor = *Board("proc:1").GetSensor(1);
    for (const auto& row : rows)
    {
        m_rack->SetRaw("proc1", 0x20, 1, row.raw);
        EXPECT_EQ(sensor.ReadingLimit(sensor.Read()), row.band) << "raw " << row.raw;
    }
    // The signed Inlet Temp at +22: ipmi_sim's own event bits claim "below LNR"; we do not.
    const bmc::Sensor& inlet = *Board("proc:1").GetSensor(3);
    EXPECT_EQ(inlet.ReadingLimit(inlet.Read()), bmc::c_bandNormal);
}

TEST_F(IpmiEndToEnd, AboveHighNonRecoverableThePowerDownIsRecorded)
{
    bmc::Board& board = Board("proc:1");
    m_rack->SetRaw("proc1", 0x20, 1, 95);
    const bmc::Sensor& sensor = *board.GetSensor(1);
    ASSERT_EQ(sensor.ReadingLimit(sensor.Read()), bmc::c_bandAboveHighNonRecoverable);
    // Reading and judging the sensor does not act on the power by itself; the board is still on
    // until PowerDown is called.
    EXPECT_EQ(board.GetPowerStatus(), bmc::ePowerOn);
    EXPECT_EQ(board.PowerDown(), 0);
    EXPECT_NE(m_rack->ChassisLog("proc1").find("set power 0"), std::string::npos);
    EXPECT_EQ(board.GetPowerStatus(), bmc::ePowerOff);
    EXPECT_EQ(board.ShutDown(), 0);
    EXPECT_NE(m_rack->ChassisLog("proc1").find("set shutdown 1"), std::string::npos);
    // Other BMCs saw no power action.
    EXPECT_EQ(m_rack->ChassisLog("proc2").find("set "), std::string::npos);
}

std::uint32_t ToolSelTime(const ipmitest::SimRack& rack, const char* sim)
{
    // Get SEL Time through ipmi-raw: "rcvd: 48 00 B0 B1 B2 B3".
    const std::string out = ipmitest::Run("ipmi-raw " + rack.ToolArgs(sim) + " 0 0a 48");
    // Starts behind the "rcvd:" label. The first two bytes are the echoed command and the
    // completion code; the time follows with its low byte first, so "48 00 78 56 34 12" gives
    // 0x12345678.
    std::istringstream words(out.substr(out.find(':') + 1));
    unsigned bytes[6] = {};
    for (unsigned& b : bytes)
    {
        words >> std::hex >> b;
    }
    return bytes[2] | (bytes[3] << 8) | (bytes[4] << 16) | (bytes[5] << 24);
}

TEST_F(IpmiEndToEnd, ABoardClockThirtySecondsOffIsSetBack)
{
    const auto now = static_cast<std::uint32_t>(std::time(nullptr));
    const std::uint32_t off = now + 30;
    std::ostringstream raw;
    raw << std::hex;
    for (int i = 0; i < 4; ++i)
    {
        // Low byte first, the same order in which ToolSelTime puts the time together.
        raw << " " << ((off >> (8 * i)) & 0xff);
    }
    ipmitest::Run("ipmi-raw " + m_rack->ToolArgs("os") + " 0 0a 49" + raw.str());
    bmc::Board& board = Board("os:0");
    // The clocks count whole seconds and the commands take time themselves, hence the tolerance of
    // two seconds.
    EXPECT_NEAR(static_cast<double>(board.GetTime().Seconds()), now + 30.0, 2.0);

    board.SetTime(istd::Time::Now(7));
    // Asked through ipmi-raw first, because reading back through the board alone would not notice
    // an error that SetTime and GetTime share.
    EXPECT_NEAR(static_cast<double>(ToolSelTime(*m_rack, "os")),
                static_cast<double>(std::time(nullptr)), 2.0);
    EXPECT_NEAR(static_cast<double>(board.GetTime().Seconds()),
                static_cast<double>(std::time(nullptr)), 2.0);
    // A satellite keeps its own clock.
    Board("proc:3").SetTime(istd::Time(1893553445, 0));
    EXPECT_NEAR(static_cast<double>(Board("proc:3").GetTime().Seconds()), 1893553445.0, 2.0);
    // proc:2 is the BMC in front of that satellite, so its clock shows whether the command stopped
    // there and was not passed on.
    EXPECT_GT(std::fabs(static_cast<double>(Board("proc:2").GetTime().Seconds()) - 1893553445.0),
              1000.0);
}

TEST_F(IpmiEndToEnd, BoardInformationComesFromDeviceIdAndFru)
{
    bmc::Board& proc = Board("proc:1");
    EXPECT_EQ(proc.GetDevicePrefix(), "PROC-16"); // the FRU's board product name
    EXPECT_EQ(proc.GetIpmiVersion(), 20);
    EXPECT_EQ(proc.GetFwRevision(), 307); // firmware 3.07 in the kind file
    EXPECT_EQ(proc.GetFpgaRevision(), 2);
    EXPECT_EQ(proc.GetStatus(), bmc::eStatusOk);
    EXPECT_EQ(proc.GetFirmwareType(), bmc::eApplicationFirmware);
    EXPECT_EQ(proc.GetRedLighStatus(), bmc::eRedLedOff);
    EXPECT_EQ(Board("icb:0").GetDevicePrefix(), "ICB-44");
    EXPECT_EQ(Board("proc:3").GetPowerStatus(), bmc::ePowerOn);
    EXPECT_EQ(Board("proc:3").GetDevicePrefix(), "PROC-16");
    EXPECT_EQ(m_pool->GetAllLocalBoardUris().size(), 5u);
    EXPECT_EQ(m_pool->GetBoard(bmc::Uri("proc", "9")), nullptr);
}

double MsSince(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

TEST_F(IpmiEndToEnd, AFrozenBmcFailsOnlyItsOwnBoardsAndRecovers)
{
    const bmc::Sensor& frozen = *Board("proc:2").GetSensor(1);
    const bmc::Sensor& satellite = *Board("proc:3").GetSensor(1);
    // Proves that the BMC answers and its session works, so the failures below come from the
    // freeze alone.
    ASSERT_TRUE(frozen.Read().IsValid());
    m_rack->Freeze("proc2");

    // The first call costs at most one timeout; meanwhile other BMCs answer without waiting.
    auto start = Clock::now();
    // The blocking read gets a thread of its own, so this one can see whether other BMCs are held
    // up meanwhile. Any exception is stored and thrown again by get().
    auto first = std::async(std::launch::async, [&] { return frozen.Read(); });
    // Gives the frozen read time to get under way; otherwise the reads below might be done before
    // it waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const char* uri : {"icb:0", "os:0", "proc:1"})
    {
        const auto t = Clock::now();
        EXPECT_TRUE(Board(uri).GetSensor(1)->Read().IsValid()) << uri;
        EXPECT_LT(MsSince(t), 0.5 * c_sessionTimeoutMs) << uri;
    }
    EXPECT_THROW(first.get(), std::exception);
    EXPECT_LT(MsSince(start), c_sessionTimeoutMs + 500.0);

    // Then its boards fail at once, the satellite too, with a message that names the BMC.
    start = Clock::now();
    try
    {
        satellite.Read();
        // Does not end the test, so the BMC is thawed further down even when this check fails.
        ADD_FAILURE() << "a frozen BMC answered";
    }
    catch (const std::exception& e)
    {
        EXPECT_NE(std::string(e.what()).find(m_rack->Host("proc2")), std::string::npos) << e.what();
    }
    EXPECT_THROW(Board("proc:2").GetTime(), std::exception);
    // The satellite read and GetTime together must stay within 200 ms, far below one timeout. A
    // link known to be down has to refuse requests without trying the BMC again.
    EXPECT_LT(MsSince(start), 0.2 * c_sessionTimeoutMs);
    EXPECT_TRUE(Board("proc:1").GetSensor(2)->Read().IsValid());

    m_rack->Thaw("proc2");
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    bool recovered = false;
    while (!recovered && Clock::now() < deadline)
    {
        try
        {
            // Reads throw until the pool has reconnected, which it tries at one second intervals
            // (reconnect-s). Both boards must answer in the same round.
            recovered = frozen.Read().IsValid() && satellite.Read().IsValid();
        }
        catch (const std::exception&)
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_TRUE(recovered);
}

TEST_F(IpmiEndToEnd, AReloadsNewSessionTimeoutIsTakenByTheNextRequest)
{
    constexpr int c_shorterMs = 300;
    const auto config =
        icfg::Configuration::FromText(PoolXml(300, "bmc.pw", c_shorterMs), "ipmi.xml");
    const auto change = m_pool->PlanReload(
        bmc::ipmi::ParseSettings(*config.FindElements("bmc").front(), m_dir.string()));
    // Only proc2's timeout differs from the running settings, so one applied entry is expected and
    // nothing that joins, leaves or takes a restart.
    ASSERT_EQ(change->applied.size(), 1u);
    EXPECT_NE(change->applied[0].find(m_rack->Host("proc2") + ": session-timeout-ms 1000 -> 300"),
              std::string::npos)
        << change->applied[0];
    EXPECT_TRUE(change->restart.empty() && change->added.empty() && change->removed.empty());
    change->Take();
    EXPECT_EQ(m_pool->SessionTimeout().count(), c_sessionTimeoutMs) << "the others keep theirs";

    // The next request opens a session with the new timeout, so a frozen BMC costs that one.
    const bmc::Sensor& sensor = *Board("proc:2").GetSensor(1);
    // This request opens the session with the new timeout. It has to succeed before the freeze, so
    // that the time measured below is that of a call on an open session.
    ASSERT_TRUE(sensor.Read().IsValid());
    m_rack->Freeze("proc2");
    const auto start = Clock::now();
    EXPECT_THROW(sensor.Read(), std::exception);
    // The limit of 800 ms lies between the new timeout of 300 and the old one of 1000, so a
    // session still using the old value fails here.
    EXPECT_LT(MsSince(start), 0.8 * c_sessionTimeoutMs);
    m_rack->Thaw("proc2");
}

TEST_F(IpmiEndToEnd, ABmcRemovedByAReloadLeavesAndComesBackAsABoardThatJoins)
{
    const auto plan = [this](const std::string& xml)
    {
        // The configuration is a temporary that lives to the end of this full expression, so the
        // settings are parsed from its element within the same one.
        return m_pool->PlanReload(bmc::ipmi::ParseSettings(
            *icfg::Configuration::FromText(xml, "ipmi.xml").FindElements("bmc").front(),
            m_dir.string()));
    };
    std::string without = PoolXml(300, "bmc.pw");
    const std::size_t entry = without.find("<board host=\"" + m_rack->Host("proc2"));
    // Cuts proc2's entry out, from its opening tag through its "</board>"; the 8 is the length of
    // that tag. The nested satellite goes with it, which is why two boards are removed below.
    without.erase(entry, without.find("</board>", entry) + 8 - entry);
    // Taken before the removal and used after it: a removed board must remain an object that can
    // be called and that fails with a reason.
    bmc::Board& leaving = Board("proc:3");
    const std::uint64_t generation = m_pool->Generation();

    const auto removal = plan(without);
    EXPECT_EQ(removal->removed, (std::vector<bmc::Uri>{ToUri("proc:2"), ToUri("proc:3")}));
    EXPECT_TRUE(removal->added.empty() && removal->restart.empty());
    removal->Take();
    EXPECT_NE(m_pool->Generation(), generation);
    EXPECT_EQ(m_pool->GetAllLocalBoardUris().size(), 3u);
    // A pass that still holds the board fails at once, naming why.
    const auto start = Clock::now();
    try
    {
        leaving.GetSensor(1)->Read();
        ADD_FAILURE() << "a removed BMC answered";
    }
    catch (const std::exception& e)
    {
        EXPECT_NE(std::string(e.what()).find("removed from the configuration"), std::string::npos)
            << e.what();
    }
    EXPECT_LT(MsSince(start), 0.2 * c_sessionTimeoutMs);
    EXPECT_TRUE(Board("proc:1").GetSensor(1)->Read().IsValid()) << "the others go on";

    const auto back = plan(PoolXml(300, "bmc.pw"));
    EXPECT_EQ(back->added, (std::vector<bmc::Uri>{ToUri("proc:2"), ToUri("proc:3")}));
    back->Take();
    EXPECT_EQ(m_pool->GetAllLocalBoardUris().size(), 5u);
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    // The listing has all five boards directly after Take, but GetBoard gives null for a joining
    // board until its sensor records have been read, so this waits for it.
    while (m_pool->GetBoard(ToUri("proc:3")) == nullptr && Clock::now() < deadline)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_NE(m_pool->GetBoard(ToUri("proc:3")), nullptr) << "joined once its SDR was read";
    EXPECT_TRUE(Board("proc:3").GetSensor(1)->Read().IsValid());

    // Pool settings and a kept BMC's other settings: named as taking a restart.
    std::string changed = PoolXml(60, "bmc.pw");
    // The first match is in icb's entry, which PoolXml writes first; 26 is the length of the
    // replaced attribute. Together with the refresh period of 60 instead of 300 this makes two
    // reasons for a restart, the pool's own settings listed first.
    changed.replace(changed.find("workarounds=\"opensesspriv\""), 26, "workarounds=\"\"");
    const auto restart = plan(changed);
    ASSERT_EQ(restart->restart.size(), 2u);
    EXPECT_NE(restart->restart[0].find("own settings"), std::string::npos) << restart->restart[0];
    EXPECT_NE(restart->restart[1].find(m_rack->Host("icb") + ": its changed entry"),
              std::string::npos)
        << restart->restart[1];
}

TEST_F(IpmiEndToEnd, TheCachedSdrKeepsABoardWhoseBmcIsDownAtStart)
{
    m_rack->Freeze("proc1");
    const auto start = Clock::now();
    // Relies on the pool from SetUp, which read proc1's sensor records while the BMC still
    // answered and left them in the cache directory that both pools share.
    CreatePool();
    // What the frozen BMC adds to a start: its two timeouts, not a wait per retry.
    EXPECT_LT(MsSince(start), m_answeringPoolMs + 2.0 * c_sessionTimeoutMs + 1000.0);
    bmc::Board& board = Board("proc:1");
    // The five sensors and their names come from the cache. Live readings cannot, so the Read
    // below still throws.
    ASSERT_EQ(board.GetSensorsIds().size(), 5u);
    EXPECT_EQ(board.GetSensor(1)->GetSensorName(), "Board Temp");
    EXPECT_THROW(board.GetSensor(1)->Read(), std::exception);
    EXPECT_TRUE(Board("icb:0").GetSensor(1)->Read().IsValid());
    m_rack->Thaw("proc1");
}

// The simulator's command that added sensor NUMBER's record, renumbered to NEWNUMBER.
std::string RenumberedRecord(const std::filesystem::path& emu, int number, int newNumber)
{
    std::ifstream in(emu);
    std::string line;
    while (std::getline(in, line))
    {
        std::istringstream words(line);
        std::vector<std::string> w{std::istream_iterator<std::string>(words), {}};
        // main_sdr_add MC b0 b1 ...: the sensor number is record byte 7.
        if (w.size() > 10 && w[0] == "main_sdr_add" && w[1] == "0x20" && w[2 + 5] == "0x20" &&
            std::strtol(w[2 + 7].c_str(), nullptr, 0) == number)
        {
            // Byte n of the record is word 2 + n, behind the command and the controller address.
            // Only the sensor number is changed, so the copy keeps the original's type, factors
            // and thresholds.
            w[2 + 7] = std::to_string(newNumber);
            std::string command;
            for (const auto& word : w)
            {
                command += (command.empty() ? "" : " ") + word;
            }
            return command;
        }
    }
    throw std::runtime_error("no record of sensor " + std::to_string(number));
}

// Polls for up to ten seconds. The predicate is called repeatedly, so it should just look at the
// state and change nothing; an exception from it ends the wait and reaches the caller.
template <typename Predicate> bool Eventually(Predicate done)
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline)
    {
        if (done())
        {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A refused password is logged once per BMC, naming the authentication, however often the
// reconnect retries; the next change of the failure says how many attempts it held back.
TEST_F(IpmiEndToEnd, AWrongPasswordIsLoggedOnceAsAnAuthenticationFailure)
{
    std::ofstream(m_dir / "wrong.pw") << "not-the-secret\n";
    std::filesystem::permissions(m_dir / "wrong.pw", std::filesystem::perms::owner_read);
    m_pool.reset();
    // Starts after the pool from SetUp is gone and before the new one is created, so it holds the
    // first failure of each BMC and nothing from the old sessions.
    fakes::LogCapture capture(0);
    CreatePool(300, "wrong.pw");
    const auto linesOf = [&](const char* sim)
    {
        std::vector<std::string> lines;
        for (const std::string& text : capture.LogTexts(istd::LogLevel_e::eError))
        {
            if (text.find(m_rack->Host(sim) + ":") != std::string::npos)
            {
                lines.push_back(text);
            }
        }
        return lines;
    };
    std::this_thread::sleep_for(std::chrono::milliseconds(2500)); // two reconnects (1 s)
    for (const char* sim : {"icb", "os", "proc1", "proc2"})
    {
        const auto lines = linesOf(sim);
        // Still one line per BMC, although the first attempt has been followed by retries that
        // failed in the same way.
        ASSERT_EQ(lines.size(), 1u) << sim;
        EXPECT_NE(lines[0].find("authentication failed"), std::string::npos) << lines[0];
        EXPECT_EQ(lines[0].find("not-the-secret"), std::string::npos) << lines[0];
    }

    m_rack->Freeze("icb");
    // Freezing turns the refused password into a timeout. That is a different failure, so a second
    // line is due, and it must also name the earlier reason and count the attempts held back.
    ASSERT_TRUE(Eventually([&] { return linesOf("icb").size() == 2; }));
    const std::string changed = linesOf("icb")[1];
    EXPECT_NE(changed.find("timeout"), std::string::npos) << changed;
    EXPECT_NE(changed.find("(authentication failed"), std::string::npos) << changed;
    EXPECT_NE(changed.find("more failed attempt"), std::string::npos) << changed;
    m_rack->Thaw("icb");
}

TEST_F(IpmiEndToEnd, ChangedThresholdsAndSdrAreSeenAfterTheRefreshPeriod)
{
    CreatePool(1);
    // Fetched after CreatePool, which destroyed the first pool. The same reference must later show
    // the new threshold, so a refresh has to reach sensors that callers already hold.
    const bmc::Sensor& sensor = *Board("proc:1").GetSensor(1);
    ASSERT_DOUBLE_EQ(sensor.GetHighNonRecoverable().Converted(), 90.0);
    // UNR UC UNC LNR LC LNC, raw = degrees.
    m_rack->Console("proc1", "sensor_set_threshold 0x20 0 1 settable 111111 100 80 70 5 10 15");
    EXPECT_TRUE(Eventually([&] { return sensor.GetHighNonRecoverable().Converted() == 100.0; }));

    ASSERT_EQ(Board("proc:1").GetSensor(6), nullptr);
    // Adds sensor 6 in three steps: a copy of sensor 1's record under the new number, the
    // simulated sensor itself, then its raw value 33. The pool learns of it when it next refreshes
    // the records.
    m_rack->Console("proc1", RenumberedRecord(m_dir / "run/proc1/bmc.emu", 1, 6));
    m_rack->Console("proc1", "sensor_add 0x20 0 6 0x01 0x01");
    m_rack->Console("proc1", "sensor_set_value 0x20 0 6 33 0");
    EXPECT_TRUE(Eventually([&] { return Board("proc:1").GetSensor(6) != nullptr; }));
    EXPECT_DOUBLE_EQ(Board("proc:1").GetSensor(6)->Read().Converted(), 33.0);
}

TEST_F(IpmiEndToEnd, AnIdleSessionStaysUsable)
{
    // Longer than libfreeipmi's idle limit (the session timeout): the keep-alive holds it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * c_sessionTimeoutMs));
    const auto start = Clock::now();
    EXPECT_TRUE(Board("proc:1").GetSensor(1)->Read().IsValid());
    // Half a timeout leaves no room for a request that first has to run into a timeout on an
    // expired session.
    EXPECT_LT(MsSince(start), 0.5 * c_sessionTimeoutMs);
}

TEST_F(IpmiEndToEnd, SessionsRunOnTheSystemRandomGenerator)
{
    // libgcrypt ignores the choice once it has initialised, which the sessions make it do: the
    // pool must have made it in time, or every packet queues on the standard generator's lock.
    int type = 0;
    ASSERT_EQ(gcry_control(GCRYCTL_GET_CURRENT_RNG_TYPE, &type), 0);
    EXPECT_EQ(type, GCRY_RNG_TYPE_SYSTEM);
}

} // namespace
