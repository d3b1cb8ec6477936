// Damage protection: settings, report, and the protection pass on a simulated rack.
#include "modules/damage_protection.hpp"

#include <chrono>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/metrics/metrics.hpp"
#include "tests/modules/frame_fixture.hpp"

namespace
{

using istd::LogLevel_e;

// The rows are the children of a rack element without the element itself, because LoadRack() and
// InstallPowerDownPool() supply the wrapper. Sensor 31 is a voltage sensor, so it stays out of the
// default choice and shows up only when a test includes it.
constexpr const char* c_rack = R"(
  <board address="proc:1" name="p1" type="PROC">
    <sensor id="1" name="t1" type="TEMPERATURE" nominal="50" hnc="70" hc="80" hnr="90"/>
    <sensor id="2" name="t2" type="TEMPERATURE" nominal="50" hnc="70" hc="80" hnr="90"/>
    <sensor id="31" name="v31" type="VOLTAGE" nominal="12" hnc="13" hc="14" hnr="15"/>
  </board>
  <board address="os:0" name="os" type="OS">
    <sensor id="1" name="cpu" type="TEMPERATURE" nominal="50" hnr="90"/>
  </board>
  <board address="icb:0" name="icb" type="ICB">
    <sensor id="1" name="t1" type="TEMPERATURE" nominal="40" hnr="90"/>
  </board>
)";

// A pool over the simulated one whose board BOARD answers PowerDown its own way: it throws, it
// counts the command and leaves the board on, or it counts it and says it is off; its sensors
// still read in every mode (as a BMC's do on standby power); everything else is the simulated
// board's.
class PowerDownPool : public bmc::BoardPool
{
public:
    enum class Mode_e
    {
        eThrow,
        // The command is counted but never reaches the simulated board, so its power status keeps
        // coming from there and still reads on.
        eCountOnly,
        eOffStillReading
    };
    // The board must exist in the inner pool, since the result of GetBoard() is dereferenced at
    // once. The lookup goes through m_inner and not the parameter, which has been moved from by
    // then.
    PowerDownPool(std::unique_ptr<bmc::BoardPool> inner, const bmc::Uri& board, Mode_e mode)
        : m_inner(std::move(inner)), m_board(board), m_wrapper(*m_inner->GetBoard(board), mode)
    {
    }
    int PowerDowns() const { return m_wrapper.PowerDowns(); }
    // Only clears the off state; the count of commands is kept, so a test compares totals over the
    // pool's whole life.
    void SwitchOn() { m_wrapper.SwitchOn(); }
    std::vector<bmc::Uri> GetAllLocalBoardUris() const override
    {
        return m_inner->GetAllLocalBoardUris();
    }
    bmc::Board* GetBoard(const bmc::Uri& uri) const override
    {
        // The wrapped board is handed out without asking the inner pool, so making it unreachable
        // in the simulation would not hide it here.
        return uri == m_board ? &m_wrapper : m_inner->GetBoard(uri);
    }

private:
    class Board : public bmc::Board
    {
    public:
        Board(bmc::Board& inner, Mode_e mode) : m_inner(inner), m_mode(mode) {}
        int PowerDowns() const { return m_powerDowns; }
        bmc::BoardType_e GetType() const override { return m_inner.GetType(); }
        std::string GetShortName() const override { return m_inner.GetShortName(); }
        bmc::Uri GetUri() const override { return m_inner.GetUri(); }
        std::vector<bmc::SensorId> GetSensorsIds() const override
        {
            return m_inner.GetSensorsIds();
        }
        // Sensors come straight from the simulated board whatever m_off says, so values a test
        // sets through m_sim still reach the protection pass after a power-down.
        bmc::Sensor* GetSensor(bmc::SensorId id) const override { return m_inner.GetSensor(id); }
        istd::Time GetTime() const override { return m_inner.GetTime(); }
        void SetTime(const istd::Time& time) override { m_inner.SetTime(time); }
        int ShutDown() override { return m_inner.ShutDown(); }
        // Does not forward to the inner board, unlike ShutDown(). With this pool installed, tests
        // must therefore read PowerDowns() of the pool, not GetPowerDowns("p1") of the simulation.
        int PowerDown() override
        {
            // Throwing comes before the count and the state change, so a failed command leaves
            // both untouched.
            if (m_mode == Mode_e::eThrow)
            {
                throw istd::Exception("power controller busy", true);
            }
            m_off = m_mode == Mode_e::eOffStillReading;
            // The comma operator counts the command and then returns 0, the status that the log
            // reports as "accepted (status 0)".
            return ++m_powerDowns, 0;
        }
        std::uint8_t FpgaSpiRead(std::uint16_t address, std::uint16_t& value) const override
        {
            return m_inner.FpgaSpiRead(address, value);
        }
        std::uint8_t FpgaSpiWrite(std::uint16_t address, std::uint16_t value) override
        {
            return m_inner.FpgaSpiWrite(address, value);
        }
        std::string GetDevicePrefix() const override { return m_inner.GetDevicePrefix(); }
        bmc::FirmwareType_e GetFirmwareType() const override { return m_inner.GetFirmwareType(); }
        bmc::BoardStatus_e GetStatus() const override { return m_inner.GetStatus(); }
        // Decides whether the protection sees its command as having worked: off once m_off is set,
        // otherwise whatever the simulated board says.
        bmc::BoardPowerStatus_e GetPowerStatus() const override
        {
            return m_off ? bmc::ePowerOff : m_inner.GetPowerStatus();
        }
        void SwitchOn() { m_off = false; }
        bmc::RedLedStatus_e GetRedLighStatus() const override { return m_inner.GetRedLighStatus(); }
        int GetFpgaRevision() const override { return m_inner.GetFpgaRevision(); }
        int GetFwRevision() const override { return m_inner.GetFwRevision(); }
        int GetIpmiVersion() const override { return m_inner.GetIpmiVersion(); }

