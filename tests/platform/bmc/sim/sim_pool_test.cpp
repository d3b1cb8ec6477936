// The simulated pool's boards and sensors: frozen and running model, power, clocks, failures.
#include "platform/bmc/sim/sim_pool.hpp"

#include <chrono>
#include <cmath>
#include <future>
#include <limits>

#include <gtest/gtest.h>

#include "platform/istd/exception.hpp"
#include "platform/istd/time.hpp"

namespace
{

using bmc::sim::SimPool;

// Checks the simulated pool from both of its sides: the Board and Sensor calls that clients make,
// and the pool's own setters, which steer values, failures, delays and reachability. The fixture
// loads the rack below, whose model starts frozen; tests that need motion call SetThermal first
// and then move the model with AdvanceModel. Boards are addressed by Uri on the client side and by
// short name on the steering side. The tests at the end load small racks of their own.
const char* const c_rack = R"(<rack ambient="25" thermal_tau="30">
  <board address="icb:0" type="44" name="icb" prefix="ICB" fpga_revision="7" fw_revision="12"
         ipmi_version="2" fw_version="0x0203" clock_offset="1.5" clock_drift="0.001">
    <fan reference="0x40" count="297"/>
    <fan reference="0x48" count="297"/>
    <register address="0x10" value="5"/>
    <sensor id="1" name="Inlet" type="TEMPERATURE" units="degrees C" hnc="70" hc="80" hnr="90"
            value="45"/>
    <sensor id="2" name="12V" type="VOLTAGE" units="V" nominal="12" lnc="11.4" hnc="12.6"/>
  </board>
  <board address="proc:1" type="PROC" name="proc1" firmware="BOOTLOADER" status="FAULT"
         power="STANDBY" red_led="BLINKING">
    <sensor id="7" name="FPGA" type="2" units="degrees C" hnr="90" value="50"/>
    <sensor id="8" name="Unread" type="VOLTAGE"/>
  </board>
  <board address="os:0" type="OS" name="os"/>
</rack>)";

class SimPoolTest : public ::testing::Test
{
protected:
    SimPoolTest() : m_pool(SimPool::LoadText(c_rack, "test-rack")) {}

    // Looks the board up anew on each call and needs it to be reachable at that moment. The EXPECT
    // names the Uri of a missing board but does not stop the test before the dereference.
    bmc::Board& Board(const bmc::Uri& uri)
    {
        bmc::Board* board = m_pool->GetBoard(uri);
        EXPECT_NE(board, nullptr) << uri.ToString();
        return *board;
    }
    bmc::Board& Icb() { return Board(bmc::c_localIcbUri); }
    bmc::Board& Proc() { return Board(bmc::Uri("proc", "1")); }
    // Gives the value without looking at its validity, so tests of invalid readings call Read on
    // the sensor themselves.
    double Read(bmc::Board& board, bmc::SensorId id)
    {
        return board.GetSensor(id)->Read().Converted();
    }
    std::uint16_t Fpga(std::uint16_t address)
    {
        std::uint16_t value = 0;
        EXPECT_EQ(Icb().FpgaSpiRead(address, value), 0);
        return value;
    }

    std::unique_ptr<SimPool> m_pool;
};

