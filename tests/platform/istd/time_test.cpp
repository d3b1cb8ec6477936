// Points in time and spans: construction, arithmetic, order and the text form.
#include "platform/istd/time.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <limits>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/istd/exception.hpp"

namespace
{

// Checks points in time and spans, both held by the same type as a signed count of microseconds.
// The tests cover reading the clock, sums, differences and order, rounding to seconds, and the
// text form. For the text a helper works out the expected form through the C library, and the last
// but one test compares the two at chosen points and in steps over thousands of years. Values
// before 1970 are negative and get special attention, since plain integer division rounds them the
// wrong way.
TEST(Time, SelectorSevenIsTheWallClock)
{
    using namespace std::chrono;
    const auto before = duration_cast<microseconds>(system_clock::now().time_since_epoch());
    const istd::Time now(7);
    const auto after = duration_cast<microseconds>(system_clock::now().time_since_epoch());
    // The value must lie between two readings of the system clock, both cut to microseconds.
    // Equality is allowed, as all three may fall in the same microsecond.
    EXPECT_LE(before.count(), now.Microseconds());
    EXPECT_LE(now.Microseconds(), after.count());
    EXPECT_LE(now, istd::Time::Now(7));
    // A selector that is not supported throws instead of giving some default time.
    EXPECT_THROW(istd::Time(3), istd::Exception);
}

TEST(Time, SpansAddSubtractAndCompare)
{
    const istd::Time start(1000, 250000);
    const istd::Time span(30, 0);
    const istd::Time end = start + span;
    EXPECT_EQ(end, istd::Time(1030, 250000));
    EXPECT_EQ(end - start, span);
    EXPECT_TRUE(start < end);
    EXPECT_FALSE(end < start);
    EXPECT_FALSE(start == end);
    // Microseconds beyond a full second carry over: 1500000 make 1 second and 500000.
    EXPECT_EQ(istd::Time(0, 1500000), istd::Time(1, 500000));
    // A difference may be negative: 1000 s less 1030 s is -30 s.
    EXPECT_EQ((start - end).Microseconds(), -30000000);
}

TEST(Time, SecondsRoundDown)
{
    EXPECT_EQ(istd::Time(5, 999999).Seconds(), 5);
    // One microsecond before the epoch belongs to second -1, where plain division would give 0.
    // Exactly -1000000 is also second -1, not -2.
    EXPECT_EQ(istd::Time::FromMicroseconds(-1).Seconds(), -1);
    EXPECT_EQ(istd::Time::FromMicroseconds(-1000000).Seconds(), -1);
}

TEST(Time, TextIsUtcWithMicroseconds)
{
    // 2026-12-18 12:34:56 UTC
    const istd::Time point(1797597296, 123456);
    EXPECT_EQ(point.ToString(), "2026-12-18 12:34:56.123456");
    EXPECT_EQ(istd::Time(0, 7).ToString(), "1970-01-01 00:00:00.000007");
    EXPECT_EQ(istd::Time::FromMicroseconds(-1).ToString(), "1969-12-31 23:59:59.999999");
    EXPECT_EQ(point.ToRfc3339(), "2026-12-18T12:34:56.123456Z");
    std::ostringstream stream;
    stream << point;
    EXPECT_EQ(stream.str(), point.ToString());

    const std::regex form(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{6})");
    EXPECT_TRUE(std::regex_match(istd::Time(7).ToString(), form));
}

// The text of MICROSECONDS since the epoch as the C library's UTC calendar gives it.
std::string CalendarText(std::int64_t microseconds)
{
    std::int64_t seconds = microseconds / 1000000;
    std::int64_t fraction = microseconds % 1000000;
    // Division rounds towards zero, so -1 gives second 0 and fraction -1. Borrowing one second
    // turns this into -1 and 999999, which the calendar call and the six digits need.
    if (fraction < 0)
    {
        --seconds;
        fraction += 1000000;
    }
    const auto whole = static_cast<std::time_t>(seconds);
    std::tm parts{};
    // The call returns null if the year does not fit. The text returned then can match no date, so
    // the comparison fails visibly.
    if (gmtime_r(&whole, &parts) == nullptr)
    {
        return "no date";
    }
    char text[96];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    // Adds the fraction right behind the date, at the length strftime returned, within what is
    // left of the buffer.
    std::snprintf(text + length, sizeof text - length, ".%06lld", static_cast<long long>(fraction));
    return text;
}

TEST(Time, TextAgreesWithTheCalendarOverTheWholeRange)
{
    // Leap days and the century rules, years before 1 and after 9999, the ends of the range.
    const std::int64_t points[] = {
        951782400LL * 1000000,         // 2000-02-29
        4107542399LL * 1000000 + 1,    // 2100-02-28 23:59:59
        4107542400LL * 1000000,        // 2100-03-01
        -2203891200LL * 1000000 - 1,   // before 1900-03-01
        -62135596800LL * 1000000 - 1,  // before 0001-01-01
        -62198755200LL * 1000000,      // -0001-01-01
        253402300800LL * 1000000 + 42, // 10000-01-01
        std::numeric_limits<std::int64_t>::max(),
        std::numeric_limits<std::int64_t>::min(),
    };
    for (const std::int64_t point : points)
    {
        EXPECT_EQ(istd::Time::FromMicroseconds(point).ToString(), CalendarText(point)) << point;
    }
    // Steps of a little over 43 days and 5 hours over about 3,000 years each way.
    for (std::int64_t seconds = -100000000000; seconds < 100000000000; seconds += 3754273)
    {
        // The quarter second makes negative points go through the borrowing as well: second -1
        // would give -750000, which must come out as second -1 and fraction 250000.
        const std::int64_t point = seconds * 1000000 + 250000;
        // ASSERT ends the loop at the first difference, where EXPECT could report tens of
        // thousands.
        ASSERT_EQ(istd::Time::FromMicroseconds(point).ToString(), CalendarText(point)) << point;
    }
}

TEST(Time, RefreshMovesToNow)
{
    // Starts at the epoch, so that any move to the present is noticed.
    istd::Time time(0, 0);
    time.Refresh();
    EXPECT_LT(istd::Time(0, 0), time);
    EXPECT_LE(time, istd::Time(7));
}

} // namespace