    private:
        // Refers to a board owned by the inner pool, so that pool has to live longer than this
        // wrapper.
        bmc::Board& m_inner;
        Mode_e m_mode;
        int m_powerDowns = 0;
        bool m_off = false;
    };

    // Must stay declared before m_wrapper: members are built in this order, and the wrapper's
    // initialiser calls GetBoard() on this pool. Destruction runs in reverse, so the wrapper goes
    // before the board it refers to.
    std::unique_ptr<bmc::BoardPool> m_inner;
    bmc::Uri m_board;
    // Mutable because GetBoard() is const but returns a pointer through which the caller may send
    // commands.
    mutable Board m_wrapper;
};

// Tests drive the passes themselves by calling Protect(), so the number of commands and messages
// after each call can be checked exactly.
class DamageProtectionTest : public FrameFixture
{
protected:
    void SetUp() override
    {
        LoadRack(c_rack);
        m_dp = DamageProtection::CreateUnstarted();
    }
    // Replaces the pool by one over a fresh simulated rack whose proc:1 answers PowerDown by MODE.
    PowerDownPool& InstallPowerDownPool(PowerDownPool::Mode_e mode)
    {
        // Builds a second rack from the same rows; the one loaded by SetUp() is replaced. Call
        // this before setting sensor values, or they land on the old rack.
        auto sim = bmc::sim::SimPool::LoadText(std::string("<rack>") + c_rack + "</rack>", "rack");
        // The raw pointer is taken before ownership moves into the new pool, so that m_sim keeps
        // steering the rack that is really read.
        m_sim = sim.get();
        auto pool = std::make_unique<PowerDownPool>(std::move(sim), bmc::Uri("proc", "1"), mode);
        // Taken before the move below. The installed pool owns the object, so the reference holds
        // only until another pool is installed, as the fixture's destructor does.
        PowerDownPool& installed = *pool;
        bmc::BoardPool::Install(std::move(pool));
        return installed;
    }
    void Configure(const std::string& element)
    {
        // A failed assertion here leaves only this helper, not the test that called it, so later
        // expectations of that test still run.
        ASSERT_TRUE(m_dp->Deserialize(Elements(element, "damage_protection")));
    }
    std::vector<std::string> Criticals() const { return m_log.LogTexts(LogLevel_e::eCritical); }
    // The decisions counted for board P1 with OUTCOME so far.
    static int Decisions(const std::string& outcome)
    {
        // Ends with the closing brace and a blank, so the text right after a match is the number
        // itself.
        const std::string line =
            "talvor_protection_decisions_total{board=\"p1\",outcome=\"" + outcome + "\"} ";
        const std::string text = metrics::Registry::Default().Expose();
        const std::size_t at = text.find(line);
        // A line that is not there yet counts as 0. The registry is shared by the process and may
        // hold counts from earlier tests, so callers compare with a value read beforehand.
        return at == std::string::npos ? 0 : std::stoi(text.substr(at + line.size()));
    }

