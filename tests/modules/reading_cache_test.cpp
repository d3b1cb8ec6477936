// The readings cache: what a store keeps, what a failure keeps, and readers beside a writer.
#include "modules/reading_cache.hpp"

#include <atomic>
#include <cmath>
#include <thread>

#include <gtest/gtest.h>

#include "platform/bmc/sim/sim_pool.hpp"

namespace
{

constexpr const char* c_rack = R"(<rack thermal="0">
  <board address="proc:1" type="16" name="proc1">
    <sensor id="1" name="CPU Temp" type="2" units="C" nominal="50"
            lnr="-20" lc="-10" lnc="0" hnc="70" hc="80" hnr="90" value="50"/>
    <sensor id="2" name="3V3" type="1" units="V" value="3.3"/>
  </board>
</rack>)";

const bmc::Uri c_proc1("proc", "1");

class ReadingCacheTest : public ::testing::Test
{
protected:
    // The cache is one shared instance, so it is cleared before each test as well as after. The
    // pool must be installed before GetBoard can find proc:1, and m_board is a plain pointer into
    // that pool.
    void SetUp() override
    {
        ReadingCache::Instance().Clear();
        bmc::BoardPool::Install(bmc::sim::SimPool::LoadText(c_rack, "rack"));
        m_board = bmc::BoardPool::Instance().GetBoard(c_proc1);
    }
    void TearDown() override
    {
        // Installing nullptr takes away the pool that m_board came from, so m_board must not be
        // used after this point.
        ReadingCache::Instance().Clear();
        bmc::BoardPool::Install(nullptr);
    }

    // Reads sensor ID as a pass does and adds it to UPDATE.
    void Read(ReadingCache::BoardUpdate& update, bmc::SensorId id) const
    {
        // The result of GetSensor is dereferenced unchecked, so ID must be one the rack text gives
        // proc:1: 1 or 2.
        const bmc::Sensor& sensor = *m_board->GetSensor(id);
        const bmc::SensorReading reading = sensor.Read();
        const bmc::SensorLimits limits = sensor.GetLimits();
        // The band is worked out from the same reading and limits that are stored beside it. For
        // sensor 1, 50 lies between lnc 0 and hnc 70, hence the normal band the first test
        // expects.
        update.Reading(sensor, reading, limits, bmc::Sensor::ReadingLimit(reading, limits));
    }

    ReadingCache::CachedBoard Cached() const
    {
        // A missing board is recorded as a test failure but does not stop the test: value_or then
        // supplies a bare CachedBoard, where reading an empty optional would throw.
        auto board = ReadingCache::Instance().Board(c_proc1);
        EXPECT_TRUE(board.has_value());
        return board.value_or(ReadingCache::CachedBoard(c_proc1));
    }

    bmc::Board* m_board = nullptr;
};

TEST_F(ReadingCacheTest, StoreKeepsReadingLimitsBandAndDescription)
{
    ReadingCache::BoardUpdate update(c_proc1, "proc1");
    // Sensor 2 is read first on purpose, so that finding sensor 1 at index 0 proves that the cache
    // orders by identifier.
    Read(update, 2);
    Read(update, 1);
    ReadingCache::Instance().Store(std::move(update));

    const ReadingCache::CachedBoard board = Cached();
    EXPECT_TRUE(board.up);
    // The label is the address proc:1 written with an underscore, while the short name is the text
    // the update was given.
    EXPECT_EQ(board.label, "proc_1");
    EXPECT_EQ(board.shortName, "proc1");
    ASSERT_EQ(board.sensors.size(), 2u);
    const ReadingCache::CachedSensor& temp = board.sensors[0];
    EXPECT_EQ(temp.id, 1); // by identifier, whatever the order of the pass
    EXPECT_EQ(temp.name, "CPU Temp");
    EXPECT_EQ(temp.type, bmc::eTemperatureSensor);
    EXPECT_EQ(temp.units, "C");
    EXPECT_DOUBLE_EQ(temp.reading.Converted(), 50);
    EXPECT_DOUBLE_EQ(temp.limits.highNonRecoverable.Converted(), 90);
    EXPECT_DOUBLE_EQ(temp.limits.nominal.Converted(), 50);
    EXPECT_EQ(temp.band, bmc::c_bandNormal);
    EXPECT_TRUE(temp.lastValid.has_value());
    // Sensor 2 has no limits in the rack text. A missing limit has to come back as invalid and not
    // as 0, which would read as a real threshold.
    EXPECT_FALSE(board.sensors[1].limits.highNonCritical.IsValid());
}

