// Tests of the temperature control: table settings and check, the control step on the simulated
// fan board, the reference speed, and the shutdown step.
#include "modules/temperature_control.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/bmc/sim/sim_pool.hpp"
#include "platform/iapp/talvor_application.hpp"
#include "platform/icfg/configuration.hpp"
#include "platform/istd/exception.hpp"
#include "platform/mci/factory.hpp"
#include "registry/fan_hold.hpp"
#include "registry/fans_node.hpp"
#include "tests/fakes/log_capture.hpp"

namespace
{

using istd::LogLevel_e;
using testing::Contains;
using testing::HasSubstr;

// The fan board with two temperature sensors (HNC 70 and 85) and a voltage sensor, and a
// processing board with a temperature sensor of HNC 90 and one with neither threshold nor
// reading.
const char* const c_rack = R"(
<rack>
  <board address="icb:0" type="ICB" name="icb">
    <fan reference="0x40" count="297"/><fan reference="0x48" count="297"/>
    <fan reference="0x50" count="297"/><fan reference="0x58" count="297"/>
    <fan reference="0x60" count="297"/><fan reference="0x68" count="297"/>
    <sensor id="1" name="ICB temp" type="2" units="C" value="25" hnc="70" hc="80" hnr="90"/>
    <sensor id="2" name="ICB inlet" type="2" units="C" value="20" hnc="85" hc="90" hnr="95"/>
    <sensor id="3" name="ICB 3V3" type="1" units="V" value="3.3" hnc="3.6"/>
  </board>
  <board address="proc:1" type="PROC" name="proc1">
    <sensor id="7" name="CPU temp" type="2" units="C" value="20" hnc="90" hc="95" hnr="100"/>
    <sensor id="8" name="DIMM temp" type="TEMPERATURE" units="C"/>
  </board>
</rack>)";

// The addresses match the reference attributes of the fan elements in c_rack. Their order is the
// order of the counts that References() returns, so in an expected vector such as {297, 774, 297,
// ...} the second entry belongs to 0x48.
const std::array<std::uint16_t, 6> c_fans{0x40, 0x48, 0x50, 0x58, 0x60, 0x68};

// The frame as a test sees it: a simulated rack, an application that hands out the
// configuration, the fans node on the rack's fan board, and a captured log.
class TemperatureControlTest : public testing::Test
{
protected:
    // The rack is installed before the fans node is created, so the node is built on the simulated
    // fan board. A test that installs another rack has to create the node again.
    TemperatureControlTest()
    {
        auto pool = bmc::sim::SimPool::LoadText(c_rack, "test-rack");
        // The raw pointer is taken here because the move into Install() leaves pool empty. The
        // fixture keeps it to change sensors and registers while the installed pool is in use.
        m_sim = pool.get();
        m_sim->SetThermal(false);
        bmc::BoardPool::Install(std::move(pool));
        m_fansNode = mci::factory::Create<FansNode, mci::LocalNodeStructure>();
    }
    // The destructor body runs before the members are destroyed, so the pool is taken out while
    // m_fansNode and m_log still exist, and the next test does not start with this test's rack.
    ~TemperatureControlTest() override { bmc::BoardPool::Install(nullptr); }

    // A temperature control read from a configuration whose root holds ELEMENTS, with the
    // table checked, as the worker body does before its first pass.
    std::unique_ptr<TemperatureControl> Configure(const std::string& elements)
    {
        // The text has no line break of its own, so a table given on one line makes the check's
        // warnings begin with "test.xml:1: ".
        m_app->SetConfigForTest(
            icfg::Configuration::FromText("<cfg>" + elements + "</cfg>", "test.xml"));
        auto control = TemperatureControl::CreateUnstarted(m_fansNode);
        // Read() returns false when the settings could not be taken from the configuration; the
        // control then falls back to its defaults, so AfterSettings() has settings to work on
        // either way.
        if (!m_app->GetConfig().Read(*control))
        {
            control->UseDefaultSettings();
        }
        // This step can already write the fans: an empty or refused table puts count 297 in the
        // registers at once. A test that needs another starting count with such a table must set
        // it after Configure().
        control->AfterSettings();
        return control;
    }

    // A configuration element with the table ROWS ("<set .../>" elements).
    static std::string WithTable(const std::string& rows)
    {
        // Empty ROWS give an empty "fans" element, which counts as no table and not as a refused
        // one.
        return "<temperature_control><fans>" + rows + "</fans></temperature_control>";
    }

    // Writes the simulated registers directly and not through the fans node, so it leaves no "Fans
    // changed" message for Changes() to find. Count and speed run against each other: 774 reads
    // back as 2500 RPM and 297 as 6516 RPM.
    void SetAllReferences(std::uint16_t count)
    {
        for (const std::uint16_t fan : c_fans)
        {
            m_sim->SetFpgaRegister("icb", fan, count);
        }
    }
    // Reads the registers past the fans node, so a test sees what was really written even when the
    // node is gone or the control's own reads fail. The counts come in the order of c_fans.
    std::vector<std::uint16_t> References() const
    {
        std::vector<std::uint16_t> counts;
        for (const std::uint16_t fan : c_fans)
        {
            counts.push_back(m_sim->GetFpgaRegister("icb", fan));
        }
        return counts;
    }
    // Sensor 8 gets no value here, so it stays without a reading in the tests that use this rack.
    void SetTemperatures(double icb, double inlet, double cpu)
    {
        m_sim->SetSensorValue("icb", 1, icb);
        m_sim->SetSensorValue("icb", 2, inlet);
        m_sim->SetSensorValue("proc1", 7, cpu);
    }
    // Returns the change messages logged since the last m_log.Clear(), in order. Tests compare the
    // whole vector, so a second, unexpected change message makes them fail too.
    std::vector<std::string> Changes() const
    {
        std::vector<std::string> changes;
        for (const std::string& text : m_log.LogTexts(LogLevel_e::eInfo))
        {
            // With start position 0, rfind can match only at the beginning of the text, which
            // makes this a prefix test that does not search the rest of the message.
            if (text.rfind("Fans changed from ", 0) == 0)
            {
                changes.push_back(text);
            }
        }
        return changes;
    }

    // Declared first, so it is built before the application and the fans node and destroyed after
    // them; what they log while they come and go is captured as well.
    fakes::LogCapture m_log{0};
    std::shared_ptr<iapp::TalvorApplication> m_app =
        std::make_shared<iapp::TalvorApplication>("test", false, false);
    // Not owned: it points into the installed pool and must be set again when a test installs
    // another one.
    bmc::sim::SimPool* m_sim = nullptr;
    // The control holds the node weakly, so this pointer keeps it alive. Resetting it is how a
    // test takes the fans node away from a running control.
    std::shared_ptr<mci::TreeNode> m_fansNode;
};