    std::unique_ptr<DamageProtection> m_dp;
};

TEST_F(DamageProtectionTest, DefaultsToTemperatureSensorsAndAnySensorCanBeIncluded)
{
    Configure("<damage_protection/>");
    EXPECT_EQ(Describe(m_dp->GetProtectedSensors()), "icb:0[1] os:0[1] proc:1[1 2]");
    // 0x1F is read as the single id 31, not as a set of bits: the result gains sensor 31 only. The
    // include adds to the default temperature sensors instead of replacing them.
    Configure("<damage_protection><sensors><include board=\"proc:1\">0x1F</include></sensors>"
              "</damage_protection>");
    EXPECT_EQ(Describe(m_dp->GetProtectedSensors()), "icb:0[1] os:0[1] proc:1[1 2 31]");
}

TEST_F(DamageProtectionTest, ReportListsBoardsWithTypeAndSensors)
{
    // Excluding "all" takes the whole icb:0 entry out of the report, while os:0 keeps its default
    // sensor.
    Configure("<damage_protection><frequency>15</frequency><sensors>"
              "<exclude board=\"icb:0\">all</exclude><include board=\"proc:1\">0x1F</include>"
              "</sensors></damage_protection>");
    m_dp->LogProperties();
    // Continuation lines are indented to fixed widths: 35 for settings, 37 for boards and 38 for
    // the ids, which carry one more blank of their own.
    const std::string b35(35, ' ');
    const std::string b37(37, ' ');
    const std::string b38(38, ' ');
    EXPECT_EQ(m_log.LogTexts(LogLevel_e::eInfo),
              std::vector<std::string>{
                  "Damage Protection settings:\n" + b35 + "enabled   = true\n" + b35 +
                  "frequency = 15 seconds\n" + b35 + "Controlling following sensors\n" + b37 +
                  "os:0  (OS)\n" + b38 + " 1\n" + b37 + "proc:1  (PROC)\n" + b38 + " 1 2 31\n"});

    m_log.Clear();
    // A board that cannot be reached is still listed with its address; only its type is left empty
    // between the parentheses.
    m_sim->SetReachable("os", false);
    m_dp->LogProperties();
    EXPECT_NE(m_log.LogTexts().at(0).find(b37 + "os:0  ()\n"), std::string::npos);
}

// One reading for sensor 1 of p1, whose HNR is 90, and the number of power-downs a single pass
// must then send.
struct ReadingCase
{
    double value;
    int powerDowns;
};

class DamageProtectionReadingTest : public DamageProtectionTest,
                                    public ::testing::WithParamInterface<ReadingCase>
{
};

// The comparison is strict: 90 equals the limit and does nothing, while 90.5 passes it and powers
// the board down.
TEST_P(DamageProtectionReadingTest, OnlyAReadingAboveHnrPowersTheBoardDown)
{
    Configure("<damage_protection/>");
    m_sim->SetSensorValue("p1", 1, GetParam().value);
    m_dp->Protect();
    EXPECT_EQ(m_sim->GetPowerDowns("p1"), GetParam().powerDowns);
    // Acting on a sensor writes three critical messages: the reading, the announcement and what is
    // done to the board. A reading within the limit writes none.
    EXPECT_EQ(Criticals().size(), GetParam().powerDowns == 0 ? 0u : 3u);
    EXPECT_TRUE(m_log.LogTexts(LogLevel_e::eError).empty());
}

