// Time synchronisation: the board list, the out-of-step rule, the pass and the body's messages.
#include "modules/time_sync.hpp"

#include <chrono>
#include <regex>

#include <gtest/gtest.h>

#include "tests/modules/frame_fixture.hpp"

namespace
{

using istd::LogLevel_e;

// Tests join these elements into one rack string, and their order there is the order in which
// boards are logged and listed. OS boards can be the time reference, PROC boards are the ones to
// be set.
constexpr const char* c_os0 = R"(<board address="os:0" name="os" type="OS"/>)";
constexpr const char* c_os1 = R"(<board address="os:1" name="os1" type="OS"/>)";
// An offset of 100 s is far beyond the default delta of 2 s, so a pass must set p1. The 0.5 s of
// p2 lies within it, so only a smaller delta makes a pass set p2.
constexpr const char* c_p1 =
    R"(<board address="proc:1" name="p1" type="PROC" clock_offset="100"/>)";
constexpr const char* c_p2 =
    R"(<board address="proc:2" name="p2" type="PROC" clock_offset="0.5"/>)";

// Builds the settings report as the module must log it, character for character: continuation
// lines are indented by 35 blanks and the last one has no line break, since tests compare the
// whole text for equality.
std::string Report(bool enabled, int frequency, int delta)
{
    const std::string b35(35, ' ');
    return "Time Synchronization settings:\n" + b35 +
           "enabled   = " + (enabled ? "true" : "false") + "\n" + b35 +
           "frequency = " + std::to_string(frequency) + " seconds\n" + b35 +
           "delta     = " + std::to_string(delta) + " seconds";
}

// Drives a TimeSync that has no thread of its own: tests call UpdateUris and then SyncronizeBoards
// directly, so each pass is over when the call returns and the log can be checked at once.
class TimeSyncTest : public FrameFixture
{
protected:
    // Hands the element straight to Deserialize, whereas tests that run the whole body put it in
    // place with SetConfig. A failed assertion leaves only this helper, not the calling test.
    void Start(const std::string& rack, const std::string& element = "<timesync/>")
    {
        LoadRack(rack);
        m_ts = TimeSync::CreateUnstarted();
        ASSERT_TRUE(m_ts->Deserialize(Elements(element, "timesync")));
    }
    std::vector<std::string> Uris() const
    {
        std::vector<std::string> texts;
        for (const bmc::Uri& uri : m_ts->GetUris())
        {
            texts.push_back(uri.ToString());
        }
        return texts;
    }
    // Picks the messages about clocks being set out of the INFO log, in log order. The log is not
    // emptied between passes, so the result covers all passes of the test so far.
    std::vector<std::string> SyncMessages() const
    {
        std::vector<std::string> found;
        for (const std::string& text : m_log.LogTexts(LogLevel_e::eInfo))
        {
            // Searching backwards from position 0 can match only at the start, which makes this a
            // prefix test.
            if (text.rfind("Synchronizing time on board ", 0) == 0)
            {
                found.push_back(text);
            }
        }
        return found;
    }