// Neighbouring rows overlap by 5 degrees, so the row depends on where the temperature came from:
// 37 stays in row 0 (0 to 40) on the way up and in row 1 (35 to 50) on the way down. The last
// upper limit, 70, equals the fan board's lowest threshold and just passes the check.
const std::string c_fourRows = R"(<set lower="0" upper="40" rpm="2500"/>)"
                               R"(<set lower="35" upper="50" rpm="3500"/>)"
                               R"(<set lower="45" upper="60" rpm="4500"/>)"
                               R"(<set lower="55" upper="70" rpm="6500"/>)";

// --- The table check ---------------------------------------------------------------------------

struct TableCase
{
    // Also the suffix of the generated test name, so it must be unique within its suite and hold
    // only letters, digits and underscores.
    const char* name;
    std::string rows;                  // the "fans" children
    std::string warning;               // the check's warning; empty for a valid table
    std::vector<std::string> reported; // the table lines of the report, after the 37 blanks
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// TableCase. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const TableCase& row, std::ostream* out)
{
    *out << row.name;
}

// GoogleTest builds a new fixture for each parameter, so a case starts with a new rack, log and
// fans node and does not see the table or registers of the one before.
class TemperatureControlTable : public TemperatureControlTest,
                                public testing::WithParamInterface<TableCase>
{
};

TEST_P(TemperatureControlTable, RejectsTheFirstViolationAndReportsWhatRemains)
{
    const TableCase& c = GetParam();
    // Set before Configure(), since the check itself may write the fans. Afterwards 774 means that
    // the registers were left alone and 297 that full speed was set.
    SetAllReferences(774);
    auto control = Configure(WithTable(c.rows));
    // The report is logged last, because the end of this test takes the last info message to be
    // the report.
    control->LogProperties();

    // A table that cannot drive the fans sets them to full speed at once, saying why.
    const std::string reason = !c.warning.empty() ? "the temperature table was refused"
                               : c.rows.empty()   ? "no temperature table is configured"
                                                  : "";
    // The whole list is compared, so it fixes the order as well: first the violation with its
    // place in the file, then the full speed message. A missing table gives only the second, a
    // valid one neither.
    std::vector<std::string> warnings;
    if (!c.warning.empty())
    {
        // The table stands on the fixture's only line.
        warnings.push_back("test.xml:1: " + c.warning);
    }
    if (!reason.empty())
    {
        warnings.push_back("Fans are set to maximum speed: " + reason + ".");
    }
    EXPECT_EQ(m_log.LogTexts(LogLevel_e::eWarning), warnings);
    EXPECT_EQ(control->GetFullSpeedReason(), reason);
    EXPECT_EQ(References(), std::vector<std::uint16_t>(6, reason.empty() ? 774 : 297));
    const auto errors = m_log.LogTexts(LogLevel_e::eError);
    if (c.warning.empty())
    {
        EXPECT_TRUE(errors.empty());
        // The control starts in the last row, the fastest: row 3 of four, row 0 of one. For a
        // missing table the same formula gives 0 - 1 = -1, which stands for no row. The cast keeps
        // the subtraction signed.
        EXPECT_EQ(control->GetCurrentRow(), static_cast<int>(control->GetTable().size()) - 1);
    }
    else
    {
        EXPECT_EQ(errors,
                  std::vector<std::string>{"Errors in temperature to fans conversion table!"});
        // One bad row discards the whole table, the good rows before it included, so the control
        // has no row to be in.
        EXPECT_TRUE(control->GetTable().empty());
        EXPECT_EQ(control->GetCurrentRow(), -1);
    }

    const auto infos = m_log.LogTexts(LogLevel_e::eInfo);
    // Must stop the test here, because back() on an empty vector is undefined.
    ASSERT_FALSE(infos.empty());
    std::string expected = std::string(35, ' ') + "Temperature to fans conversion table\n";
    for (const std::string& line : c.reported)
    {
        expected += std::string(37, ' ') + line + "\n";
    }
    const std::string& report = infos.back();
    // Guards the subtraction below: with a report shorter than the expected text the unsigned
    // difference would wrap and substr would throw instead of giving a readable failure.
    ASSERT_GE(report.size(), expected.size());
    // Compares the tail, so the table has to be the last part of the report, with no further lines
    // after its rows.
    EXPECT_EQ(report.substr(report.size() - expected.size()), expected);
}

// The report shows this line in place of the rows both for a missing and for a refused table,
// since the refused one has been emptied by then.
const std::vector<std::string> c_maximum{"Fans are set to maximum speed"};

// Most refused tables break a single rule, so the warning shows which one was hit.
// RpmNotInSequence has limits in order (0 < 30, 40 < 50) and only repeats 6500, because equal
// values count as out of sequence. Limits are inclusive: upper 70 passes at threshold 70, as do
// 2500 and 6500 RPM, while 2400 and 6501 do not. A missing rpm and the text "fast" both arrive as
// 0 and fail the range. Rows that share just the limit 40 leave no gap.
INSTANTIATE_TEST_SUITE_P(
    Rows, TemperatureControlTable,
    testing::Values(
        TableCase{"Valid",
                  c_fourRows,
                  "",
                  {"0, 40 -> 2500", "35, 50 -> 3500", "45, 60 -> 4500", "55, 70 -> 6500"}},
        TableCase{"UpperAtThresholdPasses",
                  R"(<set lower="10" upper="70" rpm="3000"/>)",
                  "",
                  {"10, 70 -> 3000"}},
        TableCase{"OtherChildrenIgnored",
                  R"(<fan lower="1" upper="2" rpm="1"/><set lower="10" upper="40" rpm="3000"/>)",
                  "",
                  {"10, 40 -> 3000"}},
        TableCase{"NoTable", "", "", c_maximum},
        TableCase{
            "UpperAboveThreshold",
            R"(<set lower="0" upper="40" rpm="2500"/><set lower="35" upper="75" rpm="3500"/>)",
            "Upper temperature limit is invalid: 75 > 70", c_maximum},
        TableCase{"LimitsReversed", R"(<set lower="40" upper="30" rpm="3000"/>)",
                  "Temperature limits are invalid: 40 > 30", c_maximum},
        TableCase{"RpmBelowRange", R"(<set lower="0" upper="40" rpm="2400"/>)",
                  "RPM value is out of range  [2500..6500]: 2400", c_maximum},
        TableCase{"RpmAboveRange", R"(<set lower="0" upper="40" rpm="6501"/>)",
                  "RPM value is out of range  [2500..6500]: 6501", c_maximum},
        TableCase{"RpmMissing", R"(<set lower="0" upper="40"/>)",
                  "RPM value is out of range  [2500..6500]: 0", c_maximum},
        TableCase{"RpmNotANumber", R"(<set lower="0" upper="40" rpm="fast"/>)",
                  "RPM value is out of range  [2500..6500]: 0", c_maximum},
        TableCase{
            "RpmNotInSequence",
            R"(<set lower="0" upper="40" rpm="6500"/><set lower="30" upper="50" rpm="6500"/>)",
            "RPM values are not in sequence: 6500 <= 6500", c_maximum},
        TableCase{
            "LowerNotInSequence",
            R"(<set lower="10" upper="40" rpm="3000"/><set lower="10" upper="50" rpm="4000"/>)",
            "Lower temperature limits are not in sequence: 10 <= 10", c_maximum},
        TableCase{
            "UpperNotInSequence",
            R"(<set lower="10" upper="40" rpm="3000"/><set lower="20" upper="40" rpm="4000"/>)",
            "Upper temperature limits are not in sequence: 40 <= 40", c_maximum},
        // Between 40 and 50 no row holds: the fans would swing on every pass.
        TableCase{
            "GapBetweenRows",
            R"(<set lower="0" upper="40" rpm="2500"/><set lower="50" upper="60" rpm="4500"/>)",
            "Temperature ranges leave a gap between rows 0, 40 -> 2500 and 50, 60 -> 4500",
            c_maximum},
        TableCase{
            "RowsThatMeet",
            R"(<set lower="0" upper="40" rpm="2500"/><set lower="40" upper="60" rpm="4500"/>)",
            "",
            {"0, 40 -> 2500", "40, 60 -> 4500"}},
        TableCase{"HexadecimalRow",
                  R"(<set lower="0x0a" upper="0x28" rpm="0xbb8"/>)",
                  "",
                  {"10, 40 -> 3000"}}),
    [](const testing::TestParamInfo<TableCase>& row) { return std::string(row.param.name); });

// The threshold is worked out anew on each call, so boards that drop out between calls change the
// result without a new configuration.
TEST_F(TemperatureControlTest, LowestThresholdSkipsInvalidAndUnreachable)
{
    auto control = Configure(WithTable(""));
    EXPECT_DOUBLE_EQ(control->LowestHighNonCritical(), 70.0);

    // Without the 70 of the fan board, 90 is the lowest: sensor 8's invalid threshold is not 0.
    m_sim->SetReachable("icb", false);
    EXPECT_DOUBLE_EQ(control->LowestHighNonCritical(), 90.0);
    EXPECT_TRUE(m_log.HasLog(LogLevel_e::eError, "Problem accessing board: icb_0"));

    m_sim->SetReachable("proc1", false);
    // With no threshold left the result is 0, the same number that a real threshold of 0 gives, so
    // a caller can't tell the two apart by this value alone.
    EXPECT_DOUBLE_EQ(control->LowestHighNonCritical(), 0.0);
}

// A threshold of exactly 0 is a threshold: met first, it is still the lowest.
TEST_F(TemperatureControlTest, ALowestThresholdOfZeroCountsWhereverItComes)
{
    // Sensor 1 with threshold 0 is met before sensor 7 with 90. A search that took 0 for "nothing
    // found yet" would replace it and return 90.
    auto pool = bmc::sim::SimPool::LoadText(R"(
<rack>
  <board address="icb:0" type="ICB" name="icb">
    <fan reference="0x40" count="297"/><fan reference="0x48" count="297"/>
    <fan reference="0x50" count="297"/><fan reference="0x58" count="297"/>
    <fan reference="0x60" count="297"/><fan reference="0x68" count="297"/>
    <sensor id="1" name="Cold plate" type="2" units="C" value="-5" hnc="0"/>
  </board>
  <board address="proc:1" type="PROC" name="proc1">
    <sensor id="7" name="CPU temp" type="2" units="C" value="20" hnc="90"/>
  </board>
</rack>)",
                                            "zero-rack");
    // The helpers work through m_sim, so it has to follow the rack that is installed now and not
    // the one from the constructor.
    m_sim = pool.get();
    m_sim->SetThermal(false);
    bmc::BoardPool::Install(std::move(pool));
    // The node from the constructor was made for the first rack; the control gets one made for
    // this rack.
    m_fansNode = mci::factory::Create<FansNode, mci::LocalNodeStructure>();
    auto control = Configure(WithTable(R"(<set lower="0" upper="40" rpm="2500"/>)"));
    EXPECT_DOUBLE_EQ(control->LowestHighNonCritical(), 0.0);
    // Shows that the table check uses the same 0: the upper limit 40 would pass against 90 but is
    // refused against 0.
    EXPECT_TRUE(m_log.LogContains("Upper temperature limit is invalid: 40 > 0"));
}