// The values lie at nominal, just below the limit, exactly on it, just above it and far beyond it.
INSTANTIATE_TEST_SUITE_P(Readings, DamageProtectionReadingTest,
                         ::testing::Values(ReadingCase{50, 0}, ReadingCase{89.9, 0},
                                           ReadingCase{90, 0}, ReadingCase{90.5, 1},
                                           ReadingCase{1000, 1}));

TEST_F(DamageProtectionTest, SensorAboveHnrPowersItsBoardOff)
{
    Configure("<damage_protection/>");
    m_sim->SetSensorValue("p1", 1, 95);
    m_dp->Protect();
    EXPECT_EQ(Criticals(),
              (std::vector<std::string>{
                  "Value of sensor id: 1 on board proc_1 is higher than HNR!!! (value = 95; HNR = "
                  "90)",
                  "!!! Shutting down board proc_1 to prevent damage.",
                  "Sensor source board will be powered off now."}));
    EXPECT_EQ(m_sim->GetPowerDowns("p1"), 1);
    // The ICB is shut down only on behalf of an OS board, so an overheated proc:1 must leave it
    // running.
    EXPECT_EQ(m_sim->GetShutdowns("icb"), 0);
}

TEST_F(DamageProtectionTest, EverySensorAboveHnrActsEveryPass)
{
    // The board has to go on reading on, because once it read off the second sensor and the second
    // pass would send nothing.
    PowerDownPool& pool = InstallPowerDownPool(PowerDownPool::Mode_e::eCountOnly);
    Configure("<damage_protection/>");
    m_sim->SetSensorValue("p1", 1, 95);
    m_sim->SetSensorValue("p1", 2, 91.25);
    m_dp->Protect();
    // Sensors 1 and 2 each send a command in the same pass: 2 after one pass and 4 after two, with
    // three critical messages per command, so 6 and then 12.
    EXPECT_EQ(pool.PowerDowns(), 2);
    const auto first = Criticals();
    ASSERT_EQ(first.size(), 6u);
    // Index 3 is the first message of sensor 2, after the three of sensor 1. It also shows that a
    // fraction is printed as read.
    EXPECT_EQ(first[3], "Value of sensor id: 2 on board proc_1 is higher than HNR!!! (value = "
                        "91.25; HNR = 90)");
    m_dp->Protect();
    EXPECT_EQ(pool.PowerDowns(), 4);
    EXPECT_EQ(Criticals().size(), 12u);
}

TEST_F(DamageProtectionTest, OsBoardSensorShutsTheIcbDown)
{
    Configure("<damage_protection/>");
    m_sim->SetSensorValue("os", 1, 99);
    m_dp->Protect();
    EXPECT_EQ(Criticals(),
              (std::vector<std::string>{
                  "Value of sensor id: 1 on board os_0 is higher than HNR!!! (value = 99; HNR = "
                  "90)",
                  "!!! Shutting down board os_0 to prevent damage.",
                  "Sensor source is OS, shut-down the ICB."}));
    // The command goes to the ICB in place of the OS board, which is why the OS board's own count
    // of power-downs stays 0.
    EXPECT_EQ(m_sim->GetShutdowns("icb"), 1);
    EXPECT_EQ(m_sim->GetPowerDowns("os"), 0);

    m_log.Clear();
    // With the ICB gone the reading is still announced, but the last step is given up. The count
    // stays at the 1 from the first pass, and no power-down of the OS board is tried instead.
    m_sim->SetReachable("icb", false);
    m_dp->Protect();
    EXPECT_EQ(Criticals().back(), "!!! Cannot find ICB board. Shut down aborted.");
    EXPECT_EQ(m_sim->GetShutdowns("icb"), 1);
    EXPECT_EQ(m_sim->GetPowerDowns("os"), 0);
}

