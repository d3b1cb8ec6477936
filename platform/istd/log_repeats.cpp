// Collapsing of identical consecutive log messages.
#include "platform/istd/log_repeats.hpp"

#include <utility>

#include "platform/istd/log.hpp"

namespace istd
{

void LogRepeats::SetWindow(Clock::duration window)
{
    m_window = window;
}

std::vector<LogRepeats::Line> LogRepeats::Admit(LogLevel_e level, const std::string& text,
                                                bool stateChange, Clock::time_point now)
{
    std::vector<Line> lines = Due(now);
    const bool repeat = m_last && m_last->level == level && m_last->text == text;
    if (repeat && !stateChange && m_window > Clock::duration::zero())
    {
        if (m_repeats++ == 0)
        {
            m_runDue = now + m_window;
        }
        return lines;
    }
    AppendCount(lines);
    lines.push_back({level, text});
    m_last = Line{level, text};
    return lines;
}

std::vector<LogRepeats::Line> LogRepeats::Due(Clock::time_point now)
{
    std::vector<Line> lines;
    if (m_repeats > 0 && now >= m_runDue)
    {
        AppendCount(lines);
    }
    return lines;
}

std::optional<LogRepeats::Clock::time_point> LogRepeats::NextDue() const
{
    if (m_repeats == 0)
    {
        return std::nullopt;
    }
    return m_runDue;
}

std::vector<LogRepeats::Line> LogRepeats::Flush()
{
    std::vector<Line> lines;
    AppendCount(lines);
    m_last.reset();
    return lines;
}

void LogRepeats::AppendCount(std::vector<Line>& lines)
{
    if (m_repeats == 0)
    {
        return;
    }
    lines.push_back({m_last->level, m_last->text + " (repeated " + std::to_string(m_repeats) +
                                        (m_repeats == 1 ? " time)" : " times)")});
    m_repeats = 0;
}

} // namespace istd