// The configuration names the voltage sensor 3 outright and it is still left out. Naming it does
// not narrow the choice either: the temperature sensors of both boards stay selected.
TEST_F(TemperatureControlTest, OnlyTemperatureSensorsAreControlled)
{
    auto control = Configure(
        "<temperature_control><sensors><include>3</include></sensors></temperature_control>");
    const UriSensorList& sensors = control->GetSensors();
    // Must hold before the lookups below, which throw when a board is missing.
    ASSERT_EQ(sensors.size(), 2u);
    EXPECT_EQ(sensors.at(bmc::Uri("icb", "0")), (std::vector<bmc::SensorId>{1, 2}));
    // Sensor 8 is selected although it has neither threshold nor reading: the type decides here,
    // and whether a sensor can be read matters only during a pass.
    EXPECT_EQ(sensors.at(bmc::Uri("proc", "1")), (std::vector<bmc::SensorId>{7, 8}));
}

// --- The control step ---------------------------------------------------------------------------

struct Pass
{
    // The hottest of the three readings; the test gives the other two sensors 5 and 10 degrees
    // less, so this is the value that the control must act on.
    double temperature;
    // Index into the table, counted from 0.
    int rowAfter;
    std::uint16_t countAfter; // every fan's reference register
    std::string change;       // the "Fans changed" message of the pass; empty: none
    std::string warning;      // a warning the pass must log; empty: none at all
};

struct Scenario
{
    const char* name;
    std::string rows;
    // All passes run on the same control, so each starts from the row and the registers that the
    // one before left behind.
    std::vector<Pass> passes;
};
void PrintTo(const Scenario& row, std::ostream* out)
{
    *out << row.name;
}

class TemperatureControlSteps : public TemperatureControlTest,
                                public testing::WithParamInterface<Scenario>
{
};

// The fans start at 6500 (count 297, read back as 6516), the control in the last row.
TEST_P(TemperatureControlSteps, MoveOneRowPerPass)
{
    const Scenario& s = GetParam();
    auto control = Configure(WithTable(s.rows));
    // A refused table would run the fans at full speed and make the passes fail for a reason that
    // has nothing to do with the steps.
    ASSERT_FALSE(control->GetTable().empty());
    // Sets the old speed that the first change message names, 6516 RPM, whatever the last row of
    // the table says.
    SetAllReferences(297);

    for (std::size_t i = 0; i < s.passes.size(); ++i)
    {
        const Pass& pass = s.passes[i];
        SCOPED_TRACE("pass " + std::to_string(i + 1));
        // Drops the messages of Configure() and of earlier passes, so the comparisons below see
        // this pass alone.
        m_log.Clear();
        SetTemperatures(pass.temperature, pass.temperature - 5, pass.temperature - 10);

        // Runs one step in the test's own thread, with no worker and no waiting between the
        // passes.
        control->Control();

        EXPECT_EQ(control->GetCurrentRow(), pass.rowAfter);
        EXPECT_EQ(References(), std::vector<std::uint16_t>(6, pass.countAfter));
        EXPECT_EQ(Changes(), pass.change.empty() ? std::vector<std::string>{}
                                                 : std::vector<std::string>{pass.change});
        EXPECT_EQ(m_log.LogTexts(LogLevel_e::eWarning),
                  pass.warning.empty() ? std::vector<std::string>{}
                                       : std::vector<std::string>{pass.warning});
    }
}

