// The shared worker body on a test module: settings head, report, pass handlers, stop protocol.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

#include "modules/module.hpp"
#include "tests/modules/frame_fixture.hpp"

namespace
{

// The texts of the frame under test, a worker of its own.
constexpr WorkerTexts c_frameTexts{"*Probe process started.",
                                   "*Probe process stopped",
                                   "No settings found for Probe module",
                                   "Configuration for Probe is not available. Using default values",
                                   "Problem in probe process - ",
                                   "Probe settings:",
                                   "probe",
                                   "void Probe::operator()()",
                                   "probe"};

using namespace std::chrono_literals;
using istd::LogLevel_e;

// A module with those texts, reading the "monitor" element, whose pass is what the test
// gives it.
class TestModule : public Module
{
public:
    // The callback gets the number of the pass, counted from 1, and runs on whichever thread runs
    // the body. Without one, a pass is only counted.
    explicit TestModule(std::function<void(int)> pass = {})
        : Module(c_frameTexts), m_pass(std::move(pass))
    {
    }
    // The thread has to end here, while this class's members and overrides still exist, because
    // the body calls Pass and TakeIn on them. It also runs after tests that have already stopped
    // and joined, or never started the worker, so both calls must bear repetition. A test left
    // early by a failed assertion is cleaned up the same way.
    ~TestModule() override
    {
        m_worker.StopThread();
        m_worker.Join();
    }

    // Leaves enabled and frequency to the shared DeserializeCommon, and passes its refusal on as
    // false before reading anything else. Of the sensors only the presence of the element counts,
    // not its content.
    bool Deserialize(const std::vector<std::shared_ptr<icfg::Element>>& elements) override
    {
        auto element = DeserializeCommon(elements, m_worker, m_frequency);
        if (!element)
        {
            return false;
        }
        m_hasSensors = element->FindChild("sensors") != nullptr;
        return true;
    }
    std::string GetClassName() const override { return "monitor"; }
    void LogProperties() const override
    {
        // Lets a test raise an exception in the body but outside any pass.
        if (m_reportThrows)
        {
            throw istd::Exception("report failed", true);
        }
        istd::LogInfo(ReportHead(m_worker, m_frequency));
    }

    // The thread uses this object until it is joined, so the module must not go away before that;
    // the destructor sees to it.
    void Start()
    {
        m_worker.Start([this] { RunWorker(m_worker); });
    }
    void RunHere() { RunWorker(m_worker); } // the body on the test's thread
    WorkerThread& Worker() { return m_worker; }
    int Passes() const { return m_passes.load(); }
    int Frequency() const { return m_frequency; }
    std::string ReportHeadText() const { return ReportHead(m_worker, m_frequency); }
    bool UsedDefaults() const { return m_usedDefaults; }
    void SetReportThrows() { m_reportThrows = true; }
    // Returns a copy made under the lock, because TakeIn may add to the list on the worker thread
    // meanwhile.
    std::vector<std::string> Joined() const
    {
        std::lock_guard<std::mutex> lock(m_joinedMutex);
        return m_joined;
    }

private:
    void UseDefaultSettings() override { m_usedDefaults = true; }
    // The same value as the member starts with, so a module without a usable frequency reports 60
    // in either case.
    void ResetSettings() override { m_frequency = 60; }
    SettingsSummary Summary() const override { return SummaryHead(m_worker, m_frequency); }
    bool HasSensors() const override { return m_hasSensors; }
    int FrequencySeconds() const override { return m_frequency; }
    // Lists the first board only, so any other that the pool comes to have has joined.
    bool IsListed(const bmc::Uri& uri) const override { return uri == bmc::Uri("proc", "1"); }
    void TakeIn(const std::vector<bmc::Uri>& joined) override
    {
        std::lock_guard<std::mutex> lock(m_joinedMutex);
        for (const bmc::Uri& uri : joined)
        {
            m_joined.push_back(uri.ToString());
        }
    }
    // Counts before calling the callback, so a pass that throws is counted too and the next one
    // gets the following number.
    void Pass() override
    {
        const int number = ++m_passes;
        if (m_pass)
        {
            m_pass(number);
        }
    }