    // Being a member of the derived fixture, it is destroyed before the members of FrameFixture.
    std::unique_ptr<TimeSync> m_ts;
};

// The limit itself counts as out of step: with delta 2, a difference of 2,000,000 us is out and
// 1,999,999 us is in, in both directions. With delta 0 even equal clocks are out of step.
TEST(TimeSyncStep, BoundsOfTheToleranceCountAsOutOfStep)
{
    const istd::Time reference(1'700'000'000, 250'000);
    struct Row
    {
        // Needs 64 bits: the one-hour rows, 3,600,000,000 us, exceed the largest signed 32-bit
        // value.
        std::int64_t boardMinusReferenceUs;
        int delta;
        bool outOfStep;
    };
    const Row rows[] = {
        {2'000'000, 2, true},
        {-2'000'000, 2, true},
        {1'999'999, 2, false},
        {-1'999'999, 2, false},
        {0, 2, false},
        {0, 0, true},
        {1, 0, true},
        {3'600'000'000, 2, true},
        {-3'600'000'000, 2, true},
    };
    for (const Row& row : rows)
    {
        const istd::Time board =
            reference + istd::Time::FromMicroseconds(row.boardMinusReferenceUs);
        // The same time is given as start and end of the read, so the read has no length and the
        // delta alone decides.
        EXPECT_EQ(TimeSync::IsOutOfStep(board, reference, reference, row.delta), row.outOfStep)
            << row.boardMinusReferenceUs << " us, delta " << row.delta;
    }
}

// The board may have taken its time at any moment of the read, so the tolerance is laid around the
// whole interval. 4,999,999 us after the question is 1,999,999 us after the answer and still in
// step; 5,000,000 us is exactly 2 s after it and out.
TEST(TimeSyncStep, ABoardReadSlowlyIsJudgedAgainstTheWholeRead)
{
    const istd::Time asked(1'700'000'000, 250'000);
    const istd::Time answered = asked + istd::Time(3, 0);
    struct Row
    {
        std::int64_t boardMinusAskedUs;
        bool outOfStep;
    };
    // Delta 2 s over a read of 3 s: in step from 2 s before it was asked to 2 s after the answer.
    const Row rows[] = {
        {0, false},         {-1'999'999, false}, {-2'000'000, true},
        {4'999'999, false}, {5'000'000, true},   {-30'000'000, true},
    };
    for (const Row& row : rows)
    {
        const istd::Time board = asked + istd::Time::FromMicroseconds(row.boardMinusAskedUs);
        EXPECT_EQ(TimeSync::IsOutOfStep(board, asked, answered, 2), row.outOfStep)
            << row.boardMinusAskedUs << " us";
    }
    // This time lies inside the interval, where the rows above find a board in step, so delta 0
    // has to be decided apart from the interval.
    EXPECT_TRUE(TimeSync::IsOutOfStep(asked + istd::Time(1, 0), asked, answered, 0))
        << "delta 0 sets a board read in the middle of a slow read too";
}

struct UrisCase
{
    // Becomes the suffix of the test's name, so it may hold only characters that GoogleTest
    // accepts there, and must be unique within the table.
    const char* name;
    std::vector<std::string> rack;
    const char* unreachable; // short name, or null
    // The complete log at every level, in order, so a further message from Start or UpdateUris
    // fails the case as well.
    std::vector<std::string> messages;
    std::vector<std::string> uris;
    bool stopped;
};

class TimeSyncUrisTest : public TimeSyncTest, public ::testing::WithParamInterface<UrisCase>
{
};

TEST_P(TimeSyncUrisTest, ListsEveryBoardButTheLastReference)
{
    const UrisCase& row = GetParam();
    std::string rack;
    for (const std::string& board : row.rack)
    {
        rack += board;
    }
    Start(rack);
    if (row.unreachable != nullptr)
    {
        // Done after the rack is loaded and before UpdateUris, so that it is the listing itself
        // that meets the board not answering.
        m_sim->SetReachable(row.unreachable, false);
    }
    m_ts->UpdateUris();
    EXPECT_EQ(m_log.LogTexts(), row.messages);
    EXPECT_EQ(Uris(), row.uris);
    EXPECT_EQ(m_ts->IsStopped(), row.stopped);
}

const std::string c_warning = "Cannot find boards for time synchronization - stopping the "
                              "synchronization process.";

// The cases fix some less obvious rules. With no reference on the rack, the boards are still
// listed and the worker goes on. When a second reference turns up, the earlier one is listed to be
// set, without a message of its own. A board that cannot be reached is reported but kept in the
// list, so later passes can still try it. Only an empty list stops the worker.
INSTANTIATE_TEST_SUITE_P(
    Boards, TimeSyncUrisTest,
    ::testing::Values(
        UrisCase{"NoReference",
                 {c_p1, c_p2},
                 nullptr,
                 {"Board proc_1 will be synchronized.", "Board proc_2 will be synchronized."},
                 {"proc:1", "proc:2"},
                 false},
        UrisCase{"TwoReferencesTheLaterWins",
                 {c_os0, c_os1, c_p1},
                 nullptr,
                 {"Reference for time synchronization is board os_0.",
                  "Reference for time synchronization is board os_1.",
                  "Board proc_1 will be synchronized."},
                 {"os:0", "proc:1"},
                 false},
        UrisCase{"OnlyTheReference",
                 {c_os0},
                 nullptr,
                 {"Reference for time synchronization is board os_0.", c_warning},
                 {},
                 true},
        UrisCase{"UnreachableBoardStays",
                 {c_os0, c_p1, c_p2},
                 "p1",
                 {"Reference for time synchronization is board os_0.",
                  "Problem accessing board: proc_1", "Board proc_2 will be synchronized."},
                 {"proc:1", "proc:2"},
                 false}),
    [](const auto& row) { return std::string(row.param.name); });

TEST_F(TimeSyncTest, PassSetsOnlyClocksOutOfStep)
{
    Start(std::string(c_os0) + c_p1 + c_p2);
    m_ts->UpdateUris();
    m_ts->SyncronizeBoards();

    const auto messages = SyncMessages();
    ASSERT_EQ(messages.size(), 1u);
    const std::string time = R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})";
    // The reported difference is negative for the positive offset of p1. Both -100 and -101 are
    // accepted, because the reference and the board are not read at the same instant.
    EXPECT_TRUE(std::regex_match(messages[0],
                                 std::regex("Synchronizing time on board proc_1 - difference is "
                                            "-10[01] seconds\\. \\(Old time " +
                                            time + "; New time " + time + "\\)\\.")))
        << messages[0];
    EXPECT_NEAR(m_sim->GetClockOffset("p1"), 0.0, 0.5);
    // An exact comparison, since a clock that the pass leaves alone keeps its offset unchanged,
    // while the one set above only comes close to zero.
    EXPECT_DOUBLE_EQ(m_sim->GetClockOffset("p2"), 0.5);

    m_ts->SyncronizeBoards(); // now in step
    EXPECT_EQ(SyncMessages().size(), 1u);
}

// Two boards in two passes give four messages. Entries 2 and 3 belong to the second pass, which
// sets both clocks again although the first has just put them right.
TEST_F(TimeSyncTest, DeltaZeroSetsEveryBoardEveryPass)
{
    Start(std::string(c_os0) + c_p1 + c_p2, "<timesync><delta>0</delta></timesync>");
    m_ts->UpdateUris();
    m_ts->SyncronizeBoards();
    m_ts->SyncronizeBoards();
    const auto messages = SyncMessages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[2].rfind("Synchronizing time on board proc_1 - difference is ", 0), 0u);
    EXPECT_EQ(messages[3].rfind("Synchronizing time on board proc_2 - difference is ", 0), 0u);
}