// FROM is the speed read back from the registers and TO the speed asked for, so the same setting
// appears as 6516 in one message and as 6500 in another. The temperature is passed as text because
// it must match the log, "30" and not "30.0".
std::string Change(const char* from, const char* to, const char* t)
{
    return std::string("Fans changed from ") + from + " RPM to " + to +
           " RPM. (Max temperature is " + t + ")";
}

// From row 3 (55 to 70), 30 degrees leads to row 2, then 1, then 0, one row per pass. There 38
// changes nothing, 42 is above 40 and moves up, 37 stays within 35 to 50, and 34 moves down. Both
// limits belong to the row: 55 and 70 keep row 3, 54.9 leaves it. Past the ends the row stays and
// a warning is logged: 75.5 keeps the last row's speed, while 10 degrees below a first row that
// starts at 20 lowers the fans from 3000 to 2500 RPM.
INSTANTIATE_TEST_SUITE_P(
    Table, TemperatureControlSteps,
    testing::Values(
        // Readbacks: 6500 -> 6516, 4500 -> 4501, 3500 -> 3506 (count 552), 2500 -> 2500.
        Scenario{"WorkedExample",
                 c_fourRows,
                 {{30, 2, 430, Change("6516", "4500", "30"), ""},
                  {30, 1, 552, Change("4501", "3500", "30"), ""},
                  {30, 0, 774, Change("3506", "2500", "30"), ""},
                  {38, 0, 774, "", ""},
                  {42, 1, 552, Change("2500", "3500", "42"), ""},
                  {37, 1, 552, "", ""},
                  {34, 0, 774, Change("3506", "2500", "34"), ""}}},
        Scenario{"RiseFollowsOneRowPerPass",
                 c_fourRows,
                 {{30, 2, 430, Change("6516", "4500", "30"), ""},
                  {30, 1, 552, Change("4501", "3500", "30"), ""},
                  {30, 0, 774, Change("3506", "2500", "30"), ""},
                  {75.5, 1, 552, Change("2500", "3500", "75.5"), ""},
                  {75.5, 2, 430, Change("3506", "4500", "75.5"), ""},
                  {75.5, 3, 297, Change("4501", "6500", "75.5"), ""},
                  {75.5, 3, 297, "",
                   "Temperature: 75.5 is above max fan speed range: 6500. Will be set to max "
                   "speed: 6500"}}},
        Scenario{"LimitsKeepTheRow",
                 c_fourRows,
                 {{55, 3, 297, "", ""},
                  {70, 3, 297, "", ""},
                  {54.9, 2, 430, Change("6516", "4500", "54.9"), ""},
                  {60, 2, 430, "", ""},
                  {45, 2, 430, "", ""}}},
        Scenario{
            "BelowTheFirstRow",
            R"(<set lower="20" upper="40" rpm="3000"/><set lower="35" upper="50" rpm="4000"/>)",
            {{10, 0, 645, Change("6516", "3000", "10"), ""},
             {10, 0, 774, Change("3000", "2500", "10"),
              "Temperature: 10 is below min fan speed range: 3000."},
             {20, 0, 645, Change("2500", "3000", "20"), ""}}}),
    [](const testing::TestParamInfo<Scenario>& row) { return std::string(row.param.name); });

TEST_F(TemperatureControlTest, MaximumSpeedWithoutTableOrReadableSensor)
{
    auto control = Configure(WithTable(""));
    // Needed after Configure(), which has already written 297 for the missing table; otherwise the
    // pass would have no change to report.
    SetAllReferences(774);
    SetTemperatures(30, 30, 30);
    m_log.Clear();
    control->Control();
    EXPECT_EQ(References(), std::vector<std::uint16_t>(6, 297));
    EXPECT_EQ(m_log.LogTexts(LogLevel_e::eWarning),
              std::vector<std::string>{"User did not specify valid temperature ranges."});
    EXPECT_EQ(Changes(), std::vector<std::string>{Change("2500", "6500", "30")});
    EXPECT_EQ(control->GetFullSpeedReason(), "no temperature table is configured");

    // No valid reading: the same whether the sensors are invalid, failing or unreachable.
    auto tabled = Configure(WithTable(c_fourRows));
    SetAllReferences(774);
    m_sim->SetSensorValid("icb", 1, false);
    m_sim->SetSensorFail("icb", 2, true);
    m_sim->SetReachable("proc1", false);
    m_log.Clear();
    tabled->Control();
    EXPECT_EQ(References(), std::vector<std::uint16_t>(6, 297));
    EXPECT_THAT(m_log.LogTexts(LogLevel_e::eWarning),
                Contains("Can not read value from any temperature sensor."));
    EXPECT_THAT(m_log.LogTexts(LogLevel_e::eError), Contains("Problem accessing board: proc_1"));
    EXPECT_THAT(m_log.LogTexts(LogLevel_e::eError),
                Contains(HasSubstr("Problem accessing sensor id: 2 on board icb_0. Exception: ")));
    EXPECT_EQ(tabled->GetFullSpeedReason(), "no temperature sensor can be read");
    // While no sensor can be read no row drives the fans, and the control reports -1 although its
    // table is intact.
    EXPECT_EQ(tabled->GetCurrentRow(), -1);

    // Readable again: the table drives the fans from the row it was in.
    m_sim->SetSensorValid("icb", 1, true);
    // 60 lies in row 3 (55 to 70), where this control started, so the row survived the time
    // without readings. One readable sensor is enough: sensor 2 still fails and proc1 is still
    // unreachable.
    SetTemperatures(60, 30, 30);
    tabled->Control();
    EXPECT_EQ(tabled->GetFullSpeedReason(), "");
    EXPECT_EQ(tabled->GetCurrentRow(), 3);
}