TEST_F(SimPoolTest, DescribesTheRackAsItsFileDoes)
{
    // The file lists proc before os, yet os comes first here: the order is not that of the file.
    const std::vector<bmc::Uri> uris{bmc::c_localIcbUri, bmc::Uri("os", "0"),
                                     bmc::Uri("proc", "1")};
    EXPECT_EQ(m_pool->GetAllLocalBoardUris(), uris);
    EXPECT_EQ(m_pool->GetBoard(bmc::Uri("proc", "2")), nullptr);

    bmc::Board& icb = Icb();
    // The file gives this type as the number 44, while the other two boards name theirs.
    EXPECT_EQ(icb.GetType(), bmc::eIcbBoard);
    EXPECT_EQ(icb.GetShortName(), "icb");
    EXPECT_EQ(icb.GetUri(), bmc::c_localIcbUri);
    EXPECT_EQ(icb.GetDevicePrefix(), "ICB");
    EXPECT_EQ(icb.GetFpgaRevision(), 7);
    EXPECT_EQ(icb.GetFwRevision(), 12);
    EXPECT_EQ(icb.GetFwVersion(), 0x0203);
    // The file gives no flash id, and that shows as an empty optional, not as some default number.
    EXPECT_EQ(icb.GetFwFlashId(), std::nullopt);
    EXPECT_EQ(icb.GetSensorsIds(), (std::vector<bmc::SensorId>{1, 2}));
    EXPECT_EQ(icb.GetSensor(3), nullptr);

    bmc::Board& proc = Proc();
    EXPECT_EQ(proc.GetFirmwareType(), bmc::eBootloaderFirmware);
    EXPECT_EQ(proc.GetStatus(), bmc::eStatusFault);
    EXPECT_EQ(proc.GetPowerStatus(), bmc::ePowerStandby);
    EXPECT_EQ(proc.GetRedLighStatus(), bmc::eRedLedBlinking);

    const bmc::Sensor& inlet = *icb.GetSensor(1);
    EXPECT_EQ(inlet.GetSensorName(), "Inlet");
    EXPECT_EQ(inlet.GetSensorType(), bmc::eTemperatureSensor);
    EXPECT_EQ(inlet.GetSensorUnits(), "degrees C");
    // A value or threshold the file leaves out is a reading that is not valid, so callers have to
    // check before they convert it.
    EXPECT_FALSE(inlet.GetNominal().IsValid());
    EXPECT_FALSE(inlet.GetLowNonCritical().IsValid());
    EXPECT_EQ(inlet.GetHighNonCritical().Converted(), 70.0);
    EXPECT_EQ(inlet.GetHighCritical().Converted(), 80.0);
    EXPECT_EQ(inlet.GetHighNonRecoverable().Converted(), 90.0);
    EXPECT_EQ(Read(icb, 1), 45.0);
    EXPECT_EQ(Read(icb, 2), 12.0) << "value defaults to the nominal";
    EXPECT_FALSE(proc.GetSensor(8)->Read().IsValid()) << "neither value nor nominal";
}

TEST_F(SimPoolTest, FrozenModelMovesNothingAndFansTakeTheirReferenceAtOnce)
{
    EXPECT_FALSE(m_pool->IsThermal());
    // 297 is the count the file gives for this fan; its speed is read at 0x42, two above the
    // reference 0x40.
    EXPECT_EQ(Fpga(0x42), 297);
    EXPECT_EQ(Icb().FpgaSpiWrite(0x40, 774), 0);
    EXPECT_EQ(Fpga(0x40), 774);
    EXPECT_EQ(Fpga(0x42), 774);
    // Ten minutes of model time, which a frozen model must ignore.
    m_pool->AdvanceModel(600.0);
    EXPECT_EQ(Read(Icb(), 1), 45.0);
    EXPECT_EQ(Read(Icb(), 2), 12.0);
    EXPECT_EQ(m_pool->GetClockOffset("icb"), 1.5) << "no drift while frozen";

    // The pool's setter works on a frozen model too. 91.25 is past all three limits, 70, 80 and
    // 90, so the reading lands in the topmost band.
    m_pool->SetSensorValue("icb", 1, 91.25);
    EXPECT_EQ(Read(Icb(), 1), 91.25);
    EXPECT_EQ(Icb().GetSensor(1)->ReadingLimit(Icb().GetSensor(1)->Read()),
              bmc::c_bandAboveHighNonRecoverable);
}

