// Readers and writers on the simulated rack at once; meant to run under ThreadSanitizer too.
#include <atomic>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bmc/sim/read_mostly_mutex.hpp"
#include "platform/bmc/sim/sim_pool.hpp"
#include "platform/mci/node.hpp"

namespace
{

using bmc::sim::SimPool;

// Runs many threads against the lock and the simulated rack, then checks that nothing was lost or
// torn. The first test guards two plain counters with ReadMostlyMutex and lets readers and writers
// look for each other inside it. The second loads the rack below once and has four reader threads
// walk its boards and sensors while three writers move fans, registry leaves and a board clock.
// The threads raise atomic fault counters instead of asserting, and the main thread judges the
// result after it has joined them.
const char* const c_rack = R"(<rack thermal="1" thermal_tau="0.5">
  <board address="icb:0" type="ICB" name="icb">
    <fan reference="0x40" count="297"/><fan reference="0x48" count="297"/>
    <sensor id="1" name="Inlet" type="TEMPERATURE" hnc="70" hnr="90" value="30"/>
    <sensor id="2" name="12V" type="VOLTAGE" nominal="12"/>
  </board>
  <board address="proc:1" type="PROC" name="proc1" clock_drift="1e-5">
    <sensor id="4" name="Core" type="TEMPERATURE" value="40"/>
    <sensor id="5" name="1V0" type="VOLTAGE" nominal="1.0"/>
  </board>
</rack>)";

// More readers than the lock has slots, so some share one, and writers between them.
TEST(ReadMostlyMutex, WritersHoldItAloneAndReadersSeeWholeChanges)
{
    bmc::sim::detail::ReadMostlyMutex mutex;
    // Neither counter is atomic, so the mutex is all that keeps these accesses apart. With a lock
    // that let a writer in beside a reader, ThreadSanitizer would have a race to report.
    long first = 0;
    long second = 0; // changed together with FIRST
    std::atomic<int> readersInside{0};
    // Atomic because readers and writers both raise it, and readers do so while holding the lock
    // only shared.
    std::atomic<int> faults{0};
    constexpr int c_readers = 20;
    constexpr int c_writers = 2;
    constexpr int c_rounds = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < c_readers; ++t)
    {
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < c_rounds; ++i)
                {
                    std::shared_lock lock(mutex);
                    // Raised after the shared lock is taken and lowered before it is released, so
                    // a writer that holds the lock alone must find it at 0.
                    ++readersInside;
                    if (first != second)
                    {
                        ++faults;
                    }
                    --readersInside;
                }
            });
    }
    for (int t = 0; t < c_writers; ++t)
    {
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < c_rounds; ++i)
                {
                    std::lock_guard lock(mutex);
                    if (readersInside.load() != 0)
                    {
                        ++faults;
                    }
                    // Between these two steps FIRST is one ahead of SECOND; a reader that got in
                    // here would count a fault.
                    ++first;
                    ++second;
                }
            });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(faults.load(), 0);
    // 2 writers times 5000 rounds gives 10000; a lower total means that increments overlapped and
    // some were lost.
    EXPECT_EQ(first, long{c_writers} * c_rounds);
}