// A client's hold keeps the speed it set against the table, never against full speed.
TEST_F(TemperatureControlTest, HeldFansKeepTheirSpeedUnlessFullSpeedIsAsked)
{
    auto control = Configure(WithTable(c_fourRows));
    SetAllReferences(645); // 3000 RPM, set by the client
    ASSERT_TRUE(FanHold::Instance().Hold());
    SetTemperatures(30, 30, 30); // the table would lower them
    // Without the hold this pass would step from row 3 to row 2 and write count 430; with it the
    // registers keep 645.
    control->Control();
    EXPECT_EQ(References(), std::vector<std::uint16_t>(6, 645));

    m_sim->SetSensorValid("icb", 1, false);
    m_sim->SetSensorValid("icb", 2, false);
    m_sim->SetSensorValid("proc1", 7, false); // no reading: full speed all the same
    // Sensor 8 has no reading anyway, so after these three no temperature is known. Full speed
    // then goes over the hold, which is still in force.
    control->Control();
    EXPECT_EQ(References(), std::vector<std::uint16_t>(6, 297));
    // The hold belongs to a process-wide instance and outlives the fixture. Left in place, it
    // would keep the table from driving the fans in the tests that run after this one.
    EXPECT_TRUE(FanHold::Instance().Release());
}

// Takes the hottest sensor away step by step, once as invalid and once as failing: 60, then 52,
// then 41.5. Both kinds of loss must drop the reading instead of passing on its old value.
TEST_F(TemperatureControlTest, MaxTempIsTheHottestValidReading)
{
    auto control = Configure(WithTable(""));
    SetTemperatures(41.5, 60, 52);
    EXPECT_DOUBLE_EQ(control->GetMaxTemp(), 60.0);
    m_sim->SetSensorValid("icb", 2, false);
    EXPECT_DOUBLE_EQ(control->GetMaxTemp(), 52.0);
    m_sim->SetSensorFail("proc1", 7, true);
    EXPECT_DOUBLE_EQ(control->GetMaxTemp(), 41.5);
    SetTemperatures(-3, -3, -3);
    // The result does not go below -1: readings of -3 come out as -1.0.
    EXPECT_DOUBLE_EQ(control->GetMaxTemp(), -1.0);
}

// --- Reference speed ----------------------------------------------------------------------------

struct ReferenceCase
{
    const char* name;
    std::array<std::uint16_t, 6> counts; // 645 reads back 3000 RPM, 644 reads 3005
    // The speed that the fans share, as read back from the counts, or 0 when they share none.
    std::uint32_t expected;
};
void PrintTo(const ReferenceCase& row, std::ostream* out)
{
    *out << row.name;
}

class TemperatureControlReference : public TemperatureControlTest,
                                    public testing::WithParamInterface<ReferenceCase>
{
};

TEST_P(TemperatureControlReference, IsCommonSpeedOrZero)
{
    const ReferenceCase& c = GetParam();
    auto control = Configure(WithTable(""));
    for (std::size_t i = 0; i < c_fans.size(); ++i)
    {
        // The position matters: counts[0] goes to 0x40, the fan that is read first.
        m_sim->SetFpgaRegister("icb", c_fans[i], c.counts[i]);
    }
    EXPECT_EQ(control->GetReferenceFanSpeed(), c.expected);
}

// The order of the fans matters. A 0 on the first fan is passed over and the other five decide
// (3000), but a 0 after a speed counts as a disagreement and gives 0. A difference of one count,
// 645 against 644, is already enough to disagree, even on the last fan.
INSTANTIATE_TEST_SUITE_P(
    Fans, TemperatureControlReference,
    testing::Values(ReferenceCase{"AllAgree", {297, 297, 297, 297, 297, 297}, 6516},
                    ReferenceCase{"LeadingZeroAccepted", {0, 645, 645, 645, 645, 645}, 3000},
                    ReferenceCase{"ZeroAfterSpeed", {645, 0, 645, 645, 645, 645}, 0},
                    ReferenceCase{"Disagree", {645, 644, 644, 644, 644, 644}, 0},
                    ReferenceCase{"LastDisagrees", {645, 645, 645, 645, 645, 644}, 0},
                    ReferenceCase{"AfterReset", {65535, 65535, 65535, 65535, 65535, 65535}, 29}),
    [](const testing::TestParamInfo<ReferenceCase>& row) { return std::string(row.param.name); });

// A board that fails the read gives 0, the same answer as fans that disagree, and no exception
// leaves the call.
TEST_F(TemperatureControlTest, UnreadableFansGiveZero)
{
    auto control = Configure(WithTable(""));
    m_sim->SetFpgaFail("icb", true);
    EXPECT_EQ(control->GetReferenceFanSpeed(), 0u);
}

TEST_F(TemperatureControlTest, MissingFansNodeWarnsOnEveryPass)
{
    auto control = Configure(WithTable(c_fourRows));
    m_fansNode.reset(); // the control only held it weakly
    SetTemperatures(30, 30, 30);
    // Two passes show that the warnings are repeated and not held back after the first time; the
    // log is cleared in between so that both must produce them.
    for (int pass = 0; pass < 2; ++pass)
    {
        m_log.Clear();
        control->Control();
        // One pass meets the missing node twice, first when it reads the old speed and then when
        // it sets the new one, hence two warnings in this order.
        EXPECT_EQ(m_log.LogTexts(LogLevel_e::eWarning),
                  (std::vector<std::string>{"Fans node not valid. Returning maximum.",
                                            "Fans node not valid. Can't set fan speed."}));
    }
    // Without a node the call returns a value of its own, so a caller can tell this case from fans
    // that can be read but do not agree.
    EXPECT_EQ(control->GetReferenceFanSpeed(), TemperatureControl::c_noFansSpeed);
}

// --- Speeds without a register count ------------------------------------------------------------

// A fan board just after a reset reads back 29 RPM, which has no count: the fans must still be
// driven, or they would never follow the temperature again.
TEST_F(TemperatureControlTest, OldSpeedWithoutCountIsReplaced)
{
    auto control = Configure(WithTable(c_fourRows));
    SetAllReferences(65535);
    SetTemperatures(30, 30, 30);
    EXPECT_NO_THROW(control->Control());
    // The pass steps from row 3 to row 2 as usual, so the fans get 4500 RPM, count 430; the odd
    // old speed has no influence on the choice of row.
    EXPECT_EQ(References(), std::vector<std::uint16_t>(6, 430));
    EXPECT_EQ(Changes(), std::vector<std::string>{Change("29", "4500", "30")});
    // The comparison works on counts, and a speed that has none must come out as different instead
    // of throwing; otherwise the pass would end before it writes anything.
    EXPECT_FALSE(TemperatureControl::IsRpmEqual(6500, 29));
}

TEST_F(TemperatureControlTest, NewSpeedWithoutCountThrowsAndSetsNothing)
{
    auto control = Configure(WithTable(""));
    SetAllReferences(774);
    try
    {
        // The new speed comes first, then the old one. The null pointer means that no temperature
        // is known, and the change message then ends without one.
        control->SetFansSpeed(29, 2500, nullptr);
        FAIL() << "expected an exception";
    }
    catch (const std::exception& e)
    {
        // Compares the characters; what() returns a pointer, which a plain equality check would
        // compare by address.
        EXPECT_STREQ(e.what(), "Too high rpm value: 29");
    }
    // The count is worked out before the first write, so a speed that has none leaves the
    // registers as they were, with no fan changed and others not.
    EXPECT_EQ(References(), std::vector<std::uint16_t>(6, 774));
    EXPECT_TRUE(Changes().empty());
}

