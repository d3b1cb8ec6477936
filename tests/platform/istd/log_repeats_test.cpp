// Collapsing of repeated log messages: what is written when, for timelines of messages.
#include "platform/istd/log_repeats.hpp"

#include <gtest/gtest.h>

#include "platform/istd/log.hpp"

namespace
{

using istd::LogLevel_e;
using istd::LogRepeats;
using std::chrono::seconds;

constexpr seconds c_window{10};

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

constexpr auto E = LogLevel_e::eError;
constexpr auto W = LogLevel_e::eWarning;

const TimelineRow c_timelines[] = {
    {"RepeatsInTheWindowAreCountedAndSummedUpWithTheNextMessage",
     {{0, E, "a"}, {1, E, "a"}, {9, E, "a"}, {12, E, "b"}},
     {"ERROR a", "ERROR a (repeated 2 times)", "ERROR b"}},
    {"OneRepeatIsSingular",
     {{0, E, "a"}, {3, E, "a"}, {-1, E, ""}},
     {"ERROR a", "ERROR a (repeated 1 time)"}},
    {"InterleavedMessagesAreEachWrittenOnce",
     {{0, E, "a"}, {0, E, "b"}, {1, E, "a"}, {1, E, "b"}, {2, E, "a"}},
     {"ERROR a", "ERROR b"}},
    {"SameTextAtAnotherLevelCountsApart",
     {{0, E, "a"}, {1, W, "a"}, {2, E, "a"}},
     {"ERROR a", "WARNING a"}},
    {"AMessageNotRepeatedInItsWindowIsForgotten",
     {{0, E, "a"}, {10, E, "a"}, {11, E, "a"}},
     {"ERROR a", "ERROR a"}},
    // A fault that goes on gives one summary per window, each with that window's count.
    {"ContinuingRepeatsAreSummedUpEveryWindow",
     {{0, E, "a"}, {5, E, "a"}, {10, E, "a"}, {15, E, "a"}, {19, E, "a"}, {20, E, "a"}},
     {"ERROR a", "ERROR a (repeated 1 time)", "ERROR a (repeated 3 times)"}},
    {"FlushWritesWhatIsPendingAndForgetsIt",
     {{0, E, "a"}, {1, E, "a"}, {1, W, "b"}, {-1, E, ""}, {2, E, "a"}},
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
    const LogRepeats::Clock::time_point start{seconds(1000)};
    std::vector<std::string> written;
    for (const Event& event : row.events)
    {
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

INSTANTIATE_TEST_SUITE_P(Timelines, LogRepeatsTimelineTest, testing::ValuesIn(c_timelines),
                         [](const testing::TestParamInfo<TimelineRow>& row)
                         { return std::string(row.param.name); });

TEST(LogRepeats, ZeroWindowWritesEveryMessage)
{
    LogRepeats repeats;
    repeats.SetWindow(seconds(0));
    const LogRepeats::Clock::time_point now{};
    EXPECT_EQ(repeats.Admit(E, "a", now).size(), 1u);
    EXPECT_EQ(repeats.Admit(E, "a", now).size(), 1u);
    EXPECT_TRUE(repeats.Flush().empty());
}

// Past the table's bound a new message is written each time, and the tracked ones stay collapsed.
TEST(LogRepeats, MessagesBeyondTheBoundAreWrittenEveryTime)
{
    LogRepeats repeats;
    const LogRepeats::Clock::time_point now{};
    for (std::size_t i = 0; i < LogRepeats::c_maxTracked; ++i)
    {
        ASSERT_EQ(repeats.Admit(E, "m" + std::to_string(i), now).size(), 1u);
    }
    EXPECT_EQ(repeats.Admit(E, "extra", now).size(), 1u);
    EXPECT_EQ(repeats.Admit(E, "extra", now).size(), 1u);
    EXPECT_TRUE(repeats.Admit(E, "m0", now).empty());
}

} // namespace
