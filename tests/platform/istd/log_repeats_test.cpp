// Collapsing of repeated log messages: what is written when, for timelines of messages.
#include "platform/istd/log_repeats.hpp"

#include <gtest/gtest.h>

#include "platform/istd/log.hpp"

namespace
{

using istd::LogLevel_e;
using istd::LogRepeats;
using std::chrono::seconds;

// Feeds timelines of messages to the collapsing of repeats and compares the lines that come out,
// in order. Each row lists events by second, and the test turns them into calls of Admit or Flush
// with made-up clock times, so nothing waits for real time. Admit returns the lines to write now,
// which may include a summary of an earlier message. Two further tests cover a window of zero and
// a full table.
constexpr seconds c_window{10};

// Times count from the start of the row and must not go down within it, apart from the -1 that
// asks for a flush.
struct Event
{
    int atSeconds; // -1: Flush instead of a message
    LogLevel_e level;
    const char* text;
};

struct TimelineRow
{
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> written; // "LEVEL text", in order
};

void PrintTo(const TimelineRow& row, std::ostream* os)
{
    *os << row.name;
}

using enum istd::LogLevel_e;

// In the first row, "a" is written at 0 and counted at 1 and 9. Its window is over at 12, so the
// summary comes out just ahead of "b". In the row of continuing repeats, the message at 10 finds
// one repeat to report, from 5, and is itself counted in the next window. With those at 15 and 19
// that makes the 3 reported at 20. The message at 20 opens another count, which the row never sees
// written.
const TimelineRow c_timelines[] = {
    {"RepeatsInTheWindowAreCountedAndSummedUpWithTheNextMessage",
     {{0, eError, "a"}, {1, eError, "a"}, {9, eError, "a"}, {12, eError, "b"}},
     {"ERROR a", "ERROR a (repeated 2 times)", "ERROR b"}},
    {"OneRepeatIsSingular",
     {{0, eError, "a"}, {3, eError, "a"}, {-1, eError, ""}},
     {"ERROR a", "ERROR a (repeated 1 time)"}},
    {"InterleavedMessagesAreEachWrittenOnce",
     {{0, eError, "a"}, {0, eError, "b"}, {1, eError, "a"}, {1, eError, "b"}, {2, eError, "a"}},
     {"ERROR a", "ERROR b"}},
    {"SameTextAtAnotherLevelCountsApart",
     {{0, eError, "a"}, {1, eWarning, "a"}, {2, eError, "a"}},
     {"ERROR a", "WARNING a"}},
    {"AMessageNotRepeatedInItsWindowIsForgotten",
     {{0, eError, "a"}, {10, eError, "a"}, {11, eError, "a"}},
     {"ERROR a", "ERROR a"}},
    // A fault that goes on gives one summary per window, each with that window's count.
    {"ContinuingRepeatsAreSummedUpEveryWindow",
     {{0, eError, "a"},
      {5, eError, "a"},
      {10, eError, "a"},
      {15, eError, "a"},
      {19, eError, "a"},
      {20, eError, "a"}},
     {"ERROR a", "ERROR a (repeated 1 time)", "ERROR a (repeated 3 times)"}},
    {"FlushWritesWhatIsPendingAndForgetsIt",
     {{0, eError, "a"}, {1, eError, "a"}, {1, eWarning, "b"}, {-1, eError, ""}, {2, eError, "a"}},
     {"ERROR a", "WARNING b", "ERROR a (repeated 1 time)", "ERROR a"}},
};

class LogRepeatsTimelineTest : public testing::TestWithParam<TimelineRow>
{
};

TEST_P(LogRepeatsTimelineTest, WritesWhatTheRowExpects)
{
    const TimelineRow& row = GetParam();
    LogRepeats repeats;
    repeats.SetWindow(c_window);
    // A fixed start makes the result independent of the real clock.
    const LogRepeats::Clock::time_point start{seconds(1000)};
    std::vector<std::string> written;
    for (const Event& event : row.events)
    {
        // Flush takes no time, because it writes pending counts whether or not their window is
        // over.
        const auto lines = event.atSeconds < 0 ? repeats.Flush()
                                               : repeats.Admit(event.level, event.text,
                                                               start + seconds(event.atSeconds));
        for (const auto& line : lines)
        {
            written.push_back(std::string(istd::LogLevelName(line.level)) + " " + line.text);
        }
    }
    EXPECT_EQ(written, row.written);
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Timelines, LogRepeatsTimelineTest, testing::ValuesIn(c_timelines),
                         [](const testing::TestParamInfo<TimelineRow>& row)
                         { return std::string(row.param.name); });

TEST(LogRepeats, ZeroWindowWritesEveryMessage)
{
    LogRepeats repeats;
    repeats.SetWindow(seconds(0));
    // Both calls use the same instant, the case in which a window of any length would hold back
    // the second message.
    const LogRepeats::Clock::time_point now{};
    EXPECT_EQ(repeats.Admit(eError, "a", now).size(), 1u);
    EXPECT_EQ(repeats.Admit(eError, "a", now).size(), 1u);
    // With no window nothing is counted, so there is nothing to sum up.
    EXPECT_TRUE(repeats.Flush().empty());
}

// Past the table's bound a new message is written each time, and the tracked ones stay collapsed.
TEST(LogRepeats, MessagesBeyondTheBoundAreWrittenEveryTime)
{
    LogRepeats repeats;
    // No window is set here, so the default applies. The time never moves on, so no entry can run
    // out and make room.
    const LogRepeats::Clock::time_point now{};
    for (std::size_t i = 0; i < LogRepeats::c_maxTracked; ++i)
    {
        // Each text is different, so each takes a place of its own until the table is full.
        ASSERT_EQ(repeats.Admit(eError, "m" + std::to_string(i), now).size(), 1u);
    }
    EXPECT_EQ(repeats.Admit(eError, "extra", now).size(), 1u);
    // "extra" found no free place the first time, so it is not recognised now and is written
    // again.
    EXPECT_EQ(repeats.Admit(eError, "extra", now).size(), 1u);
    // "m0" got its place before the table filled up, so its repeat is still held back.
    EXPECT_TRUE(repeats.Admit(eError, "m0", now).empty());
}

} // namespace