TEST_F(DamageProtectionTest, FailuresAreReportedAndThePassGoesOn)
{
    Configure("<damage_protection/>");
    m_sim->SetSensorFail("p1", 1, true);
    m_sim->SetSensorValue("p1", 2, 95);
    // The ICB plays two parts here: its own sensor cannot be read, and the shut-down that the hot
    // OS sensor asks for finds no target.
    m_sim->SetReachable("icb", false);
    m_sim->SetSensorValue("os", 1, 95);
    m_dp->Protect();

    const auto errors = m_log.LogTexts(LogLevel_e::eError);
    // Only the unreachable board and the unreadable sensor count as errors. The aborted ICB
    // shut-down is not among them, as that is reported at critical level.
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "Problem accessing board: icb_0");
    // Searching backwards from position 0 is a test for a prefix; the exception's own text after
    // it is left open.
    EXPECT_EQ(errors[1].rfind("Problem accessing sensor id: 1 on board proc_1. Exception: ", 0), 0u)
        << errors[1];
    EXPECT_EQ(m_sim->GetPowerDowns("p1"), 1); // sensor 2, after the failing one
    EXPECT_EQ(m_sim->GetShutdowns("icb"), 0);
}

TEST_F(DamageProtectionTest, PowerDownFailureNamesItsSensorAndThePassGoesOn)
{
    // The throwing board is proc:1 alone, so the OS sensor's shut-down of the ICB can still
    // succeed in the same pass.
    InstallPowerDownPool(PowerDownPool::Mode_e::eThrow);
    Configure("<damage_protection/>");
    m_sim->SetSensorValue("p1", 1, 95);
    m_sim->SetSensorValue("p1", 2, 95);
    m_sim->SetSensorValue("os", 1, 95);
    m_dp->Protect();

    // Each failed command leaves two errors: one for the decision, with the reading behind it, and
    // one for the sensor being handled. Sensor 2 is still handled after sensor 1 has failed.
    EXPECT_EQ(
        m_log.LogTexts(LogLevel_e::eError),
        (std::vector<std::string>{
            "Damage protection: power-down of proc_1 failed: power controller busy; sensor 1 of "
            "proc_1 read 95 above HNR 90 on 1 pass in a row; trying again at the next pass.",
            "Problem accessing sensor id: 1 on board proc_1. Exception: power controller busy",
            "Damage protection: power-down of proc_1 failed: power controller busy; sensor 2 of "
            "proc_1 read 95 above HNR 90 on 1 pass in a row; trying again at the next pass.",
            "Problem accessing sensor id: 2 on board proc_1. Exception: power controller "
            "busy"}));
    EXPECT_EQ(m_sim->GetShutdowns("icb"), 1); // os:0 comes before proc:1 by address text
    // Three hot sensors with three messages each, since the critical messages are written even
    // when the command then fails.
    EXPECT_EQ(Criticals().size(), 9u);
}

TEST_F(DamageProtectionTest, ConfirmActsOnlyOnThatManyPassesInARow)
{
    // Traced over the passes with 3 to confirm: 95 and 95 count 1 and 2, 50 clears the count, 95
    // gives 1, the failed read leaves it at 1, and the next 95 gives 2.
    Configure("<damage_protection confirm=\"3\"/>");
    m_sim->SetSensorValue("p1", 1, 95);
    m_dp->Protect();
    m_dp->Protect();
    m_sim->SetSensorValue("p1", 1, 50); // one reading back below starts the count anew
    m_dp->Protect();
    m_sim->SetSensorValue("p1", 1, 95);
    m_dp->Protect();
    m_sim->SetSensorFail("p1", 1, true); // a failed read neither confirms nor refutes
    m_dp->Protect();
    m_sim->SetSensorFail("p1", 1, false);
    m_dp->Protect();
    EXPECT_EQ(m_sim->GetPowerDowns("p1"), 0);
    // Until the count is reached the reading is told as a warning that names the progress, so
    // critical messages are kept for real action.
    EXPECT_TRUE(Criticals().empty());
    EXPECT_EQ(m_log.LogTexts(LogLevel_e::eWarning).back(),
              "Value of sensor id: 1 on board proc_1 is higher than HNR!!! (value = 95; HNR = 90) "
              "Pass 2 of 3 before the board is acted on.");
    // A sensor on its way to being acted on already shows as a health reason, before any command
    // is sent.
    EXPECT_THAT(m_dp->HealthReasons(),
                ::testing::ElementsAre("board proc_1: sensor 1 above HNR on 2 of 3 passes before "
                                       "damage protection acts"));

    // Read right before the deciding pass, so that the difference belongs to this pass alone.
    const int done = Decisions("done");
    m_dp->Protect();
    EXPECT_EQ(m_sim->GetPowerDowns("p1"), 1);
    // Three messages in total: the third reading in a row acts once, and the unconfirmed passes
    // before it added none.
    EXPECT_EQ(Criticals().size(), 3u);
    EXPECT_EQ(m_log.LogTexts(LogLevel_e::eInfo).back(),
              "Damage protection: power-down of proc_1 accepted (status 0), the board reads off; "
              "sensor 1 of proc_1 read 95 above HNR 90 on 3 passes in a row.");
    EXPECT_EQ(Decisions("done"), done + 1);
}