// A pass that fails half way (the group stops at the fan whose write throws) has lost control:
// every fan that can be written goes to full speed before the failure reaches the frame.
TEST_F(TemperatureControlTest, FailedPassLeavesEveryWritableFanAtFullSpeed)
{
    auto control = Configure(WithTable(c_fourRows));
    SetAllReferences(774);
    m_sim->SetFpgaWriteThrows("icb", 0x48, true);
    SetTemperatures(30, 30, 30);
    // Calls Pass() and not Control(): Pass() adds the move to full speed after a failure and then
    // lets the exception go on to its caller.
    EXPECT_ANY_THROW(control->Pass());
    // The fans behind the failing 0x48 are at 297 too. The group write stops at 0x48, so they can
    // only have been reached by writing the fans one at a time.
    EXPECT_EQ(References(), (std::vector<std::uint16_t>{297, 774, 297, 297, 297, 297}));
    EXPECT_TRUE(m_log.HasLog(LogLevel_e::eWarning,
                             "Fan speed control failed: fans are set to maximum speed."));
}

// Writes the board refuses are a failure like a throw: no change is reported, the pass fails.
TEST_F(TemperatureControlTest, PassWhoseWritesTheBoardRefusesFailsAndReportsNoChange)
{
    auto control = Configure(WithTable(c_fourRows));
    SetAllReferences(774);
    // Here the write comes back with an error status, whereas SetFpgaWriteThrows makes it throw;
    // the control has to treat both as a failed pass.
    m_sim->SetFpgaWriteFail("icb", true);
    SetTemperatures(30, 30, 30);
    EXPECT_THROW(control->Pass(), istd::DeviceError);
    EXPECT_TRUE(Changes().empty());
    EXPECT_EQ(References(), std::vector<std::uint16_t>(6, 774));
    // The step to full speed tries all six fans even though each is refused, and logs one error
    // per fan.
    EXPECT_EQ(m_log.LogTexts(LogLevel_e::eError).size(), 6U) << "each fan's maximum refused";
}

TEST_F(TemperatureControlTest, SetFansSpeedComparesCounts)
{
    auto control = Configure(WithTable(""));
    SetAllReferences(774);
    // The caller's old speed decides, not the registers. They hold 774 (2500 RPM), but 6500 and
    // 6516 both stand for count 297, so the call takes the speed as already set.
    control->SetFansSpeed(6500, 6516, nullptr); // same count: nothing is written
    EXPECT_EQ(References(), std::vector<std::uint16_t>(6, 774));
    // With the true old speed the counts differ, 297 against 774, so all six registers are written
    // and the change is logged.
    control->SetFansSpeed(6500, 2500, nullptr);
    EXPECT_EQ(References(), std::vector<std::uint16_t>(6, 297));
    EXPECT_EQ(Changes(), std::vector<std::string>{"Fans changed from 2500 RPM to 6500 RPM."});
}

// --- Shutdown -----------------------------------------------------------------------------------

struct ShutdownCase
{
    const char* name;
    // Runs after the control is configured and the registers are set, so the fault it arranges is
    // met by the shutdown step alone and not by the setup.
    std::function<void(bmc::sim::SimPool&)> prepare;
    std::vector<std::uint16_t> after; // the six reference counts after the step
    std::string change;               // the change message; empty: none
    std::vector<std::string> errors;  // the step's error lines, in order
};
void PrintTo(const ShutdownCase& row, std::ostream* out)
{
    *out << row.name;
}

class TemperatureControlShutdown : public TemperatureControlTest,
                                   public testing::WithParamInterface<ShutdownCase>
{
};

TEST_P(TemperatureControlShutdown, ReachesFullSpeedOnEveryWritableFan)
{
    const ShutdownCase& c = GetParam();
    auto control = Configure(WithTable(c_fourRows));
    SetAllReferences(774);
    // May overwrite the 774 just set, as the cases AfterReset and OneFanAtZero do.
    c.prepare(*m_sim);

    const TemperatureControl::FansAtShutdown_e result = control->SetFansToMaximumAtShutdown();

    EXPECT_EQ(References(), c.after);
    // The daemon's exit status says whether the fans tool must follow.
    EXPECT_EQ(result, c.after == std::vector<std::uint16_t>(6, 297)
                          ? TemperatureControl::FansAtShutdown_e::eAllSet
                          : TemperatureControl::FansAtShutdown_e::eNotAllSet);
    EXPECT_EQ(Changes(),
              c.change.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.change});
    EXPECT_EQ(m_log.LogTexts(LogLevel_e::eError), c.errors);
}

// Builds the error lines for a board that refuses each write: one line per fan in writing order,
// then the summary.
std::vector<std::string> EveryFanRefused()
{
    std::vector<std::string> errors;
    // Paired with c_fans by index: left_front is 0x40 and right_rear 0x68. The two arrays must
    // keep the same order, or a line would name the wrong register.
    const std::array<const char*, 6> names{"left_front",  "left_middle",  "left_rear",
                                           "right_front", "right_middle", "right_rear"};
    for (std::size_t i = 0; i < names.size(); ++i)
    {
        std::ostringstream text;
        // std::hex stays set on the stream, so a new stream is made for each line, and the
        // register is the only number inserted after it.
        text << "Can't set fan " << names[i] << " to maximum speed: Fan " << names[i]
             << ": FPGA write to register 0x" << std::hex << c_fans[i] << " failed with status 1";
        errors.push_back(text.str());
    }
    // Follows the six lines and is used when no fan was set; when some were, the summary names
    // those that were left out instead.
    errors.push_back("No fan could be set to 6500 RPM.");
    return errors;
}

const std::vector<std::uint16_t> c_allFull(6, 297);

