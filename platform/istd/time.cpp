// Wall-clock points in time and spans with microsecond resolution.
#include "platform/istd/time.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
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

std::string Time::ToString() const
{
    const std::int64_t seconds = Seconds();
    const auto micros = static_cast<long>(m_us - seconds * c_usPerSecond);
    const auto whole = static_cast<std::time_t>(seconds);
    std::tm parts{};
    if (gmtime_r(&whole, &parts) == nullptr)
    {
        return std::to_string(m_us) + "us";
    }
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &parts);
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06ld", micros);
    return std::string(text, length) + fraction;
}

std::ostream& operator<<(std::ostream& os, const Time& time)
{
    return os << time.ToString();
}

} // namespace istd
