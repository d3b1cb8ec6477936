// Collapsing of repeated log messages: what is written when, for timelines of messages.
#include "platform/istd/log_repeats.hpp"

#include <gtest/gtest.h>

#include "platform/istd/log.hpp"

namespace
{

using istd::LogLevel_e;
using istd::LogRepeats;
using std::chrono::seconds;

// The times in the rows are chosen for this length; changing it moves the points at which counts
// fall due.
constexpr seconds c_window{10};

struct Event
{
    // With -1 the level and the text are not used, so the rows fill in eError and an empty string.
    int atSeconds; // -1: Flush instead of a message
    LogLevel_e level;
    const char* text;
    bool stateChange = false;
};

struct TimelineRow
{
    const char* name;
    std::vector<Event> events;
    std::vector<std::string> written; // "LEVEL text", in order
};

// GoogleTest finds this through argument-dependent lookup and prints the row's name in its
// messages instead of the bytes of the structure.
void PrintTo(const TimelineRow& row, std::ostream* os)
{
    *os << row.name;
}

using enum istd::LogLevel_e;

// In the long run the first repeat, at 5, starts the window, which ends at 15. The message at 15
// first brings out the count of 2, for 5 and 14, and then counts as the first repeat of the next
// window. With the one at 16 that makes 2 again, written when "b" arrives at 17. A state change is
// always written, but it also becomes the last message, so an ordinary message with the same text
// after it counts as its repeat.
const TimelineRow c_timelines[] = {
    {"ARunIsCountedAndItsCountWrittenWhenAnotherMessageComes",
     {{0, eError, "a"}, {1, eError, "a"}, {2, eError, "a"}, {3, eError, "b"}},
     {"ERROR a", "ERROR a (repeated 2 times)", "ERROR b"}},
    {"OneRepeatIsSingular",
     {{0, eError, "a"}, {3, eError, "a"}, {-1, eError, ""}},
     {"ERROR a", "ERROR a (repeated 1 time)"}},
    // Alternating messages are distinct events: every one is written.
    {"MessagesWithOthersBetweenAreAllWritten",
     {{0, eWarning, "above"}, {1, eInfo, "normal"}, {2, eWarning, "above"}, {3, eInfo, "normal"}},
     {"WARNING above", "INFO normal", "WARNING above", "INFO normal"}},
    {"SameTextAtAnotherLevelIsAnotherMessage",
     {{0, eError, "a"}, {1, eWarning, "a"}, {2, eError, "a"}},
     {"ERROR a", "WARNING a", "ERROR a"}},
    {"AStateChangeIsNeverCollapsed",
     {{0, eCritical, "off", true},
      {1, eCritical, "off", true},
      {2, eCritical, "off"},
      {-1, eError, ""}},
     {"CRITICAL off", "CRITICAL off", "CRITICAL off (repeated 1 time)"}},
    {"AStateChangeEndsARunAndWritesItsCount",
     {{0, eError, "a"}, {1, eError, "a"}, {2, eError, "a", true}},
     {"ERROR a", "ERROR a (repeated 1 time)", "ERROR a"}},
    // A run held for the window writes its count then, and goes on counting from zero.
    {"ALongRunWritesItsCountEveryWindow",
     {{0, eError, "a"},
      {5, eError, "a"},
      {14, eError, "a"},
      {15, eError, "a"},
      {16, eError, "a"},
      {17, eError, "b"}},
     {"ERROR a", "ERROR a (repeated 2 times)", "ERROR a (repeated 2 times)", "ERROR b"}},
    {"FlushWritesTheCountAndForgetsTheLastMessage",
     {{0, eError, "a"}, {1, eError, "a"}, {-1, eError, ""}, {2, eError, "a"}},
     {"ERROR a", "ERROR a (repeated 1 time)", "ERROR a"}},
};

class LogRepeatsTimelineTest : public testing::TestWithParam<TimelineRow>
{
};

TEST_P(LogRepeatsTimelineTest, WritesWhatTheRowExpects)
{
    const TimelineRow& row = GetParam();
    LogRepeats repeats;
    repeats.SetWindow(c_window);
    // The times are made up and passed in, so the rows run without waiting. Adding the seconds of
    // an event to this fixed start gives its time.
    const LogRepeats::Clock::time_point start{seconds(1000)};
    std::vector<std::string> written;
    for (const Event& event : row.events)
    {
        // Both calls return the lines to write now, which may be none, one or two. In the first
        // row, "b" at 3 returns the count for "a" and then "b" itself.
        const auto lines = event.atSeconds < 0
                               ? repeats.Flush()
                               : repeats.Admit(event.level, event.text, event.stateChange,
                                               start + seconds(event.atSeconds));
        for (const auto& line : lines)
        {
            written.push_back(std::string(istd::LogLevelName(line.level)) + " " + line.text);
        }
    }
    EXPECT_EQ(written, row.written);
}

// The row names serve as test names, so they may hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Timelines, LogRepeatsTimelineTest, testing::ValuesIn(c_timelines),
                         [](const testing::TestParamInfo<TimelineRow>& row)
                         { return std::string(row.param.name); });

// The writer thread's clock: nothing is due while no repeat is counted, and the count falls due
// one window after the run's first repeat.
TEST(LogRepeats, TheCountFallsDueOneWindowAfterTheFirstRepeat)
{
    LogRepeats repeats;
    repeats.SetWindow(c_window);
    const LogRepeats::Clock::time_point start{seconds(1000)};
    repeats.Admit(eError, "a", false, start);
    // The first message has been written already, so there is no count to wait for.
    EXPECT_FALSE(repeats.NextDue());
    repeats.Admit(eError, "a", false, start + seconds(2));
    repeats.Admit(eError, "a", false, start + seconds(3));
    ASSERT_TRUE(repeats.NextDue());
    // The first repeat came at 2, so the count is due at 2 + 10 = 12. The repeat at 3 raises the
    // count but does not postpone it.
    EXPECT_EQ(*repeats.NextDue(), start + seconds(12));
    // One second early, asking for due lines gives nothing and must leave the count as it is.
    EXPECT_TRUE(repeats.Due(start + seconds(11)).empty());
    const auto lines = repeats.Due(start + seconds(12));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "a (repeated 2 times)");
    // Writing the count resets it, so nothing is due until another repeat comes.
    EXPECT_FALSE(repeats.NextDue());
}

// Even two equal messages at the same instant are each returned at once. Nothing is held back, so
// Flush has no count to write.
TEST(LogRepeats, ZeroWindowWritesEveryMessage)
{
    LogRepeats repeats;
    repeats.SetWindow(seconds(0));
    const LogRepeats::Clock::time_point now{};
    EXPECT_EQ(repeats.Admit(eError, "a", false, now).size(), 1u);
    EXPECT_EQ(repeats.Admit(eError, "a", false, now).size(), 1u);
    EXPECT_TRUE(repeats.Flush().empty());
}

} // namespace