TEST_F(SimPoolTest, RunningModelFanSpeedFollowsItsReferenceWithinSeconds)
{
    m_pool->SetThermal(true);
    ASSERT_EQ(Icb().FpgaSpiWrite(0x40, 774), 0); // 2500 RPM
    // Half a second is enough to leave 297 but not to reach 774. After 8 seconds more the speed
    // must be exactly the reference, with no remainder left over from the approach.
    m_pool->AdvanceModel(0.5);
    const std::uint16_t halfway = Fpga(0x42);
    EXPECT_GT(halfway, 297);
    EXPECT_LT(halfway, 774);
    m_pool->AdvanceModel(8.0);
    EXPECT_EQ(Fpga(0x42), 774);
    // 0x4A is the speed register of the fan with reference 0x48.
    EXPECT_EQ(Fpga(0x4A), 297) << "the other fan was not touched";
}

TEST_F(SimPoolTest, RunningModelHeatsWhenFansSlowAndSettlesAgainAtFullSpeed)
{
    m_pool->SetThermal(true);
    m_pool->AdvanceModel(300.0);
    EXPECT_NEAR(Read(Icb(), 1), 45.0, 0.01) << "steady at the starting fan speed";

    // A higher count is a slower fan, so going from 297 to 774 takes cooling away.
    for (std::uint16_t reference : {0x40, 0x48})
    {
        ASSERT_EQ(Icb().FpgaSpiWrite(reference, 774), 0);
    }
    // The rack's thermal_tau is 30, so 10 is a third of it and the 300 that follows ten times it.
    // That is what sets the early reading apart from the settled one.
    m_pool->AdvanceModel(10.0);
    const double early = Read(Icb(), 1);
    m_pool->AdvanceModel(300.0);
    const double settled = Read(Icb(), 1);
    EXPECT_GT(early, 45.0);
    EXPECT_GT(settled, early + 5.0);
    EXPECT_LT(settled, 90.0);
    // proc1 declares no fan, so its warming has to come from the two on the icb.
    EXPECT_GT(Read(Proc(), 7), 50.0) << "the fans cool every board";

    for (std::uint16_t reference : {0x40, 0x48})
    {
        ASSERT_EQ(Icb().FpgaSpiWrite(reference, 297), 0);
    }
    m_pool->AdvanceModel(600.0);
    EXPECT_NEAR(Read(Icb(), 1), 45.0, 0.05);

    // A set value is where the model continues from.
    m_pool->SetSensorValue("icb", 1, 85.0);
    EXPECT_EQ(Read(Icb(), 1), 85.0);
    // Five seconds is a sixth of thermal_tau: the value has begun to fall but must still be above
    // 75. A model that ignored the set value would give a figure near 45 here.
    m_pool->AdvanceModel(5.0);
    EXPECT_LT(Read(Icb(), 1), 85.0);
    EXPECT_GT(Read(Icb(), 1), 75.0);
}

TEST_F(SimPoolTest, RunningModelVoltagesWanderNearNominalAndSetValuesReadBack)
{
    m_pool->SetThermal(true);
    // Both start beyond any reading to be expected, so the first pass replaces them.
    double low = 1e9;
    double high = -1e9;
    for (int i = 0; i < 100; ++i)
    {
        m_pool->AdvanceModel(1.0);
        const double volts = Read(Icb(), 2);
        low = std::min(low, volts);
        high = std::max(high, volts);
    }
    // Readings must fall on both sides of 12 and stay within 0.1 of it, so a constant value fails
    // just as a wild one does.
    EXPECT_LT(low, 12.0);
    EXPECT_GT(high, 12.0);
    EXPECT_GT(low, 11.9);
    EXPECT_LT(high, 12.1);

    m_pool->SetSensorValue("icb", 2, 13.0);
    // Compared with a tolerance because a voltage in the running model need not sit exactly on the
    // value set; 0.01 is a tenth of the band allowed above.
    EXPECT_NEAR(Read(Icb(), 2), 13.0, 0.01);
}

