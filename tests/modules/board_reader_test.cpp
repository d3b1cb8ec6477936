// The read phase with its deadline, the sensor reads, and the once-per-change report of failing
// and late boards.
#include "modules/board_reader.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "modules/board_states.hpp"
#include "modules/read_phase.hpp"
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
                                    "void ReaderProbe::operator()()",
                                    "probe"};

using istd::LogLevel_e;
using namespace std::chrono_literals;

// Boards that wait on a device (here: a simulated delay) or answer at once (none), each read by
// a function the test gives, its result the board's index.
class ReadPhaseTest : public FrameFixture, public ::testing::WithParamInterface<int>
{
protected:
    void SetUp() override
    {
        LoadRack(R"(<board address="proc:1" name="p1" type="PROC"/>
                    <board address="proc:2" name="p2" type="PROC"/>
                    <board address="proc:3" name="p3" type="PROC"/>)");
        for (const char* name : {"p1", "p2", "p3"})
        {
            m_sim->SetDelayMilliseconds(name, GetParam());
        }
        for (const bmc::Uri& uri : m_uris)
        {
            m_pointers.push_back(&uri);
        }
    }

    using Phase = ReadPhase<int>;
    // One pass: READ(i, abandoned) runs for board i and its result is i.
    void Run(Phase& phase, const std::function<void(std::size_t, const std::atomic<bool>&)>& read,
             std::chrono::milliseconds deadline)
    {
        phase.Run(
            m_pointers,
            [this, read](std::size_t i) -> Phase::Read
            {
                return [this, read, i](int& result, const std::atomic<bool>& abandoned)
                {
                    if (std::this_thread::get_id() == m_caller)
                    {
                        m_readOnCaller = true;
                    }
                    read(i, abandoned);
                    result = static_cast<int>(i);
                };
            },
            deadline);
    }

    const std::vector<bmc::Uri> m_uris{{"proc", "1"}, {"proc", "2"}, {"proc", "3"}};
    std::vector<const bmc::Uri*> m_pointers;
    const std::thread::id m_caller = std::this_thread::get_id();
    std::atomic<bool> m_readOnCaller{false}; // a read ran on the pass's own thread
};

INSTANTIATE_TEST_SUITE_P(Boards, ReadPhaseTest, ::testing::Values(1, 0),
                         [](const auto& row) { return row.param == 0 ? "AtOnce" : "Waiting"; });

// Every board's read runs at the same time once each is held up: each waits until all have
// started, which only ends in time when they run in parallel; each runs once and gives its own
// result, none on the pass's own thread.
TEST_P(ReadPhaseTest, ReadsHeldUpBoardsTogether)
{
    Phase phase("rd-test");
    std::mutex mutex;
    std::condition_variable started;
    std::size_t running = 0;
    std::vector<int> runs(m_uris.size());
    Run(
        phase,
        [&](std::size_t i, const std::atomic<bool>&)
        {
            std::unique_lock<std::mutex> lock(mutex);
            ++runs[i];
            ++running;
            started.notify_all();
            started.wait_for(lock, 5s, [&] { return running == m_uris.size(); });
        },
        10s);
    EXPECT_EQ(runs, std::vector<int>(m_uris.size(), 1));
    for (std::size_t i = 0; i < m_uris.size(); ++i)
    {
        ASSERT_EQ(phase.State(i), ReadState_e::eAnswered) << i;
        EXPECT_EQ(phase.Get(i), static_cast<int>(i));
    }
    EXPECT_FALSE(m_readOnCaller.load());
}

// A board whose read hangs (for one that answers at once: it turns slow in the middle of its
// read) is late at the deadline, while the others, also those queued after it, answer; it is
// not asked again while that read is out, the read learns that its pass went on without it,
// and once it returned the board is read afresh and answers.
TEST_P(ReadPhaseTest, LateBoardHasOneReadInFlight)
{
    Phase phase("rd-test");
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<bool> sawAbandoned{false};
    std::vector<std::atomic<int>> runs(m_uris.size());
    const auto read = [&](std::size_t i, const std::atomic<bool>& abandoned)
    {
        const int run = ++runs[i];
        if (i != 1)
        {
            return;
        }
        std::unique_lock<std::mutex> lock(mutex);
        opened.wait_for(lock, 10s, [&] { return open; });
        if (run == 1)
        {
            sawAbandoned = abandoned.load();
        }
    };
    for (int pass = 0; pass < 3; ++pass)
    {
        const auto start = std::chrono::steady_clock::now();
        Run(phase, read, 1s);
        EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
        EXPECT_EQ(phase.State(0), ReadState_e::eAnswered);
        EXPECT_EQ(phase.State(1), ReadState_e::eLate);
        EXPECT_EQ(phase.State(2), ReadState_e::eAnswered);
    }
    EXPECT_EQ(runs[0].load(), 3);
    EXPECT_EQ(runs[1].load(), 1);
    {
        std::lock_guard<std::mutex> lock(mutex);
        open = true;
    }
    opened.notify_all();
    // The hung read returns at some point after the gate opens: a bounded number of passes. A
    // pass that waits for no board but the quick ones ends at once, hence the pause.
    for (int pass = 0; pass < 500 && phase.State(1) != ReadState_e::eAnswered; ++pass)
    {
        std::this_thread::sleep_for(10ms);
        Run(phase, read, 2s);
    }
    EXPECT_EQ(phase.State(1), ReadState_e::eAnswered);
    EXPECT_EQ(phase.Get(1), 1);
    EXPECT_EQ(runs[1].load(), 2);
    EXPECT_TRUE(sawAbandoned.load());
    EXPECT_FALSE(m_readOnCaller.load());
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

// A late board is told once while it stays late, counts as a failed read each pass, is down
// for the cache with the reason, and is told again when it answers.
TEST_F(BoardStatesTest, LateBoardIsToldOncePerChange)
{
    WorkerThread worker(c_workerTexts);
    BoardStates states(worker);
    for (int pass = 0; pass < 3; ++pass)
    {
        states.Late(m_uri, "proc_1", 0.5);
    }
    const std::string text =
        "Board proc_1 did not answer within 0.5 s: the pass goes on without it";
    EXPECT_EQ(m_log.LogTexts(LogLevel_e::eError), std::vector<std::string>{text});
    const std::optional<ReadingCache::CachedBoard> cached = ReadingCache::Instance().Board(m_uri);
    ASSERT_TRUE(cached);
    EXPECT_FALSE(cached->up);
    EXPECT_EQ(cached->errorKind, ReadingCache::BoardError_e::eLate);
    EXPECT_EQ(cached->lastError, text);
    EXPECT_TRUE(Pass(states));
    EXPECT_TRUE(m_log.HasLog(LogLevel_e::eInfo,
                             "Board proc_1 answers again (2 more failed passes not logged)"));
    EXPECT_EQ(worker.Status().failedReads, 3u);
}

// A simulated board without a delay answers at once, one with a delay waits, and there is
// nothing to wait for at an address the pool lacks.
TEST_F(BoardStatesTest, TellsWhatAnswersAtOnce)
{
    bmc::BoardPool& pool = bmc::BoardPool::Instance();
    EXPECT_TRUE(AnswersAtOnce(pool, m_uri));
    EXPECT_TRUE(AnswersAtOnce(pool, bmc::Uri{"proc", "9"}));
    m_sim->SetDelayMilliseconds("p1", 5);
    EXPECT_FALSE(AnswersAtOnce(pool, m_uri));
}

} // namespace