// The step goes on past a fault. When the old speed can't be read it is reported as 0 and the fans
// are written all the same. When one write throws, the other five fans still reach 297, but no
// change is logged, since the group did not change as a whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, TemperatureControlShutdown,
    testing::Values(
        ShutdownCase{
            "ReferenceReadThrows",
            [](bmc::sim::SimPool& sim) { sim.SetFpgaReadThrows("icb", true); },
            c_allFull,
            "Fans changed from 0 RPM to 6500 RPM.",
            {"Can't read fans reference speed: Fan left_front: FPGA read failed on board icb_0"}},
        ShutdownCase{"SecondFanWriteThrows",
                     [](bmc::sim::SimPool& sim) { sim.SetFpgaWriteThrows("icb", 0x48, true); },
                     {297, 774, 297, 297, 297, 297},
                     "",
                     {"Can't set fan left_middle to maximum speed: Fan left_middle: FPGA write "
                      "failed on board "
                      "icb_0",
                      "Fans set to 6500 RPM except left_middle, which could not be set."}},
        ShutdownCase{"BoardRefusesEveryWrite",
                     [](bmc::sim::SimPool& sim) { sim.SetFpgaWriteFail("icb", true); },
                     std::vector<std::uint16_t>(6, 774), "", EveryFanRefused()},
        ShutdownCase{"AfterReset",
                     [](bmc::sim::SimPool& sim)
                     {
                         for (const std::uint16_t fan : c_fans)
                         {
                             // Reads back as 29 RPM, a speed without a count, so the step must not
                             // depend on converting the old speed.
                             sim.SetFpgaRegister("icb", fan, 65535);
                         }
                     },
                     c_allFull,
                     "Fans changed from 29 RPM to 6500 RPM.",
                     {}},
        // The group reads back 6516 (equal to 6500), yet the stopped fan must be driven too.
        ShutdownCase{"OneFanAtZero",
                     [](bmc::sim::SimPool& sim)
                     {
                         for (const std::uint16_t fan : c_fans)
                         {
                             // 0x40 is read first, and a 0 on the first fan is passed over when
                             // the common speed is formed. The group therefore looks as if it were
                             // at full speed, and comparing speeds alone would leave this fan at
                             // 0.
                             sim.SetFpgaRegister("icb", fan, fan == 0x40 ? 0 : 297);
                         }
                     },
                     c_allFull,
                     "",
                     {}}),
    [](const testing::TestParamInfo<ShutdownCase>& row) { return std::string(row.param.name); });

// The missing node has a result of its own, so it is not mistaken for fans that refused the write,
// and the step ends without an exception.
TEST_F(TemperatureControlTest, ShutdownWithoutFansNodeOnlyWarns)
{
    auto control = Configure(WithTable(""));
    m_fansNode.reset();
    EXPECT_EQ(control->SetFansToMaximumAtShutdown(),
              TemperatureControl::FansAtShutdown_e::eNoFansNode);
    EXPECT_THAT(m_log.LogTexts(LogLevel_e::eWarning),
                Contains("Fans node not valid. Can't set fan speed."));
}

// --- The worker body ----------------------------------------------------------------------------

// The frame's order: the table is checked and the fans set before the report, so a rejected
// table is reported as maximum speed and that is true; with "enabled" false no pass runs.
TEST_F(TemperatureControlTest, WorkerChecksTableBeforeReport)
{
    m_app->SetConfigForTest(icfg::Configuration::FromText(
        R"(<cfg><temperature_control enabled="false"><frequency>5</frequency><fans>)"
        R"(<set lower="40" upper="30" rpm="3000"/></fans></temperature_control></cfg>)",
        "test.xml"));
    // CreateUnstarted() starts no thread, so the test decides when and in which thread the worker
    // body runs.
    const auto controlOwner = TemperatureControl::CreateUnstarted(m_fansNode);
    TemperatureControl& control = *controlOwner;
    SetAllReferences(774);
    // Returns by itself because the control is disabled, so it can run in the test's own thread
    // and needs no stop request.
    control();

    const auto texts = m_log.LogTexts();
    // Must hold before the fixed positions up to texts[4] are read.
    ASSERT_GE(texts.size(), 5u);
    EXPECT_EQ(texts.front(), "*Temperature Control process started.");
    EXPECT_EQ(texts[1], "test.xml:1: Temperature limits are invalid: 40 > 30");
    EXPECT_EQ(texts[2], "Errors in temperature to fans conversion table!");
    // The table is refused as well, yet the reason given is that the control is disabled: that one
    // comes first.
    EXPECT_EQ(texts[3], "Fans are set to maximum speed: temperature control is disabled.");
    EXPECT_THAT(texts[4], HasSubstr("Temperature Control settings:\n"));
    EXPECT_THAT(texts[4], HasSubstr("enabled   = false\n"));
    EXPECT_THAT(texts[4], HasSubstr("frequency = 5 seconds\n"));
    EXPECT_THAT(texts[4], HasSubstr(std::string(37, ' ') + "Fans are set to maximum speed\n"));
    EXPECT_EQ(texts.back(), "*Temperature Control process stopped");
    EXPECT_EQ(References(), std::vector<std::uint16_t>(6, 297));
}

// --- A control that cannot run -----------------------------------------------------------------

struct IdleCase
{
    const char* name;
    std::string element;
    // Stands word for word in the warning and in the report, and is what GetFullSpeedReason()
    // returns.
    std::string reason;
};
void PrintTo(const IdleCase& row, std::ostream* out)
{
    *out << row.name;
}

class TemperatureControlIdle : public TemperatureControlTest,
                               public testing::WithParamInterface<IdleCase>
{
};

// Nobody would drive the fans: they go to full speed before the report, which says why, as the
// log does, and the worker then leaves them to the clients.
TEST_P(TemperatureControlIdle, SetsTheFansToFullSpeedAtStartAndLeavesThemToClients)
{
    const IdleCase& c = GetParam();
    m_app->SetConfigForTest(icfg::Configuration::FromText("<cfg>" + c.element + "</cfg>", "t"));
    const auto controlOwner = TemperatureControl::CreateUnstarted(m_fansNode);
    TemperatureControl& control = *controlOwner;
    SetAllReferences(774);
    control();

    EXPECT_EQ(References(), std::vector<std::uint16_t>(6, 297));
    EXPECT_EQ(control.GetFullSpeedReason(), c.reason);
    // The table is valid, but no pass will use it, so no row counts as current.
    EXPECT_EQ(control.GetCurrentRow(), -1);
    EXPECT_THAT(m_log.LogTexts(LogLevel_e::eWarning),
                Contains("Fans are set to maximum speed: " + c.reason + "."));
    // The table is fine: the report names the reason, not the line of an empty or bad table.
    EXPECT_THAT(
        m_log.LogTexts(LogLevel_e::eInfo),
        Contains(HasSubstr(std::string(37, ' ') + "Fans run at full speed: " + c.reason + "\n")));
    EXPECT_THAT(m_log.LogTexts(LogLevel_e::eInfo),
                testing::Not(Contains(HasSubstr("Fans are set to maximum speed\n"))));

    const double rpm = 4500;
    // A client's speed written through the node stays in place: 4500 RPM gives count 430, and with
    // the worker finished no pass writes 297 over it.
    m_fansNode->OnSet(&rpm, 0, 1);
    EXPECT_EQ(References(), std::vector<std::uint16_t>(6, 430));
}

// Both tables hold one valid row, so the reason can't come from the table. In the second case the
// control is enabled and the exclusion of all sensors leaves it with nothing to read.
INSTANTIATE_TEST_SUITE_P(
    Cases, TemperatureControlIdle,
    testing::Values(
        IdleCase{"Disabled",
                 R"(<temperature_control enabled="false"><fans>)"
                 R"(<set lower="0" upper="40" rpm="2500"/></fans></temperature_control>)",
                 "temperature control is disabled"},
        IdleCase{"NoSensorSelected",
                 R"(<temperature_control><sensors><exclude>all</exclude></sensors><fans>)"
                 R"(<set lower="0" upper="40" rpm="2500"/></fans></temperature_control>)",
                 "no temperature sensor is selected"}),
    [](const testing::TestParamInfo<IdleCase>& row) { return std::string(row.param.name); });

