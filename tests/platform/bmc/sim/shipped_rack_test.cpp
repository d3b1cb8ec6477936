// The shipped rack loads, looks like the instrument, and keeps cool under the default fan table.
#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>

#include <gtest/gtest.h>

#include "platform/bmc/sim/sim_pool.hpp"

namespace
{

using bmc::sim::SimPool;

// Loads the rack file delivered with the sources and checks it twice: as it stands at the start,
// and in a closed loop with a fan table. The file is looked up below the directory in
// TALVOR_SOURCE_DIR, or below the working directory when that variable is unset. The first test
// reads the fan registers and each board's sensors and limits. The second repeats a fixed order
// for an hour of model time: read the hottest sensor, pick a row, write the fan counts, advance
// the model.
std::unique_ptr<SimPool> LoadShippedRack()
{
    const char* source = std::getenv("TALVOR_SOURCE_DIR");
    return SimPool::LoadFile(std::string(source != nullptr ? source : ".") + "/etc/sim-rack.xml");
}

// Reference registers of the six fans; the speed of each is read two above, so 0x40 goes with
// 0x42.
constexpr std::uint16_t c_fanReferences[6] = {0x40, 0x48, 0x50, 0x58, 0x60, 0x68};

TEST(ShippedRack, HasTheFanBoardTheControllerAndBelievableSensors)
{
    auto pool = LoadShippedRack();
    bmc::Board* icb = pool->GetBoard(bmc::c_localIcbUri);
    ASSERT_NE(icb, nullptr);
    EXPECT_EQ(icb->GetType(), bmc::eIcbBoard);
    for (std::uint16_t reference : c_fanReferences)
    {
        std::uint16_t count = 0;
        ASSERT_EQ(icb->FpgaSpiRead(reference, count), 0);
        EXPECT_EQ(count, 297);
        ASSERT_EQ(icb->FpgaSpiRead(reference + 2, count), 0);
        EXPECT_EQ(count, 297);
    }

    std::set<bmc::BoardType_e> types;
    for (const bmc::Uri& uri : pool->GetAllLocalBoardUris())
    {
        bmc::Board* board = pool->GetBoard(uri);
        ASSERT_NE(board, nullptr);
        types.insert(board->GetType());
        const auto ids = board->GetSensorsIds();
        EXPECT_GE(ids.size(), 10U) << uri.ToString();
        EXPECT_LE(ids.size(), 30U) << uri.ToString();
        for (bmc::SensorId id : ids)
        {
            const bmc::Sensor& sensor = *board->GetSensor(id);
            const bmc::SensorReading reading = sensor.Read();
            ASSERT_TRUE(reading.IsValid()) << uri.ToString() << " " << id;
            EXPECT_EQ(sensor.ReadingLimit(reading), bmc::c_bandNormal)
                << uri.ToString() << " " << sensor.GetSensorName();
            EXPECT_TRUE(sensor.GetHighNonRecoverable().IsValid()) << sensor.GetSensorName();
            if (sensor.GetSensorType() == bmc::eTemperatureSensor)
            {
                // This floor of 70 is what lets the settling test below use 70 as its limit for
                // the hottest sensor.
                EXPECT_GE(sensor.GetHighNonCritical().Converted(), 70.0);
            }
        }
    }
    for (bmc::BoardType_e type :
         {bmc::eIcbBoard, bmc::eOsBoard, bmc::eProcessingBoard, bmc::ePowerSupplyBoard})
    {
        // A set counts 0 or 1, so this checks that the type occurs, not that a single board has
        // it.
        EXPECT_EQ(types.count(type), 1U) << type;
    }
}

// The default configuration's table, stepped as the temperature control does: one row per pass.
struct Row
{
    double lower;
    double upper;
    double rpm;
};
// Neighbouring rows overlap by 5 degrees, which keeps the fans from hunting: at 41 the loop leaves
// row 0 for 3500, and it comes back only below 35.
constexpr Row c_table[] = {{0, 40, 2500}, {35, 50, 3500}, {45, 60, 4500}, {55, 70, 6500}};

double Hottest(const SimPool& pool)
{
    double hottest = -1.0;
    for (const bmc::Uri& uri : pool.GetAllLocalBoardUris())
    {
        bmc::Board* board = pool.GetBoard(uri);
        for (bmc::SensorId id : board->GetSensorsIds())
        {
            const bmc::Sensor& sensor = *board->GetSensor(id);
            if (sensor.GetSensorType() == bmc::eTemperatureSensor)
            {
                hottest = std::max(hottest, sensor.Read().Converted());
            }
        }
    }
    return hottest;
}

TEST(ShippedRack, DefaultFanTableSettlesBelowTheLowestHighNonCritical)
{
    auto pool = LoadShippedRack();
    // With a frozen model the temperatures would not answer the fans, and the loop would prove
    // nothing.
    ASSERT_TRUE(pool->IsThermal());
    bmc::Board* icb = pool->GetBoard(bmc::c_localIcbUri);
    std::size_t row = 0;
    double highest = 0.0;
    double previousRpm = -1.0;
    int changesLate = 0;
    constexpr int c_passes = 360; // one hour of 10 s passes
    for (int pass = 0; pass < c_passes; ++pass)
    {
        const double hottest = Hottest(*pool);
        highest = std::max(highest, hottest);
        // The row moves by at most one per pass; at either end of the table it stays put, at 2500
        // or 6500.
        double rpm = c_table[row].rpm;
        if (hottest < c_table[row].lower)
        {
            rpm = row > 0 ? c_table[--row].rpm : 2500.0;
        }
        else if (hottest > c_table[row].upper)
        {
            rpm = row + 1 < std::size(c_table) ? c_table[++row].rpm : 6500.0;
        }
        // Only passes 181 to 359 count, so changes made while the loop is still finding its level
        // are left out.
        if (pass > c_passes / 2 && rpm != previousRpm)
        {
            ++changesLate;
        }
        previousRpm = rpm;
        for (std::uint16_t reference : c_fanReferences)
        {
            // The count falls as the speed rises, and the cast cuts off the fraction: 2500 gives
            // 774, and 6500 gives 297, the count the rack starts with.
            ASSERT_EQ(icb->FpgaSpiWrite(reference, static_cast<std::uint16_t>(1935483.0 / rpm)), 0);
        }
        pool->AdvanceModel(10.0);
    }
    EXPECT_LT(highest, 70.0);
    EXPECT_LT(previousRpm, 6500.0) << "the fans could slow down";
    EXPECT_EQ(changesLate, 0) << "the loop settled";
}

} // namespace