TEST_F(SimPoolTest, PowerDownAndShutDownAreCountedAndInvalidateReadings)
{
    EXPECT_EQ(Proc().PowerDown(), 0);
    // The second call finds the board already off and still counts, so the counter tells of calls,
    // not of changes of state.
    EXPECT_EQ(Proc().PowerDown(), 0);
    EXPECT_EQ(m_pool->GetPowerDowns("proc1"), 2);
    EXPECT_EQ(m_pool->GetShutdowns("proc1"), 0);
    EXPECT_EQ(Proc().GetPowerStatus(), bmc::ePowerOff);
    const bmc::SensorReading off = Proc().GetSensor(7)->Read();
    EXPECT_FALSE(off.IsValid());
    // An invalid reading must not be sorted as too hot, or a board that has just been switched off
    // would look like one that needs switching off.
    EXPECT_NE(Proc().GetSensor(7)->ReadingLimit(off), bmc::c_bandAboveHighNonRecoverable);
    EXPECT_TRUE(Icb().GetSensor(1)->Read().IsValid()) << "other boards keep running";

    EXPECT_EQ(Icb().ShutDown(), 0);
    EXPECT_EQ(m_pool->GetShutdowns("icb"), 1);
    EXPECT_EQ(m_pool->GetPowerDowns("icb"), 0);
    EXPECT_EQ(Icb().GetPowerStatus(), bmc::ePowerOff);
    EXPECT_FALSE(Icb().GetSensor(1)->Read().IsValid());
}

TEST_F(SimPoolTest, BoardClockKeepsOffsetToMicrosecondsAndDriftsWhileRunning)
{
    // The board's time is taken between two readings of the local clock. With an offset of 1.5 s
    // it must lie between both of them plus 1500000 microseconds, however long the calls take.
    const istd::Time before = istd::Time::Now(7);
    const istd::Time board = Icb().GetTime();
    const istd::Time after = istd::Time::Now(7);
    EXPECT_LE(before.Microseconds() + 1500000, board.Microseconds());
    EXPECT_LE(board.Microseconds(), after.Microseconds() + 1500000);

    // 250 microseconds, which an offset kept in whole milliseconds would lose.
    m_pool->SetClockOffset("icb", -0.000250);
    EXPECT_EQ(m_pool->GetClockOffset("icb"), -0.000250);

    // SetTime to the controller's clock leaves (almost) no offset.
    Icb().SetTime(istd::Time::Now(7));
    // A little time passes between Now and the moment SetTime takes effect; 0.05 s leaves room for
    // it, and fabs accepts either sign.
    EXPECT_LT(std::fabs(m_pool->GetClockOffset("icb")), 0.05);

    m_pool->SetThermal(true);
    // Set to zero first so that drift is all that remains: 0.001 per second from the file over 100
    // seconds makes 0.1.
    m_pool->SetClockOffset("icb", 0.0);
    m_pool->AdvanceModel(100.0);
    EXPECT_NEAR(m_pool->GetClockOffset("icb"), 0.1, 0.001) << "1 ms per second drift";
}