// A fan board that answers only after the start: the fans node comes later.
TEST_F(TemperatureControlTest, FansNodeHandedOverLaterIsDrivenOrSetToFullSpeed)
{
    // Created without a node, as when no fan board has answered by the start.
    auto running = TemperatureControl::CreateUnstarted(nullptr);
    m_app->SetConfigForTest(
        icfg::Configuration::FromText("<cfg>" + WithTable(c_fourRows) + "</cfg>", "t"));
    ASSERT_TRUE(m_app->GetConfig().Read(*running));
    running->AfterSettings();
    EXPECT_EQ(running->GetFullSpeedReason(), "there is no fans node (no fan board)");
    SetAllReferences(774);
    // An enabled control with a valid table takes the node without writing to it. Setting full
    // speed here would be undone by its next pass.
    running->SetFansNode(m_fansNode);
    EXPECT_EQ(References(), std::vector<std::uint16_t>(6, 774)) << "its next pass drives them";
    SetTemperatures(30, 30, 30);
    // Steps from row 3 to row 2 at 30 degrees, and the reason for full speed is cleared because
    // the table drives the fans again.
    running->Control();
    EXPECT_EQ(running->GetFullSpeedReason(), "");
    EXPECT_EQ(References(), std::vector<std::uint16_t>(6, 430));

    m_app->SetConfigForTest(
        icfg::Configuration::FromText(R"(<cfg><temperature_control enabled="false"/></cfg>)", "t"));
    const auto idleOwner = TemperatureControl::CreateUnstarted(nullptr);
    TemperatureControl& idle = *idleOwner;
    idle();
    EXPECT_EQ(References(), std::vector<std::uint16_t>(6, 430)) << "no fans to set yet";
    // This worker has already returned and no pass will follow, so handing over the node must
    // itself set the fans to full speed.
    idle.SetFansNode(m_fansNode);
    EXPECT_EQ(References(), std::vector<std::uint16_t>(6, 297));
    // The reason is now the control's own state and no longer the missing node.
    EXPECT_EQ(idle.GetFullSpeedReason(), "temperature control is disabled");
}

// A rack that powers up after the daemon: no sensor at start, full speed and a running worker;
// the board that then answers is taken in, its thresholds judge the table, and it drives the fans.
TEST_F(TemperatureControlTest, SensorsOfABoardThatJoinsLaterTakeOverFromFullSpeed)
{
    // Together with the exclusion of the fan board's sensors in the settings below, this leaves no
    // temperature sensor at the start. The fan board itself stays reachable, so the fans can be
    // written.
    m_sim->SetReachable("proc1", false);
    // A period of one second keeps the passes close enough together for the joined board to be
    // noticed well within the ten seconds waited below.
    m_app->SetConfigForTest(icfg::Configuration::FromText(
        R"(<cfg><temperature_control><frequency>1</frequency>)"
        R"(<sensors><exclude board="icb:0">all</exclude></sensors><fans>)" +
            std::string(c_fourRows) + "</fans></temperature_control></cfg>",
        "t"));
    const auto controlOwner = TemperatureControl::CreateUnstarted(m_fansNode);
    TemperatureControl& control = *controlOwner;
    SetAllReferences(774);
    SetTemperatures(30, 30, 30);
    // The worker body loops until it is stopped, so it needs its own thread. The control is
    // captured by reference and must live until join() returns.
    std::thread worker([&control] { control(); });
    ASSERT_TRUE(m_log.WaitForLog(
        LogLevel_e::eWarning, "Fans are set to maximum speed: no temperature sensor is selected.",
        std::chrono::seconds(5)));
    // The fans are written right after that line.
    for (int i = 0; i < 100 && References() != std::vector<std::uint16_t>(6, 297); ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(References(), std::vector<std::uint16_t>(6, 297));

    m_sim->SetReachable("proc1", true);
    // At 30 degrees the first pass with the new sensor steps from row 3 to row 2, from full speed
    // to 4500 RPM. The result is kept and not asserted yet, because the thread must be stopped and
    // joined before the test may return.
    const bool drove =
        m_log.WaitForLog(LogLevel_e::eInfo, Change("6516", "4500", "30"), std::chrono::seconds(10));
    control.StopThread();
    worker.join();
    ASSERT_TRUE(drove) << "the joined board's sensor never drove the fans"
                       << testing::PrintToString(m_log.LogTexts());
    // Just the processing board: the sensors of the fan board are still excluded after the other
    // board has joined.
    EXPECT_EQ(control.GetSensors().size(), 1u);
    EXPECT_FALSE(
        m_log.HasLog(LogLevel_e::eError, "Errors in temperature to fans conversion table!"))
        << "with no sensor there is no threshold to judge the table by";
    EXPECT_THAT(m_log.LogTexts(LogLevel_e::eWarning),
                testing::Not(Contains("Can not read value from any temperature sensor.")))
        << "passes before the board joined have nothing to read and say nothing";
}

// Without settings the worker controls all temperature sensors at maximum speed, and a stop
// request ends its loop.
TEST_F(TemperatureControlTest, WorkerWithDefaultsRunsUntilStopped)
{
    // No element for the control at all, so it runs on its defaults: enabled, with the temperature
    // sensors of both boards and no table.
    m_app->SetConfigForTest(icfg::Configuration::FromText("<cfg/>", "test.xml"));
    const auto controlOwner = TemperatureControl::CreateUnstarted(m_fansNode);
    TemperatureControl& control = *controlOwner;
    SetAllReferences(774);
    std::thread worker([&control] { control(); });
    // This warning comes from a pass and not from the start, so it shows that the loop is running.
    // The outcome is checked only after the thread has been joined.
    const bool passed =
        m_log.WaitForLog(LogLevel_e::eWarning, "User did not specify valid temperature ranges.",
                         std::chrono::seconds(5));
    control.StopThread();
    worker.join();

    ASSERT_TRUE(passed);
    EXPECT_TRUE(
        m_log.HasLog(LogLevel_e::eInfo, "No settings found for Temperature Control module"));
    EXPECT_TRUE(m_log.HasLog(
        LogLevel_e::eInfo,
        "Configuration for Temperature Control is not available. Using default values"));
    EXPECT_EQ(control.GetSensors().size(), 2u);
    EXPECT_EQ(References(), std::vector<std::uint16_t>(6, 297));
    // Read after join(), when the worker can log nothing more, so the stop message has to be the
    // last one.
    EXPECT_EQ(m_log.LogTexts().back(), "*Temperature Control process stopped");
}

} // namespace