TEST_F(DamageProtectionTest, DryRunWritesTheDecisionOnceAndSendsNothing)
{
    Configure("<damage_protection dry-run=\"true\"/>");
    m_dp->LogProperties();
    EXPECT_NE(m_log.LogTexts().back().find("dry-run   = true"), std::string::npos);
    const int dryRuns = Decisions("dry_run");
    m_sim->SetSensorValue("p1", 1, 95);
    m_dp->Protect();
    // A dry run changes nothing on the board, so the reading stays above the limit. The decision
    // is remembered, and the repeat adds neither messages nor counts.
    m_dp->Protect(); // still above: decided already
    EXPECT_EQ(m_sim->GetPowerDowns("p1"), 0);
    // The texts are those of a real run behind a "[dry run]" mark, so the log shows what would
    // have been done.
    EXPECT_EQ(Criticals(), (std::vector<std::string>{
                               "[dry run] Value of sensor id: 1 on board proc_1 is higher "
                               "than HNR!!! (value = 95; HNR = 90)",
                               "[dry run] !!! Shutting down board proc_1 to prevent damage.",
                               "[dry run] Sensor source board will be powered off now."}));
    EXPECT_EQ(m_log.LogTexts(LogLevel_e::eWarning),
              std::vector<std::string>{"Damage protection (dry run): power-down of proc_1 not "
                                       "sent; sensor 1 of proc_1 read 95 above HNR 90 on 1 pass "
                                       "in a row."});
    EXPECT_EQ(Decisions("dry_run"), dryRuns + 1);
    // Dry run is itself a health reason, as the racks' sensors are watched but no command is sent.
    EXPECT_THAT(m_dp->HealthReasons(), ::testing::ElementsAre(::testing::HasSubstr("runs dry")));

    // A reading back below the limit ends the remembered decision, so the later 96 is decided and
    // counted afresh, giving 2 in all.
    m_sim->SetSensorValue("p1", 1, 50);
    m_dp->Protect();
    m_sim->SetSensorValue("p1", 1, 96);
    m_dp->Protect(); // a new crossing is a new decision
    EXPECT_EQ(Decisions("dry_run"), dryRuns + 2);
}

TEST_F(DamageProtectionTest, ARefusedPowerDownIsAnErrorAndIsTriedAgainAtTheNextPass)
{
    Configure("<damage_protection/>");
    const int refused = Decisions("refused");
    m_sim->SetSensorValue("p1", 1, 95);
    // Makes the simulated board answer the command with status 1 instead of 0, which is an answer
    // and not an exception; hence the outcome "refused" and a single error.
    m_sim->SetPowerFail("p1", true);
    m_dp->Protect();
    EXPECT_EQ(m_log.LogTexts(LogLevel_e::eError),
              std::vector<std::string>{
                  "Damage protection: power-down of proc_1 refused by the BMC (status 1); sensor 1 "
                  "of proc_1 read 95 above HNR 90 on 1 pass in a row; trying again at the next "
                  "pass."});
    EXPECT_EQ(Decisions("refused"), refused + 1);
    EXPECT_THAT(m_dp->HealthReasons(),
                ::testing::ElementsAre("board proc_1: power-down by damage protection did not "
                                       "take (refused), trying again at every pass"));

    m_sim->SetPowerFail("p1", false);
    m_dp->Protect();
    // The simulation counts only the accepted command, so two tries leave 1 here, while the
    // critical messages below are those of both tries: 3 and 3.
    EXPECT_EQ(m_sim->GetPowerDowns("p1"), 1);
    EXPECT_EQ(Criticals().size(), 6u);
    // Success replaces the earlier health reason: the refusal is gone, and the board is now
    // reported as held off together with the reading that caused it.
    EXPECT_THAT(m_dp->HealthReasons(),
                ::testing::ElementsAre("board proc_1 is powered off by damage protection (sensor "
                                       "1 of proc_1 read 95 above HNR 90)"));
}