// A failed read counts and keeps the last reading; an invalid one keeps the time of the last
// valid one; a board down keeps its sensors and says why.
TEST_F(ReadingCacheTest, FailuresKeepWhatWasLastRead)
{
    // SetSensorValid belongs to the simulator and not to the general pool interface, hence the
    // cast of the pool that SetUp installed.
    auto* sim = dynamic_cast<bmc::sim::SimPool*>(&bmc::BoardPool::Instance());
    ASSERT_NE(sim, nullptr);
    {
        ReadingCache::BoardUpdate update(c_proc1, "proc1");
        Read(update, 1);
        Read(update, 2);
        ReadingCache::Instance().Store(std::move(update));
    }
    // Taken between the two stores, while sensor 2 still has a valid reading, so that the second
    // store can be shown to leave this time alone.
    const auto firstValid = Cached().sensors[1].lastValid;
    sim->SetSensorValid("proc1", 2, false);
    {
        ReadingCache::BoardUpdate update(c_proc1, "proc1");
        // Two errors for one sensor in a single update add up to a count of 2, and the later text
        // replaces the earlier one.
        update.ReadError(1, "timeout");
        update.ReadError(1, "timeout again");
        Read(update, 2);
        ReadingCache::Instance().Store(std::move(update));
    }
    // This has to follow the store, since a stored update leaves its board up, as the first test
    // shows.
    ReadingCache::Instance().MarkDown(c_proc1, ReadingCache::BoardError_e::eFailed, "no answer");

    const ReadingCache::CachedBoard board = Cached();
    EXPECT_FALSE(board.up);
    EXPECT_EQ(board.errorKind, ReadingCache::BoardError_e::eFailed);
    EXPECT_EQ(board.lastError, "no answer");
    ASSERT_EQ(board.sensors.size(), 2u);
    EXPECT_EQ(board.sensors[0].readErrors, 2u);
    EXPECT_EQ(board.sensors[0].lastReadError, "timeout again");
    EXPECT_DOUBLE_EQ(board.sensors[0].reading.Converted(), 50);
    // Sensor 2 did answer, so its invalid reading replaces the 3.3 stored before. Sensor 1 gave no
    // answer at all and therefore keeps its 50.
    EXPECT_FALSE(board.sensors[1].reading.IsValid());
    EXPECT_EQ(board.sensors[1].band, bmc::c_bandNoReading);
    EXPECT_EQ(board.sensors[1].lastValid, firstValid);

    ReadingCache::Instance().MarkUp(c_proc1, "proc1");
    EXPECT_TRUE(Cached().up);
    EXPECT_EQ(Cached().lastError, "no answer"); // kept for the record
}

// A copy of the boards alone says all a full copy says of each board.
TEST_F(ReadingCacheTest, BoardsOnlyCopyKeepsEachBoardsState)
{
    ReadingCache::BoardUpdate update(c_proc1, "proc1");
    Read(update, 1);
    ReadingCache::Instance().Store(std::move(update));
    ReadingCache::Instance().MarkDown(c_proc1, ReadingCache::BoardError_e::eFailed, "no answer");
    // proc:2 is neither in the rack nor ever stored. Marking it down is enough to give it an
    // entry, which is why two boards are expected below.
    ReadingCache::Instance().MarkDown(bmc::Uri("proc", "2"), ReadingCache::BoardError_e::eAbsent,
                                      "absent");

    const auto full = ReadingCache::Instance().Boards();
    const auto states = ReadingCache::Instance().Boards(ReadingCache::Copy_e::eBoardsOnly);
    ASSERT_EQ(states.size(), 2u);
    ASSERT_EQ(full.size(), 2u);
    for (std::size_t i = 0; i < states.size(); ++i)
    {
        EXPECT_EQ(states[i].uri, full[i].uri);
        EXPECT_EQ(states[i].label, full[i].label);
        EXPECT_EQ(states[i].shortName, full[i].shortName);
        EXPECT_EQ(states[i].up, full[i].up);
        EXPECT_EQ(states[i].errorKind, full[i].errorKind);
        EXPECT_EQ(states[i].lastError, full[i].lastError);
        EXPECT_EQ(states[i].lastUpdate, full[i].lastUpdate);
        EXPECT_TRUE(states[i].sensors.empty());
    }
    // Shows that the full copy did hold a sensor for proc:1, so the empty sensor lists checked in
    // the loop come from the kind of copy asked for.
    EXPECT_EQ(full[0].sensors.size(), 1u);
    EXPECT_EQ(states[0].shortName, "proc1");
}

// Readers copy while a pass stores (meant for the thread sanitizer build as much as for this).
TEST_F(ReadingCacheTest, ABoardThatLeftIsForgottenAndLateStoresAreDroppedUntilItIsAdmitted)
{
    ReadingCache& cache = ReadingCache::Instance();
    // Each call builds a new update, because Store takes it by move and a used one cannot be
    // handed over again.
    const auto store = [this]
    {
        ReadingCache::BoardUpdate update(c_proc1, "proc1");
        Read(update, 1);
        ReadingCache::Instance().Store(std::move(update));
    };
    store();
    cache.Forget(c_proc1);
    EXPECT_FALSE(cache.Board(c_proc1).has_value());
    // A pass that began before the board left still hands over what it read.
    store();
    // After Forget, neither a store nor a mark may bring the board back: MarkUp answers false,
    // MarkDown answers with an empty text, and the list of boards stays empty until Admit.
    EXPECT_FALSE(cache.MarkUp(c_proc1, "proc1"));
    EXPECT_EQ(cache.MarkDown(c_proc1, ReadingCache::BoardError_e::eLate, "late"), "");
    EXPECT_TRUE(cache.Boards().empty());
    cache.Admit(c_proc1);
    store();
    EXPECT_EQ(Cached().sensors.size(), 1u);
}

TEST_F(ReadingCacheTest, ReadersBesideAWriter)
{
    // The flag is atomic because the writer sets it while this thread polls it. Only the writer
    // reads the sensors; this thread touches nothing but copies taken from the cache.
    std::atomic<bool> done{false};
    std::thread writer(
        [&]
        {
            for (int i = 0; i < 500; ++i)
            {
                ReadingCache::BoardUpdate update(c_proc1, "proc1");
                Read(update, 1);
                Read(update, 2);
                ReadingCache::Instance().Store(std::move(update));
            }
            done = true;
        });
    std::size_t seen = 0;
    while (!done)
    {
        for (const ReadingCache::CachedBoard& board : ReadingCache::Instance().Boards())
        {
            seen = std::max(seen, board.sensors.size());
        }
    }
    writer.join();
    EXPECT_EQ(Cached().sensors.size(), 2u);
    // An upper bound is all that can be promised: the writer may finish before the first copy is
    // taken, which leaves seen at 0.
    EXPECT_LE(seen, 2u);
}

} // namespace