TEST_F(SimPoolTest, FailuresAndUnreachableBoardsShowAsTheirCallersSeeThem)
{
    std::uint16_t value = 0;
    m_pool->SetFpgaFail("icb", true);
    EXPECT_NE(Icb().FpgaSpiRead(0x40, value), 0);
    m_pool->SetFpgaFail("icb", false);
    // 0x44 is neither declared nor the speed register of a fan, those being 0x42 and 0x4A. Through
    // the board this shows as a status; through the pool's SetFpgaRegister, at the end of this
    // test, it is an exception.
    EXPECT_NE(Icb().FpgaSpiRead(0x44, value), 0) << "undeclared register";
    EXPECT_NE(Icb().FpgaSpiWrite(0x44, 1), 0);

    m_pool->SetFpgaReadThrows("icb", true);
    EXPECT_THROW(Icb().FpgaSpiRead(0x40, value), istd::Exception);
    m_pool->SetFpgaReadThrows("icb", false);
    // Throwing writes are steered for one register, so 0x40 must still accept its 300; throwing
    // reads, above, are steered for the board as a whole.
    m_pool->SetFpgaWriteThrows("icb", 0x48, true);
    EXPECT_THROW(Icb().FpgaSpiWrite(0x48, 300), istd::Exception);
    EXPECT_EQ(Icb().FpgaSpiWrite(0x40, 300), 0);
    // The write that threw must not have stored its 300.
    EXPECT_EQ(m_pool->GetFpgaRegister("icb", 0x48), 297);

    m_pool->SetSensorFail("icb", 1, true);
    EXPECT_THROW(Icb().GetSensor(1)->Read(), istd::Exception);
    EXPECT_TRUE(Icb().GetSensor(2)->Read().IsValid());
    // Cleared before validity is steered: a failing sensor throws, and the invalid reading would
    // never be seen.
    m_pool->SetSensorFail("icb", 1, false);
    m_pool->SetSensorValid("icb", 1, false);
    EXPECT_FALSE(Icb().GetSensor(1)->Read().IsValid());

    // Taken while the board is reachable and then kept, since Proc() would get null further down.
    // The pointer has to stay good throughout and be the one GetBoard gives again once the board
    // is back.
    bmc::Board* proc = &Proc();
    m_pool->SetBoardFailing("proc1", true);
    EXPECT_THROW(proc->GetSensor(7)->Read(), istd::Exception);
    EXPECT_THROW(proc->GetTime(), istd::Exception);
    EXPECT_THROW(proc->GetStatus(), istd::Exception);
    m_pool->SetBoardFailing("proc1", false);

    m_pool->SetReachable("proc1", false);
    EXPECT_EQ(m_pool->GetBoard(bmc::Uri("proc", "1")), nullptr);
    EXPECT_THROW(proc->GetSensor(7)->Read(), istd::Exception) << "a kept pointer sees it too";
    m_pool->SetReachable("proc1", true);
    EXPECT_EQ(m_pool->GetBoard(bmc::Uri("proc", "1")), proc);

    // The setters throw on a board or sensor the rack does not have, so a misspelt name in a test
    // cannot pass unnoticed.
    EXPECT_THROW(m_pool->SetSensorValue("nope", 1, 0.0), istd::Exception);
    EXPECT_THROW(m_pool->SetSensorValue("icb", 99, 0.0), istd::Exception);
    EXPECT_THROW(m_pool->SetFpgaRegister("icb", 0x44, 0), istd::Exception);
}

TEST_F(SimPoolTest, FailingWritesGiveStatusOneAndLeaveTheRegister)
{
    m_pool->SetFpgaWriteFail("icb", true);
    // The caller sees status 1 here, where SetFpgaWriteThrows gives an exception; in both cases
    // the register keeps its 297.
    EXPECT_EQ(Icb().FpgaSpiWrite(0x40, 774), 1);
    EXPECT_EQ(m_pool->GetFpgaRegister("icb", 0x40), 297);
    std::uint16_t value = 0;
    EXPECT_EQ(Icb().FpgaSpiRead(0x40, value), 0) << "reads still work";
    m_pool->SetFpgaWriteFail("icb", false);
    // The same write goes through once the failure is lifted, so nothing of it lingers.
    EXPECT_EQ(Icb().FpgaSpiWrite(0x40, 774), 0);
    EXPECT_EQ(m_pool->GetFpgaRegister("icb", 0x40), 774);
}