TEST_F(DamageProtectionTest, ABoardReadingOnAfterThePowerDownIsAnErrorAndIsTriedAgain)
{
    // The command returns 0 while the power status still reads on, so this checks that an accepted
    // status alone is not taken as success.
    PowerDownPool& pool = InstallPowerDownPool(PowerDownPool::Mode_e::eCountOnly);
    Configure("<damage_protection/>");
    m_sim->SetSensorValue("p1", 1, 95);
    m_dp->Protect();
    m_dp->Protect();
    // One hot sensor gives one command and one error per pass, because a board that still reads on
    // is not treated as switched off.
    EXPECT_EQ(pool.PowerDowns(), 2);
    const auto errors = m_log.LogTexts(LogLevel_e::eError);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_EQ(errors[0], "Damage protection: power-down of proc_1 accepted (status 0) but the "
                         "board still reads on; sensor 1 of proc_1 read 95 above HNR 90 on 1 "
                         "pass in a row; trying again at the next pass.");
}

TEST_F(DamageProtectionTest, ABoardSwitchedOffIsNotCommandedAgainUntilItIsOnAgain)
{
    // The sensors go on reading 95 after the power-down, so only the board's power status can keep
    // further commands back.
    PowerDownPool& pool = InstallPowerDownPool(PowerDownPool::Mode_e::eOffStillReading);
    Configure("<damage_protection/>");
    m_sim->SetSensorValue("p1", 1, 95);
    m_sim->SetSensorValue("p1", 2, 95);
    m_dp->Protect(); // the second sensor finds its board off already
    m_dp->Protect();
    // Two hot sensors over two passes make four chances to act, but the first command turns the
    // board off and the other three send and announce nothing.
    EXPECT_EQ(pool.PowerDowns(), 1);
    EXPECT_EQ(Criticals().size(), 3u);

    // Nothing else changes: the sensors are still at 95, so the next pass acts as soon as it sees
    // the board on.
    pool.SwitchOn();
    m_dp->Protect();
    EXPECT_EQ(pool.PowerDowns(), 2);
    EXPECT_THAT(m_log.LogTexts(LogLevel_e::eInfo),
                ::testing::Contains(
                    "Board proc_1 is powered on again; damage protection acts on it again."));
}

TEST_F(DamageProtectionTest, DisabledWorkerReportsItsSensorsAndRunsNoPass)
{
    // The worker reads its settings from the application when it is run, so they are set there and
    // not through Configure().
    SetConfig("<damage_protection enabled=\"false\"/>");
    // Well above the limit, so a pass that ran by mistake would show up as a power-down.
    m_sim->SetSensorValue("p1", 1, 95);
    (*m_dp)();
    const auto texts = m_log.LogTexts();
    // Start, report and stop are the only messages; the run returns by itself, and the sensors it
    // would protect are still listed.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], "*Damage Protection process started.");
    EXPECT_NE(texts[1].find("enabled   = false\n"), std::string::npos);
    EXPECT_NE(texts[1].find("proc:1  (PROC)"), std::string::npos);
    EXPECT_EQ(texts[2], "*Damage Protection process stopped");
    EXPECT_EQ(m_sim->GetPowerDowns("p1"), 0);
}

