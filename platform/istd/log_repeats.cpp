// Collapsing of repeated log messages.
#include "platform/istd/log_repeats.hpp"

#include <utility>

#include "platform/istd/log.hpp"

namespace istd
{

namespace
{
// The level takes exactly one character, which TextOf relies on when it cuts the key: eWarning
// with "disk full" gives "2disk full". A level numbered above 9 would no longer be a digit.
std::string KeyOf(LogLevel_e level, const std::string& text)
{
    std::string key(1, static_cast<char>('0' + static_cast<int>(level)));
    key += text;
    return key;
}

std::string TextOf(const std::string& key)
{
    return key.substr(1);
}
} // namespace

void LogRepeats::SetWindow(Clock::duration window)
{
    m_window = window;
}

std::vector<LogRepeats::Line> LogRepeats::Admit(LogLevel_e level, const std::string& text,
                                                Clock::time_point now)
{
    std::vector<Line> lines;
    if (m_window <= Clock::duration::zero())
    {
        lines.push_back({level, text});
        return lines;
    }
    // Ended windows are settled before the lookup. A message whose window passed without a repeat
    // is erased here and so is written as new below; one that had repeats gets its summary, and
    // this occurrence counts in the new window.
    AppendDue(now, lines);
    std::string key = KeyOf(level, text);
    const auto found = m_entries.find(key);
    if (found != m_entries.end())
    {
        ++found->second.repeats;
        return lines;
    }
    if (m_entries.size() < c_maxTracked)
    {
        // Only the first entry sets the check time, since later entries cannot fall due earlier.
        // It must be set here because a pass that erased everything leaves m_nextCheck at max().
        if (m_entries.empty())
        {
            m_nextCheck = now + m_window;
        }
        m_entries.emplace(std::move(key), Entry{level, now, 0});
    }
    lines.push_back({level, text});
    return lines;
}

std::vector<LogRepeats::Line> LogRepeats::Flush()
{
    std::vector<Line> lines;
    for (const auto& [key, entry] : m_entries)
    {
        if (entry.repeats > 0)
        {
            lines.push_back({entry.level, SummaryText(TextOf(key), entry.repeats)});
        }
    }
    m_entries.clear();
    return lines;
}

// Example with a 300 s window: a message written at 0 s and repeated at 10 s and 20 s yields
// "(repeated 2 times)" at the first call from 300 s on. If that call comes at 310 s, the next
// window runs until 610 s.
void LogRepeats::AppendDue(Clock::time_point now, std::vector<Line>& lines)
{
    if (m_entries.empty() || now < m_nextCheck)
    {
        return;
    }
    Clock::time_point nextCheck = Clock::time_point::max();
    for (auto it = m_entries.begin(); it != m_entries.end();)
    {
        Entry& entry = it->second;
        if (now - entry.windowStart >= m_window)
        {
            if (entry.repeats == 0)
            {
                it = m_entries.erase(it);
                continue;
            }
            lines.push_back({entry.level, SummaryText(TextOf(it->first), entry.repeats)});
            entry.windowStart = now;
            entry.repeats = 0;
        }
        // Keeps the earliest end among the remaining windows, so calls before it can skip the walk
        // over the table.
        if (entry.windowStart + m_window < nextCheck)
        {
            nextCheck = entry.windowStart + m_window;
        }
        ++it;
    }
    m_nextCheck = nextCheck;
}

std::string LogRepeats::SummaryText(const std::string& text, std::size_t repeats)
{
    return text + " (repeated " + std::to_string(repeats) + (repeats == 1 ? " time)" : " times)");
}

} // namespace istd
