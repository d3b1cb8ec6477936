// Collapses repeated identical log messages, so a fault that repeats every pass writes one line
// and a count instead of a line per pass.
//
// A message (same level, same text) is written the first time; while it keeps coming it is only
// counted. At the end of each window since it was written, a message that came again is written
// once more as "<text> (repeated N times)" with the count of that window and a new window
// starts; one that did not come again is forgotten, so its next occurrence is written as new.
// Due summaries are produced by the next call of Admit or Flush, whatever its message.
//
// Not thread-safe: istd::Log calls it under its own lock. Times are steady-clock points given
// by the caller.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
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

    // At most c_maxTracked different messages are followed at once; a message beyond them is
    // written every time (the table stays bounded whatever the log receives).
    static constexpr std::size_t c_maxTracked = 4096;
    static constexpr std::chrono::seconds c_defaultWindow{300};

    // A zero window writes every message.
    void SetWindow(Clock::duration window);

    // The lines to write now for a message at NOW: the summaries that fell due, then the message
    // itself unless it repeats one written in its window.
    std::vector<Line> Admit(LogLevel_e level, const std::string& text, Clock::time_point now);
    // The summaries of every counted repeat, due or not, and forgets everything (the log closes).
    std::vector<Line> Flush();

private:
    struct Entry
    {
        LogLevel_e level;
        Clock::time_point windowStart;
        std::size_t repeats = 0;
    };

    void AppendDue(Clock::time_point now, std::vector<Line>& lines);
    static std::string SummaryText(const std::string& text, std::size_t repeats);

    Clock::duration m_window = c_defaultWindow;
    // Keyed by the level's number and the text, so the same text at two levels counts apart.
    std::map<std::string, Entry> m_entries;
    Clock::time_point m_nextCheck{};
};

} // namespace istd