TEST(DamageProtectionNoSensors, ReportsNoSensorsAndStopsAfterTheReport)
{
    // Built by hand in place of the fixture, which would load a rack with temperature sensors. The
    // application gets no configuration, so the worker has to fall back on its defaults.
    iapp::TalvorApplication app("test", false, false);
    fakes::LogCapture log;
    // The only sensor is a voltage sensor, which the defaults leave out, so the list to protect is
    // empty although the rack has a board.
    bmc::BoardPool::Install(bmc::sim::SimPool::LoadText(
        R"(<rack><board address="io:1" name="io1" type="IO">
             <sensor id="3" name="v3" type="VOLTAGE" nominal="3.3" hnr="4"/></board></rack>)",
        "test-rack"));
    auto dp = DamageProtection::CreateUnstarted();
    (*dp)(); // no configuration at all: the defaults
    // Compares messages of every level in order: the missing settings are told twice before the
    // report shows 60 seconds and enabled, and an empty list then ends the run.
    EXPECT_EQ(
        log.LogTexts(),
        (std::vector<std::string>{
            "*Damage Protection process started.", "No settings found for Damage Protection module",
            "Configuration for Damage Protection is not available. Using default values",
            std::string("Damage Protection settings:\n") + c_indent + "enabled   = true\n" +
                c_indent + "frequency = 60 seconds\n" + c_indent +
                "Controlling following sensors\n" + c_indentNested + "No sensors found!\n",
            "*Damage Protection process stopped"}));
    // No fixture destructor does this here, so the pool is taken out by hand to keep it from the
    // tests that follow.
    bmc::BoardPool::Install(nullptr);
}

} // namespace

namespace
{

// A board that does not answer by the deadline costs only itself: the pass ends on time and
// the board that answered is protected; the late one is told.
TEST_F(DamageProtectionTest, LateBoardDoesNotHoldUpTheOthers)
{
    // With a frequency of 1 second the pass waits 0.5 s for a board, the time named in the message
    // below.
    Configure("<damage_protection><frequency>1</frequency></damage_protection>");
    m_sim->SetSensorValue("p1", 1, 95);
    // Ten times the wait of 0.5 s, and far above the 2 s allowed below, so a pass that waited for
    // the ICB would fail clearly.
    m_sim->SetDelayMilliseconds("icb", 5000);
    const auto start = std::chrono::steady_clock::now();
    m_dp->Protect();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(m_sim->GetPowerDowns("p1"), 1);
    EXPECT_TRUE(
        m_log.HasLog(LogLevel_e::eError,
                     "Board icb_0 did not answer within 0.5 s: the pass goes on without it"));
    m_sim->SetDelayMilliseconds("icb", 0); // the read still out returns
}

} // namespace

TEST(ProtectionGuard, ABoardThatLeftThePoolIsNoLongerHeldOffPendingOrCounted)
{
    ProtectionGuard guard(ProtectionSettings{3, false});
    // Builds the least a record needs. The first five characters, "proc_", are cut off, so
    // "proc_1" gives the address proc:1; target and source share the name.
    const auto record = [](const char* target, ProtectionOutcome_e outcome)
    {
        ProtectionRecord made;
        made.targetUri = bmc::Uri("proc", std::string(target).substr(5));
        made.target = target;
        made.source = target;
        made.outcome = outcome;
        return made;
    };
    // One board in each state the guard remembers: switched off, refused and to be tried again,
    // and merely counted above the limit. Each gives one health reason.
    guard.Record(record("proc_1", ProtectionOutcome_e::eDone));
    guard.Record(record("proc_2", ProtectionOutcome_e::eRefused));
    guard.SeenAbove("proc_3", 1);
    ASSERT_EQ(guard.HealthReasons().size(), 3u);

    // The argument names the boards that stay. Both the power-off of proc_1 and the count of
    // proc_3 go, though the latter was never recorded as a decision.
    guard.ForgetAllBut({bmc::Uri("proc", "2")});
    EXPECT_THAT(guard.HealthReasons(), ::testing::ElementsAre(::testing::HasSubstr("proc_2")));
    EXPECT_TRUE(guard.HeldOffTargets().empty());
    // SeenAbove() returns the count including this reading; it would be 2 had the earlier one been
    // kept.
    EXPECT_EQ(guard.SeenAbove("proc_3", 1), 1u) << "its count starts anew";
}