TEST_F(SimPoolTest, DelayedBoardHoldsUpOnlyItsOwnCallersAndEndsWhenTheDelayIsLifted)
{
    using Clock = std::chrono::steady_clock;
    bmc::Board& proc = Proc();
    EXPECT_TRUE(proc.AnswersAtOnce());
    // A minute is far beyond every limit used below, so a read that comes back within them was
    // released by lifting the delay.
    m_pool->SetDelayMilliseconds("proc1", 60000);
    EXPECT_FALSE(proc.AnswersAtOnce()) << "callers that must not block would now wait";
    // The delay is the board's, and its sensors must report it as well; the icb's sensors must
    // not.
    EXPECT_FALSE(proc.GetSensor(7)->AnswersAtOnce());
    EXPECT_TRUE(Icb().GetSensor(1)->AnswersAtOnce());
    auto slowRead = std::async(std::launch::async, [&proc] { return proc.GetSensor(7)->Read(); });
    EXPECT_EQ(slowRead.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);

    // The read of proc1 is still being held up at this point, so a lock kept during the delay
    // would show as a wait in the icb calls.
    const auto start = Clock::now();
    EXPECT_TRUE(Icb().GetSensor(1)->Read().IsValid());
    Fpga(0x40);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5)) << "the other board waited";

    // Must wake the reader that is already waiting, not just spare later ones. The future from
    // std::async waits for its task when it is destroyed, so a read left sleeping would also keep
    // the test from ending until its minute is over.
    m_pool->SetDelayMilliseconds("proc1", 0);
    ASSERT_EQ(slowRead.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(slowRead.get().Converted(), 50.0);

    m_pool->SetDelayMilliseconds("proc1", 150);
    const auto delayed = Clock::now();
    // The delay holds up board calls such as GetStatus as well as sensor reads.
    proc.GetStatus();
    EXPECT_GE(Clock::now() - delayed, std::chrono::milliseconds(150));
    EXPECT_THROW(m_pool->SetDelayMilliseconds("proc1", -1), istd::Exception);
}

TEST(SimPoolRack, BoardMarkedUnreachableIsAbsentUntilSteeredIn)
{
    auto pool = SimPool::LoadText(R"(<rack>
  <board address="icb:0" type="ICB" name="icb" reachable="false"/>
  <board address="proc:1" type="PROC" name="proc1" reachable="true"/>
</rack>)",
                                  "rack");
    EXPECT_EQ(pool->GetAllLocalBoardUris().size(), 2U) << "listed, as a configured BMC is";
    EXPECT_EQ(pool->GetBoard(bmc::c_localIcbUri), nullptr);
    EXPECT_NE(pool->GetBoard(bmc::Uri("proc", "1")), nullptr);
    const std::uint64_t atStart = pool->Generation();
    pool->SetReachable("icb", true);
    EXPECT_NE(pool->GetBoard(bmc::c_localIcbUri), nullptr);
    const std::uint64_t joined = pool->Generation();
    EXPECT_NE(joined, atStart) << "the set of boards changed";
    // Setting what is already set, or making the registers fail, leaves the set of boards as it
    // was, so a caller that compares Generation has no reason to look the boards up again.
    pool->SetReachable("icb", true);
    pool->SetFpgaFail("icb", true);
    EXPECT_EQ(pool->Generation(), joined) << "nothing joined or left";
    // Leaving counts as a change just as joining does.
    pool->SetReachable("proc1", false);
    EXPECT_NE(pool->Generation(), joined);
}

TEST(SimPoolRack, SensorIdsUpToTheLargestGiveFiniteWanderingReadings)
{
    // Ids whose period term once overflowed, one of which gave a zero period.
    for (const bmc::SensorId id :
         {306783378, 306783379, 306783388, std::numeric_limits<bmc::SensorId>::max()})
    {
        // Each id gets a pool of its own with a single sensor. The file switches thermal on, so
        // the voltage wanders and no SetThermal call is needed before AdvanceModel.
        auto pool = SimPool::LoadText(
            R"(<rack thermal="1"><board address="p:1" name="p"><sensor id=")" + std::to_string(id) +
                R"(" name="12V" type="VOLTAGE" nominal="12"/></board></rack>)",
            "rack");
        pool->AdvanceModel(7.0);
        const double value = pool->GetBoard(bmc::Uri("p", "1"))->GetSensor(id)->Read().Converted();
        // Checked apart from the range, so that a NaN or an infinity is reported as such.
        EXPECT_TRUE(std::isfinite(value)) << id;
        EXPECT_NEAR(value, 12.0, 0.1) << id;
    }
}

} // namespace