TEST(SimPoolConcurrency, ReadersAndWritersRunTogetherWithoutRacesOrTornValues)
{
    auto pool = SimPool::LoadText(c_rack, "test-rack");
    auto tree = pool->CreateControlTree();
    constexpr int c_rounds = 2000;
    std::atomic<int> badReadings{0};
    std::vector<std::thread> threads;

    // Four readers, as the workers: sensors, thresholds, registers, clocks.
    for (int t = 0; t < 4; ++t)
    {
        threads.emplace_back(
            [&]
            {
                for (int i = 0; i < c_rounds; ++i)
                {
                    for (const bmc::Uri& uri : pool->GetAllLocalBoardUris())
                    {
                        bmc::Board* board = pool->GetBoard(uri);
                        // proc:1 drops out whenever the steering thread clears its reachable leaf,
                        // so a listed address can still give null.
                        if (board == nullptr)
                        {
                            continue;
                        }
                        for (bmc::SensorId id : board->GetSensorsIds())
                        {
                            // The try sits inside the sensor loop, so a sensor that throws costs
                            // only its own reading and the walk goes on with the next id.
                            try
                            {
                                const bmc::Sensor& sensor = *board->GetSensor(id);
                                const bmc::SensorReading reading = sensor.Read();
                                // An invalid reading is let pass; one that claims to be valid must
                                // convert to a finite number.
                                if (reading.IsValid() && !std::isfinite(reading.Converted()))
                                {
                                    ++badReadings;
                                }
                                sensor.ReadingLimit(reading);
                            }
                            catch (const std::exception&)
                            {
                                // Set to fail by the writer below.
                            }
                        }
                        try
                        {
                            std::uint16_t value = 0;
                            // On the icb this is the speed register of the fan with reference
                            // 0x40, so the fan writer below keeps changing it. proc1 declares no
                            // registers; the status is ignored for both.
                            board->FpgaSpiRead(0x42, value);
                            board->GetTime();
                        }
                        catch (const std::exception&)
                        {
                            // The board went unreachable after GetBoard.
                        }
                    }
                }
            });
    }
    // Writers: the fans, the registry's steering, the clock.
    threads.emplace_back(
        [&]
        {
            // Kept for the whole loop, unlike proc:1 below, since no thread here clears the icb's
            // reachable leaf.
            bmc::Board* icb = pool->GetBoard(bmc::c_localIcbUri);
            for (int i = 0; i < c_rounds; ++i)
            {
                // Climbs from 297 to 796 and starts over every 500 rounds, while the other fan's
                // count falls from 774 to 375 every 400.
                icb->FpgaSpiWrite(0x40, static_cast<std::uint16_t>(297 + i % 500));
                icb->FpgaSpiWrite(0x48, static_cast<std::uint16_t>(774 - i % 400));
            }
        });
    threads.emplace_back(
        [&]
        {
            for (int i = 0; i < c_rounds; ++i)
            {
                mci::Node(tree, "boards/proc1/sensors/ID_4/value").Set(40.0 + i % 10, 0);
                mci::Node(tree, "boards/icb/sensors/ID_1/fail").Set(i % 2, 0);
                // Unreachable in every third round, beginning with round 0.
                mci::Node(tree, "boards/proc1/reachable").Set(i % 3 == 0 ? 0 : 1, 0);
                double offset = 0.0;
                mci::Node(tree, "boards/proc1/clock_offset").GetValue(offset, 0);
                if (i % 100 == 0)
                {
                    // Round 0 freezes the model, round 100 starts it and round 200 freezes it
                    // again, so the other threads run across both states and the changes between
                    // them.
                    mci::Node(tree, "thermal").Set(i % 200 == 0 ? 0 : 1, 0);
                }
            }
            // The closing GetBoard check needs proc:1 present, whatever the last round happened to
            // write.
            mci::Node(tree, "boards/proc1/reachable").Set(1, 0);
        });
    threads.emplace_back(
        [&]
        {
            for (int i = 0; i < c_rounds; ++i)
            {
                // Looked up in each round because null is a normal answer here. The board can also
                // leave between this line and SetTime, hence the try.
                if (bmc::Board* proc = pool->GetBoard(bmc::Uri("proc", "1")))
                {
                    try
                    {
                        proc->SetTime(istd::Time::Now(7));
                    }
                    catch (const std::exception&)
                    {
                        // Unreachable for a moment: the steering thread above.
                    }
                }
            }
        });
    for (auto& thread : threads)
    {
        thread.join();
    }
    EXPECT_EQ(badReadings.load(), 0);
    EXPECT_NE(pool->GetBoard(bmc::Uri("proc", "1")), nullptr);
}

} // namespace