TEST_F(TimeSyncTest, FailingBoardIsReportedAndThePassGoesOn)
{
    // With the default delta, p2 would be in step and log nothing, so the test could not tell
    // whether the pass went on after p1. Delta 0 makes it show.
    Start(std::string(c_os0) + c_p1 + c_p2, "<timesync><delta>0</delta></timesync>");
    m_ts->UpdateUris();
    // Set only after UpdateUris, so the listing succeeds and the failure falls in the pass.
    m_sim->SetBoardFailing("p1", true);
    m_ts->SyncronizeBoards();
    const auto errors = m_log.LogTexts(LogLevel_e::eError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Problem accessing board proc_1. Exception: ", 0), 0u) << errors[0];
    const auto messages = SyncMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("Synchronizing time on board proc_2", 0), 0u);
}

// A board that does not answer by the deadline costs only itself: the pass ends on time, the
// other board is set and told, the late one is told late, and its read, which its pass gave up
// on, sets no clock when it returns.
TEST_F(TimeSyncTest, LateBoardIsToldAndTheOthersAreSet)
{
    Start(std::string(c_os0) + c_p1 + c_p2,
          "<timesync><frequency>1</frequency><delta>0</delta></timesync>");
    m_ts->UpdateUris();
    // The frequency of 1 s goes with a deadline of 0.5 s, as the error text below states. A delay
    // of 1.5 s misses it, and is also longer than the 1 s bound on the pass, so a pass that waited
    // for p1 would be noticed.
    m_sim->SetDelayMilliseconds("p1", 1500);
    const auto start = std::chrono::steady_clock::now();
    m_ts->SyncronizeBoards();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    const auto messages = SyncMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].rfind("Synchronizing time on board proc_2 - difference is ", 0), 0u);
    EXPECT_TRUE(
        m_log.HasLog(LogLevel_e::eError,
                     "Board proc_1 did not answer within 0.5 s: the pass goes on without it"));
    // Without this wait the offset could be checked before the late read has returned, and the
    // check would prove nothing.
    m_ts.reset(); // waits for the read still out
    EXPECT_DOUBLE_EQ(m_sim->GetClockOffset("p1"), 100.0);
}

// Runs the body on the test's thread; the call returns because a list without boards stops the
// worker. 0x3C is read as hexadecimal, 60 seconds, and the delta not given stays at 2. The report
// comes before the start message here.
TEST_F(TimeSyncTest, OnlyTheReferenceStopsRightAfterTheWarning)
{
    LoadRack(c_os0);
    SetConfig("<timesync><frequency>0x3C</frequency></timesync>");
    auto ts = TimeSync::CreateUnstarted();
    (*ts)();
    EXPECT_EQ(m_log.LogTexts(), (std::vector<std::string>{
                                    Report(true, 60, 2), "*Time synchronization process started.",
                                    "Reference for time synchronization is board os_0.", c_warning,
                                    "*Time synchronization process stopped"}));
}

// Neither the start nor the stop message appears when the module is disabled, yet its settings are
// read: the report shows the delta of 5 beside the default frequency of 3600.
TEST_F(TimeSyncTest, DisabledLogsOnlyItsReportAndTouchesNoClock)
{
    LoadRack(std::string(c_os0) + c_p1);
    SetConfig("<timesync enabled=\"false\"><delta>5</delta></timesync>");
    auto ts = TimeSync::CreateUnstarted();
    (*ts)();
    EXPECT_EQ(m_log.LogTexts(), (std::vector<std::string>{Report(false, 3600, 5)}));
    EXPECT_DOUBLE_EQ(m_sim->GetClockOffset("p1"), 100.0);
}

TEST_F(TimeSyncTest, MissingSettingsUseTheDefaults)
{
    LoadRack(c_os0);
    // Two elements are treated like none: neither is used, and the defaults apply.
    SetConfig("<timesync/><timesync/>");
    auto ts = TimeSync::CreateUnstarted();
    (*ts)();
    const auto texts = m_log.LogTexts();
    // Only the first three texts matter here; what the body logs after its report is left open.
    ASSERT_GE(texts.size(), 3u);
    EXPECT_EQ(texts[0], "No settings found for Time Synchronization module");
    EXPECT_EQ(texts[1],
              "Configuration for time synchronization is not available. Using default values");
    EXPECT_EQ(texts[2], Report(true, 3600, 2));
}

} // namespace
