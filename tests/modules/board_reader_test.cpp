// The parallel read phase and the once-per-change report of failing boards.
#include "modules/board_reader.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modules/reading_cache.hpp"
#include "tests/modules/frame_fixture.hpp"

namespace
{

// The frame's texts are not what these tests look at: a worker of their own.
constexpr WorkerTexts c_workerTexts{"*Reader probe started.",
                                    "*Reader probe stopped",
                                    "No settings found for the reader probe",
                                    "Configuration for the reader probe is not available",
                                    "Problem in the reader probe - ",
                                    "Reader probe settings:",
                                    "reader_probe",
                                    "void ReaderProbe::operator()()"};

using istd::LogLevel_e;

// Every board's task runs at the same time: each waits until all of them have started, which
// only ends in time when they run in parallel. Each index runs once, also past the thread bound.
TEST(BoardReader, RunsTheBoardsAtOnceEachOnce)
{
    BoardReader reader;
    for (const std::size_t count : {std::size_t{1}, BoardReader::c_maxThreads})
    {
        std::mutex mutex;
        std::condition_variable started;
        std::size_t running = 0;
        std::atomic<std::size_t> together{0};
        reader.RunAll(count,
                      [&](std::size_t)
                      {
                          std::unique_lock<std::mutex> lock(mutex);
                          ++running;
                          started.notify_all();
                          if (started.wait_for(lock, std::chrono::seconds(5),
                                               [&] { return running == count; }))
                          {
                              ++together;
                          }
                      });
        EXPECT_EQ(together.load(), count);
    }
    std::vector<std::atomic<int>> runs(3 * BoardReader::c_maxThreads + 1);
    reader.RunAll(runs.size(), [&](std::size_t i) { ++runs[i]; });
    for (const auto& each : runs)
    {
        EXPECT_EQ(each.load(), 1);
    }
}

// Tasks that answer at once run on the calling thread in their order; the others still run all
// at the same time, each once.
TEST(BoardReader, RunsTasksThatAnswerAtOnceInPlace)
{
    BoardReader reader;
    constexpr std::size_t c_count = 9;
    const auto inPlace = [](std::size_t i)
    {
        return i % 3 != 1;
    };
    std::mutex mutex;
    std::condition_variable started;
    std::size_t waiting = 0;
    std::size_t together = 0;
    std::vector<std::size_t> ownOrder;
    std::vector<int> runs(c_count);
    const std::thread::id caller = std::this_thread::get_id();
    reader.RunAll(
        c_count,
        [&](std::size_t i)
        {
            std::unique_lock<std::mutex> lock(mutex);
            ++runs[i];
            if (inPlace(i))
            {
                EXPECT_EQ(std::this_thread::get_id(), caller) << i;
                ownOrder.push_back(i);
                return;
            }
            ++waiting;
            started.notify_all();
            if (started.wait_for(lock, std::chrono::seconds(5), [&] { return waiting == 3; }))
            {
                ++together;
            }
        },
        inPlace);
    EXPECT_EQ(ownOrder, (std::vector<std::size_t>{0, 2, 3, 5, 6, 8}));
    EXPECT_EQ(together, 3u);
    EXPECT_EQ(runs, std::vector<int>(c_count, 1));
}

class BoardStatesTest : public FrameFixture
{
protected:
    void SetUp() override
    {
        ReadingCache::Instance().Clear();
        LoadRack(R"(<board address="proc:1" name="p1" type="PROC">
                      <sensor id="1" name="t1" type="TEMPERATURE" value="40"/>
                      <sensor id="2" name="t2" type="TEMPERATURE" value="41"/>
                    </board>)");
    }
    void TearDown() override { ReadingCache::Instance().Clear(); }

    bool Pass(BoardStates& states)
    {
        BoardRead read;
        BoardReader::ReadBoard(bmc::BoardPool::Instance(), m_uri, {1, 2}, true, read);
        return states.Report(m_uri, "proc_1", read);
    }

    const bmc::Uri m_uri{"proc", "1"};
};

// A BMC that stops answering fails every sensor: one line for the board while that lasts, one
// when it answers again; every failed pass counts, and the cache knows the board is down.
TEST_F(BoardStatesTest, FailingBoardIsLoggedOncePerChange)
{
    WorkerThread worker(c_workerTexts);
    BoardStates states(worker);
    EXPECT_TRUE(Pass(states));
    m_sim->SetSensorFail("p1", 1, true);
    m_sim->SetSensorFail("p1", 2, true);
    for (int pass = 0; pass < 3; ++pass)
    {
        EXPECT_FALSE(Pass(states));
    }
    EXPECT_FALSE(ReadingCache::Instance().Board(m_uri)->up);
    m_sim->SetReachable("p1", false);
    EXPECT_FALSE(Pass(states));
    m_sim->SetReachable("p1", true);
    m_sim->SetSensorFail("p1", 1, false);
    EXPECT_TRUE(Pass(states));
    EXPECT_TRUE(Pass(states));

    EXPECT_EQ(
        m_log.LogTexts(LogLevel_e::eError),
        (std::vector<std::string>{
            "Problem accessing board proc_1. Exception: Reading sensor 1 on board proc_1 failed",
            "Problem accessing board: proc_1 (before: 2 more failed passes not logged)"}));
    EXPECT_TRUE(m_log.HasLog(LogLevel_e::eInfo, "Board proc_1 answers again"));
    EXPECT_EQ(worker.Status().failedReads, 4u);
    EXPECT_TRUE(ReadingCache::Instance().Board(m_uri)->up);
}

// A simulated board without a delay is read in place, one with a delay is handed over, and so
// is nothing for an address the pool lacks.
TEST_F(BoardStatesTest, ReadsInPlaceWhatAnswersAtOnce)
{
    bmc::BoardPool& pool = bmc::BoardPool::Instance();
    EXPECT_TRUE(BoardReader::AnswersAtOnce(pool, m_uri));
    EXPECT_TRUE(BoardReader::AnswersAtOnce(pool, bmc::Uri{"proc", "9"}));
    m_sim->SetDelayMilliseconds("p1", 5);
    EXPECT_FALSE(BoardReader::AnswersAtOnce(pool, m_uri));
}

// A board that answers at once is read when its result is asked for, so it shows what the
// board says then; a board that waits was read with the others, before.
TEST_F(BoardStatesTest, ReadsWhatAnswersAtOnceWhenAskedFor)
{
    const std::map<bmc::Uri, std::vector<bmc::SensorId>> sensors{{m_uri, {1}}};
    const auto id = [](bmc::SensorId each)
    {
        return each;
    };
    for (const int delay : {0, 1})
    {
        m_sim->SetDelayMilliseconds("p1", delay);
        m_sim->SetSensorValue("p1", 1, 40);
        BoardReader reader;
        const BoardReader::Reads reads = reader.ReadSelected(sensors, id, false);
        m_sim->SetSensorValue("p1", 1, 45);
        ASSERT_EQ(reads.Size(), 1u);
        ASSERT_EQ(reads[0].sensors.size(), 1u);
        EXPECT_EQ(reads[0].sensors[0].reading.Converted(), delay == 0 ? 45 : 40) << delay;
    }
}

} // namespace
