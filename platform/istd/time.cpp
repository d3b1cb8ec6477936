// Wall-clock points in time and spans with microsecond resolution.
#include "platform/istd/time.hpp"

#include <charconv>
#include <chrono>
#include <ostream>

#include "platform/istd/exception.hpp"

namespace istd
{

namespace
{
constexpr std::int64_t c_usPerSecond = 1000000;
constexpr int c_wallClockSelector = 7;

std::int64_t NowMicroseconds()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}
} // namespace

Time::Time(int selector)
{
    if (selector != c_wallClockSelector)
    {
        throw Exception("Unsupported time selector " + std::to_string(selector), true);
    }
    m_us = NowMicroseconds();
}

Time::Time(std::int64_t seconds, std::int64_t microseconds)
    : m_us(seconds * c_usPerSecond + microseconds)
{
}

Time Time::Now(int selector)
{
    return Time(selector);
}

Time Time::FromMicroseconds(std::int64_t microseconds)
{
    Time time;
    time.m_us = microseconds;
    return time;
}

void Time::Refresh()
{
    m_us = NowMicroseconds();
}

std::int64_t Time::Seconds() const
{
    std::int64_t seconds = m_us / c_usPerSecond;
    if (m_us % c_usPerSecond < 0)
    {
        --seconds;
    }
    return seconds;
}

namespace
{
struct CivilDate
{
    std::int64_t year;
    int month; // 1..12
    int day;   // 1..31
};

// The proleptic Gregorian date of DAYS since 1970-01-01, by arithmetic over 400-year eras (each
// 146097 days, March first so the leap day ends the year).
CivilDate DateOfDay(std::int64_t days)
{
    const std::int64_t shifted = days + 719468; // from 0000-03-01
    const std::int64_t era = (shifted >= 0 ? shifted : shifted - 146096) / 146097;
    const std::int64_t dayOfEra = shifted - era * 146097;
    const std::int64_t yearOfEra =
        (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
    const std::int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
    const std::int64_t monthFromMarch = (5 * dayOfYear + 2) / 153;
    const int month =
        static_cast<int>(monthFromMarch < 10 ? monthFromMarch + 3 : monthFromMarch - 9);
    return {yearOfEra + era * 400 + (month <= 2 ? 1 : 0), month,
            static_cast<int>(dayOfYear - (153 * monthFromMarch + 2) / 5 + 1)};
}

// VALUE as WIDTH decimal digits, zero-padded, at OUT; the end of what was written.
char* PutDigits(char* out, std::int64_t value, int width)
{
    for (int i = width - 1; i >= 0; --i)
    {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return out + width;
}
} // namespace

std::string Time::ToString() const
{
    return Format(' ', "");
}

std::string Time::ToRfc3339() const
{
    return Format('T', "Z");
}

std::string Time::Format(char separator, const char* suffix) const
{
    // By arithmetic rather than gmtime_r and strftime, which take the time zone lock: every
    // notification on the events stream carries its time as this text.
    constexpr std::int64_t c_secondsPerDay = 86400;
    const std::int64_t seconds = Seconds();
    std::int64_t days = seconds / c_secondsPerDay;
    std::int64_t secondOfDay = seconds % c_secondsPerDay;
    if (secondOfDay < 0)
    {
        --days;
        secondOfDay += c_secondsPerDay;
    }
    const CivilDate date = DateOfDay(days);
    char text[48];
    char* end = std::to_chars(text, text + 24, date.year).ptr; // the year unpadded, as "%Y"
    *end++ = '-';
    end = PutDigits(end, date.month, 2);
    *end++ = '-';
    end = PutDigits(end, date.day, 2);
    *end++ = separator;
    end = PutDigits(end, secondOfDay / 3600, 2);
    *end++ = ':';
    end = PutDigits(end, secondOfDay / 60 % 60, 2);
    *end++ = ':';
    end = PutDigits(end, secondOfDay % 60, 2);
    *end++ = '.';
    end = PutDigits(end, m_us - seconds * c_usPerSecond, 6);
    return std::string(text, end) + suffix;
}

std::ostream& operator<<(std::ostream& os, const Time& time)
{
    return os << time.ToString();
}

} // namespace istd