    std::function<void(int)> m_pass;
    // Atomic because the worker thread raises it while the test's thread reads it.
    std::atomic<int> m_passes{0};
    bool m_hasSensors = false;
    bool m_usedDefaults = false;
    bool m_reportThrows = false;
    // Has no lock of its own: tests read it within a pass, on the worker thread, or while no
    // worker is running. Reading it from another thread during a run would need one.
    int m_frequency = 60;
    mutable std::mutex m_joinedMutex;
    std::vector<std::string> m_joined;
};

const std::string c_started = "*Probe process started.";
const std::string c_stopped = "*Probe process stopped";

// Expected opening of the report. Unlike a complete report it ends with a line break, since a
// module's own settings would follow.
std::string Head(bool enabled, int frequency)
{
    return std::string("Probe settings:\n") + c_indent +
           "enabled   = " + (enabled ? "true" : "false") + "\n" + c_indent +
           "frequency = " + std::to_string(frequency) + " seconds\n";
}

class WorkerFrameTest : public FrameFixture
{
protected:
    // The only board answers and is the one IsListed knows, so no board can join unless a test
    // loads another rack.
    void SetUp() override { LoadRack(R"(<board address="proc:1" name="p1" type="PROC"/>)"); }
};

TEST_F(WorkerFrameTest, MissingOrDuplicateSettingsFallBackToDefaults)
{
    // No element and two elements must end alike: a warning pair, then the report with the default
    // values.
    for (const char* config : {"", "<monitor/><monitor/>"})
    {
        SCOPED_TRACE(config);
        // The log outlives the module of each round; without this the second comparison would also
        // see the lines of the first.
        m_log.Clear();
        SetConfig(config);
        TestModule module;
        module.RunHere(); // no sensors by default: the body ends before a pass

        EXPECT_TRUE(module.UsedDefaults());
        EXPECT_EQ(m_log.LogTexts(),
                  (std::vector<std::string>{c_started, "No settings found for Probe module",
                                            // NOLINTNEXTLINE(bugprone-suspicious-missing-comma)
                                            "Configuration for Probe is not available. Using "
                                            "default values",
                                            Head(true, 60), c_stopped}));
        EXPECT_EQ(module.Passes(), 0);
    }
}

// A board absent at start that answers later is handed to the module before its next pass, once;
// one still absent is not. A module with no sensor yet keeps running for it.
TEST_F(WorkerFrameTest, BoardThatJoinsIsTakenInAtTheNextPass)
{
    // Replaces the fixture's rack. Here p2 will answer later, while p3 stays absent for the whole
    // test and must never be handed over.
    LoadRack(R"(<board address="proc:1" name="p1" type="PROC"/>
                <board address="proc:2" name="p2" type="PROC" reachable="false"/>
                <board address="proc:3" name="p3" type="PROC" reachable="false"/>)");
    // The second configuration has no sensors, which ends the worker at once when every board
    // answers. The boards still absent are what keeps it running here.
    for (const char* config : {"<monitor><frequency>1</frequency><sensors/></monitor>",
                               "<monitor><frequency>1</frequency></monitor>"})
    {
        SCOPED_TRACE(config);
        SetConfig(config);
        // The previous round left p2 reachable, so it has to be made absent again before the
        // worker starts.
        m_sim->SetReachable("p2", false);
        // Declared before the module so that it is destroyed after it: the callback may use the
        // promise until the module's destructor has joined the thread.
        std::promise<void> done;
        TestModule module(
            [&](int pass)
            {
                if (pass == 1)
                {
                    EXPECT_TRUE(module.Joined().empty());
                    m_sim->SetReachable("p2", true);
                }
                // The board answers from pass 1 on and is taken in before pass 2. Waiting for pass
                // 3 gives the worker one more chance to hand it over a second time, which the
                // final comparison would reveal. Equality also keeps the promise from being set
                // twice, which would throw.
                if (pass == 3)
                {
                    done.set_value();
                }
            });
        module.Start();
        // With a period of 1 s the third pass comes about 2 s after the start, so 10 s leaves
        // ample room on a slow machine.
        ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
        module.Worker().StopThread();
        module.Worker().Join();
        EXPECT_EQ(module.Joined(), (std::vector<std::string>{"proc:2"}));
    }
}

// An empty frequency gives the default of 60, and an enabled value that is neither true nor false,
// such as "maybe", leaves the module enabled.
TEST_F(WorkerFrameTest, SettingsHeadReadsEnabledAndFrequency)
{
    struct Row
    {
        const char* element;
        bool enabled;
        int frequency;
    };
    const Row rows[] = {
        {"<monitor enabled=\"false\"><frequency>0x3C</frequency></monitor>", false, 60},
        {"<monitor enabled=\"true\"><frequency>7</frequency></monitor>", true, 7},
        {"<monitor><frequency></frequency></monitor>", true, 60},
        {"<monitor enabled=\"maybe\"><frequency>0X3C</frequency></monitor>", true, 60},
    };
    for (const Row& row : rows)
    {
        SCOPED_TRACE(row.element);
        // A new module for each row, so that the stop set by a disabled row does not carry over to
        // the next.
        TestModule module;
        ASSERT_TRUE(module.Deserialize(Elements(row.element, "monitor")));
        // A disabled element shows as a stopped worker as soon as it is read, before the body has
        // run.
        EXPECT_EQ(module.Worker().IsStopped(), !row.enabled);
        EXPECT_EQ(module.ReportHeadText(), Head(row.enabled, row.frequency));
    }
}

TEST_F(WorkerFrameTest, DisabledModuleRunsNoPassAndStopsRightAfterTheReport)
{
    // The sensors element is present, so being disabled is the only reason for the body to end.
    // The frequency is read and reported all the same.
    SetConfig("<monitor enabled=\"false\"><frequency>5</frequency><sensors/></monitor>");
    TestModule module;
    module.RunHere();
    EXPECT_EQ(m_log.LogTexts(), (std::vector<std::string>{c_started, Head(false, 5), c_stopped}));
    EXPECT_EQ(module.Passes(), 0);
}

// The counterpart to the disabled case: the report says enabled, but with no sensor, and no absent
// board that could bring one, there is nothing to run for.
TEST_F(WorkerFrameTest, EmptySensorListStopsWithoutAPass)
{
    SetConfig("<monitor><frequency>5</frequency></monitor>");
    TestModule module;
    module.RunHere();
    EXPECT_EQ(m_log.LogTexts(), (std::vector<std::string>{c_started, Head(true, 5), c_stopped}));
    EXPECT_EQ(module.Passes(), 0);
}

// Reading enabled="true" must not undo a stop requested earlier. The module has sensors, so if the
// stop were lost the body would enter its loop and RunHere would not return.
TEST_F(WorkerFrameTest, StopBeforeTheLoopIsKeptWhenEnabled)
{
    SetConfig("<monitor enabled=\"true\"><sensors/></monitor>");
    TestModule module;
    module.Worker().StopThread();
    module.RunHere();
    EXPECT_TRUE(module.Worker().IsStopped());
    EXPECT_EQ(module.Passes(), 0);
}

// Unlike an exception in a pass, one from the report ends the body. The error takes the place of
// the report between the start and stop messages, so the log still shows an orderly end.
TEST_F(WorkerFrameTest, ExceptionOutsideThePassEndsTheWorkerWithItsStopMessage)
{
    SetConfig("<monitor><sensors/></monitor>");
    TestModule module;
    module.SetReportThrows();
    module.RunHere();
    EXPECT_EQ(m_log.LogTexts(),
              (std::vector<std::string>{c_started, "Problem in probe process - report failed",
                                        c_stopped}));
    EXPECT_TRUE(m_log.HasTrace(1, "Error: report failed"));
    EXPECT_EQ(module.Passes(), 0);
    module.Worker().StopThread(); // the mutex is free: this must not block
}

TEST_F(WorkerFrameTest, ExceptionInAPassIsLoggedAndTheNextPassRuns)
{
    SetConfig("<monitor><frequency>0</frequency><sensors/></monitor>");
    // Pass 1 throws a standard exception, whose text is logged. Pass 2 throws an int, which has no
    // text to give and is logged as unknown. Seeing the second error proves that the worker
    // outlived the first.
    TestModule module(
        [](int number)
        {
            if (number == 1)
            {
                throw std::runtime_error("sensor bus stuck");
            }
            if (number == 2)
            {
                throw 42;
            }
        });
    module.Start();
    // A period of 0 waits the one-second floor between passes.
    ASSERT_TRUE(
        m_log.WaitForLog(LogLevel_e::eError, "Problem in probe process - Unknown Exception", 5s));
    module.Worker().StopThread();
    module.Worker().Join();

    EXPECT_EQ(m_log.LogTexts(LogLevel_e::eError),
              (std::vector<std::string>{"Problem in probe process - sensor bus stuck",
                                        "Problem in probe process - Unknown Exception"}));
    const auto traces = m_log.Traces();
    // The trace is looked up by its text because its place among the others is not fixed. Its
    // function and file must be those given in c_frameTexts, not those of the code that logs it.
    const auto error =
        std::find_if(traces.begin(), traces.end(),
                     [](const auto& t) { return t.text == "Error: sensor bus stuck"; });
    ASSERT_NE(error, traces.end());
    EXPECT_EQ(error->level, 1);
    EXPECT_EQ(error->function, "void Probe::operator()()");
    EXPECT_EQ(error->file, "probe");
    EXPECT_TRUE(m_log.HasTrace(1, "Unknown Exception"));
    // Not an exact count: a third pass may begin before the stop takes effect.
    EXPECT_GE(module.Passes(), 2);
    EXPECT_EQ(m_log.LogTexts().back(), c_stopped);
}

// A configuration reloaded during a pass is taken at the start of the next: its period, one
// INFO line per change, and a disabled worker stops before running that pass.
TEST_F(WorkerFrameTest, AReloadIsTakenAtTheNextPass)
{
    SetConfig("<monitor><frequency>0</frequency><sensors/></monitor>");
    std::promise<int> secondPass;
    // Filled in before Start, as the callback has to reach the module that owns it and runs only
    // once the thread does.
    TestModule* self = nullptr;
    TestModule module(
        [&](int number)
        {
            if (number == 1)
            {
                // Pass 1 still runs under the old settings. Pass 2 must find 7 already in place,
                // which shows that the reload is taken before the pass and not after it.
                SetConfig("<monitor><frequency>7</frequency><sensors/></monitor>");
            }
            if (number == 2)
            {
                secondPass.set_value(self->Frequency());
                // Changes enabled but repeats the frequency, so the last check can show that an
                // unchanged value gets no line.
                SetConfig("<monitor enabled=\"false\"><frequency>7</frequency></monitor>");
                self->Worker().SetPeriod(0s); // no wait for the third look
            }
        });
    self = &module;
    module.Start();
    auto second = secondPass.get_future();
    ASSERT_EQ(second.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(second.get(), 7);
    ASSERT_TRUE(m_log.WaitForLog(LogLevel_e::eInfo, c_stopped, 10s));
    module.Worker().Join();
    // The third look finds the module disabled and ends the worker there, so pass 3 is never
    // counted.
    EXPECT_EQ(module.Passes(), 2);
    EXPECT_TRUE(
        m_log.HasLog(LogLevel_e::eInfo, "Probe settings frequency: 0 seconds -> 7 seconds"));
    EXPECT_TRUE(m_log.HasLog(LogLevel_e::eInfo, "Probe settings enabled: true -> false"));
    EXPECT_FALSE(
        m_log.HasLog(LogLevel_e::eInfo, "Probe settings frequency: 7 seconds -> 7 seconds"));
}

// Two promises hold pass 1 open: one tells the test that the pass has begun, the other lets it
// finish. The stop request thus falls inside a running pass by construction, not by timing.
TEST_F(WorkerFrameTest, StopThreadWaitsForTheRunningPassAndNoPassFollows)
{
    SetConfig("<monitor><frequency>0</frequency><sensors/></monitor>");
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    TestModule module(
        [&, released](int number)
        {
            if (number == 1)
            {
                entered.set_value();
                released.wait();
            }
        });
    module.Start();
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

    // Called on a thread of its own because it blocks until the pass ends, and only this thread
    // can release the pass.
    auto stop = std::async(std::launch::async, [&] { module.Worker().StopThread(); });
    // Still waiting after 100 ms means that the stop has not returned while the pass is held.
    EXPECT_EQ(stop.wait_for(100ms), std::future_status::timeout) << "returned during the pass";
    release.set_value();
    ASSERT_EQ(stop.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(module.Passes(), 1);

    module.Worker().StopThread(); // a second call changes nothing
    module.Worker().Join();
    EXPECT_EQ(module.Passes(), 1);
    const auto texts = m_log.LogTexts();
    // The second StopThread must not produce another stop message, and nothing may be logged after
    // the first.
    EXPECT_EQ(std::count(texts.begin(), texts.end(), c_stopped), 1);
    EXPECT_EQ(texts.back(), c_stopped);
}

// Values below 1 are raised to 1, so -5 and 0 both wait one second and a worker cannot spin
// without pause. From 1 up they pass unchanged, as far as the largest 32-bit int, which must come
// out without overflow.
TEST(WorkerThread, WaitPeriodHasAOneSecondFloor)
{
    const std::pair<int, long long> rows[] = {{-5, 1},  {0, 1},       {1, 1},
                                              {60, 60}, {3600, 3600}, {2147483647, 2147483647}};
    for (const auto& [configured, expected] : rows)
    {
        EXPECT_EQ(WorkerThread::WaitPeriod(configured).count(), expected) << configured;
    }
}

} // namespace
