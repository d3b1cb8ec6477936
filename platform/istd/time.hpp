// Points in time (wall clock) and spans, with microsecond resolution.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace istd
{

class Time
{
public:
    // Selector 7: the current wall-clock time with microseconds. It is the only selector.
    explicit Time(int selector);
    // A span of SECONDS plus MICROSECONDS, or a point that many seconds after the epoch.
    Time(std::int64_t seconds, std::int64_t microseconds);

    static Time Now(int selector);
    static Time FromMicroseconds(std::int64_t microseconds);

    void Refresh(); // to the current time

    std::int64_t Seconds() const; // whole seconds, rounded toward minus infinity
    std::int64_t Microseconds() const { return m_us; } // since the epoch, or the span's length

    // "2026-12-18 12:34:56.123456" in UTC for a point in time.
    std::string ToString() const;
    // The same in RFC 3339, zone included: "2026-12-18T12:34:56.123456Z". For JSON answers.
    std::string ToRfc3339() const;

    Time operator+(const Time& other) const { return FromMicroseconds(m_us + other.m_us); }
    Time operator-(const Time& other) const { return FromMicroseconds(m_us - other.m_us); }
    bool operator==(const Time& other) const { return m_us == other.m_us; }
    bool operator<(const Time& other) const { return m_us < other.m_us; }
    bool operator<=(const Time& other) const { return m_us <= other.m_us; }

private:
    Time() = default;
    std::string Format(char separator, const char* suffix) const;
    std::int64_t m_us = 0;
};

std::ostream& operator<<(std::ostream& os, const Time& time);

} // namespace istd
