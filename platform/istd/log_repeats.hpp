// Collapses a run of identical consecutive log messages, as syslog daemons do, so a fault that
// repeats with nothing between writes one line and a count instead of a line each time.
//
// A message (same level, same text) that follows itself with nothing between is only counted.
// The count is written as "<text> (repeated N times)" as soon as a different message comes, when
// the run has been held for the window (the count then starts again), or at Flush. A message
// marked as a state change is never collapsed: it is always written when it comes. Messages with
// other lines between are all written; a fault that recurs so is held down by its own rule.
//
// Not thread-safe: istd::Log calls it under its own lock. Times are steady-clock points given
// by the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace istd
{

enum class LogLevel_e;

class LogRepeats
{
public:
    using Clock = std::chrono::steady_clock;

    struct Line
    {
        LogLevel_e level;
        std::string text;
    };

    // The longest a counted run waits before its count is written.
    static constexpr std::chrono::seconds c_defaultWindow{60};

    // A zero window writes every message.
    void SetWindow(Clock::duration window);

    // The lines to write now for a message at NOW: the count of the run it ends, then the message
    // itself, unless it repeats the last one and is no state change (it is only counted then).
    std::vector<Line> Admit(LogLevel_e level, const std::string& text, bool stateChange,
                            Clock::time_point now);
    // The count of the run held since the window before NOW, if any; the run goes on being
    // counted from zero.
    std::vector<Line> Due(Clock::time_point now);
    // When Due next has something to write; nullopt while no repeat is counted.
    std::optional<Clock::time_point> NextDue() const;
    // The count of the run still held, and forgets the last message (the log closes).
    std::vector<Line> Flush();

private:
    void AppendCount(std::vector<Line>& lines);

    Clock::duration m_window = c_defaultWindow;
    std::optional<Line> m_last;
    std::size_t m_repeats = 0;
    Clock::time_point m_runDue{};
};

} // namespace istd
