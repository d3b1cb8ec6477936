// The shared notification log: a ring of entries with their paths, the readers' places, the
// latest values of what left it unread, and the readers waiting for more.
#include "platform/server/event_log.hpp"

#include <algorithm>

#include <malloc.h>

namespace server
{

void EventBatch::Get(std::size_t i, mci::Notification& out) const
{
    const Item& item = m_items[i];
    out.path.assign(Path(i));
    out.type = item.type;
    out.event = item.event;
    if (item.other == 0)
    {
        mci::SetDouble(out.value, item.number);
    }
    else
    {
        out.value = m_others[item.other - 1];
    }
    out.time = istd::Time::FromMicroseconds(item.microseconds);
}

std::string_view EventBatch::Path(std::size_t i) const
{
    return std::string_view(m_paths).substr(m_items[i].pathBegin, m_items[i].pathSize);
}

void EventBatch::Append(std::string_view path, int type, const char* event, double number,
                        const istd::Any* other, std::int64_t microseconds)
{
    Item& item = m_items.emplace_back();
    item.pathBegin = static_cast<std::uint32_t>(m_paths.size());
    item.pathSize = static_cast<std::uint32_t>(path.size());
    m_paths += path;
    item.type = type;
    item.event = event;
    item.number = number;
    if (other != nullptr)
    {
        m_others.push_back(*other);
        item.other = static_cast<std::uint32_t>(m_others.size());
    }
    item.microseconds = microseconds;
}

void EventBatch::Clear(std::size_t keep)
{
    m_items.clear();
    m_paths.clear();
    m_others.clear();
    if (m_items.capacity() > keep)
    {
        m_items.shrink_to_fit();
        m_paths.shrink_to_fit();
        m_others.shrink_to_fit();
    }
}

EventLog::EventLog(std::size_t length, std::size_t paths)
    : m_length(std::max<std::size_t>(length, 1)), m_paths(paths)
{
}

std::optional<EventLog::Reader> EventLog::Open()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped)
    {
        return std::nullopt;
    }
    m_mostReaders = std::max(m_mostReaders, m_readers + 1);
    if (m_readers++ == 0)
    {
        // The hub never calls its subscribers under its own lock, so this order is safe.
        mci::NotificationHub::Instance().Subscribe("", shared_from_this());
    }
    ++m_positions[m_end];
    return Reader{m_end};
}

void EventLog::Close(const Reader& reader)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_readers;
        if (auto place = m_positions.find(reader.position);
            place != m_positions.end() && --place->second == 0)
        {
            m_positions.erase(place);
        }
        ForgetReadLocked();
        // Trimmed when half of the streams went since the last trim, and at the last one.
        if (m_readers > 0 && m_readers * 2 > m_mostReaders)
        {
            return;
        }
        m_mostReaders = m_readers;
        if (m_readers == 0)
        {
            mci::NotificationHub::Instance().Unsubscribe(shared_from_this());
            m_entries = std::vector<Entry>();
            m_count = 0;
            m_first = m_end;
            m_positions.clear();
            m_latest = {};
            m_forgottenBefore = m_end;
            m_waiting = {};
        }
    }
    // What the streams and the log held went back to the allocator, spread over the io
    // threads' arenas; without a trim most of it stays in the process.
    ::malloc_trim(0);
}

void EventLog::Stop()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopped = true;
    m_waiting = {};
    mci::NotificationHub::Instance().Unsubscribe(shared_from_this());
}

std::size_t EventLog::KeptPaths() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_latest.size();
}

void EventLog::OnNotification(const mci::Notification& notification)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    AppendLocked(notification);
    ForgetLocked();
    if (!mci::NotificationHub::InBurst())
    {
        WakeLocked();
    }
}

void EventLog::OnNotifications(const std::vector<const mci::Notification*>& batch)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const mci::Notification* notification : batch)
    {
        AppendLocked(*notification);
    }
    ForgetLocked();
    if (!mci::NotificationHub::InBurst())
    {
        WakeLocked();
    }
}

void EventLog::OnBurstEnd()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    WakeLocked();
}

std::string_view EventLog::PathOf(const Entry& entry)
{
    return entry.longPath ? std::string_view(*entry.longPath)
                          : std::string_view(entry.path, entry.pathSize);
}

void EventLog::AppendLocked(const mci::Notification& notification)
{
    if (m_stopped || m_readers == 0)
    {
        return;
    }
    if (m_count == m_length)
    {
        DropOldestLocked();
    }
    if (m_entries.empty())
    {
        // All at once: taking its pages one by one as the log fills would cost every pass.
        m_entries.resize(m_length);
    }
    Entry& entry = EntryLocked(m_end);
    const std::string& path = notification.path;
    if (path.size() <= c_inlinePathBytes)
    {
        std::copy(path.begin(), path.end(), entry.path);
        entry.longPath.reset();
    }
    else
    {
        entry.longPath = std::make_unique<const std::string>(path);
    }
    entry.pathSize = static_cast<std::uint32_t>(path.size());
    entry.type = notification.type;
    entry.event = notification.event;
    entry.microseconds = notification.time.Microseconds();
    if (const double* number = boost::any_cast<double>(&notification.value))
    {
        entry.number = *number;
        entry.other.reset();
    }
    else
    {
        entry.other = std::make_shared<const istd::Any>(notification.value);
    }
    ++m_end;
    ++m_count;
}

void EventLog::DropOldestLocked()
{
    const std::uint64_t oldest = StartLocked();
    Entry& entry = EntryLocked(oldest);
    if (!m_positions.empty() && m_positions.begin()->first <= oldest)
    {
        // A reader has yet to read it: its value is its path's latest for that reader.
        const std::string_view path = PathOf(entry);
        auto state = m_latest.find(Key{path, entry.type});
        if (state == m_latest.end())
        {
            PathState added;
            added.path = path;
            added.type = entry.type;
            state = m_latest.insert(std::move(added)).first;
        }
        state->event = entry.event;
        state->number = entry.number;
        state->other = std::move(entry.other);
        state->microseconds = entry.microseconds;
        state->sequence = oldest;
        m_latestNewest = oldest;
    }
    else
    {
        ForgetReadLocked();
    }
    entry.other.reset();
    --m_count;
}

void EventLog::ForgetReadLocked()
{
    if (!m_latest.empty() && (m_positions.empty() || m_positions.begin()->first > m_latestNewest))
    {
        m_latest = {}; // every reader is past them
    }
}

void EventLog::ForgetLocked()
{
    // The oldest first, down to the budget; an eighth over it first, so the sort is seldom.
    if (m_latest.size() <= m_paths + m_paths / 8)
    {
        return;
    }
    std::vector<const PathState*> states;
    states.reserve(m_latest.size());
    for (const PathState& state : m_latest)
    {
        states.push_back(&state);
    }
    const std::size_t forget = m_latest.size() - m_paths;
    std::nth_element(
        states.begin(), states.begin() + static_cast<std::ptrdiff_t>(forget - 1), states.end(),
        [](const PathState* a, const PathState* b) { return a->sequence < b->sequence; });
    m_forgottenBefore = std::max(m_forgottenBefore, states[forget - 1]->sequence + 1);
    for (std::size_t i = 0; i < forget; ++i)
    {
        m_latest.erase(m_latest.find(Key{states[i]->path, states[i]->type}));
    }
}

void EventLog::WakeLocked()
{
    // Under the lock, so that no wake runs after Stop has returned.
    std::vector<std::function<void()>> waiting;
    waiting.swap(m_waiting);
    for (const auto& wake : waiting)
    {
        wake();
    }
}

void EventLog::MoveLocked(Reader& reader, std::uint64_t position)
{
    if (position == reader.position)
    {
        return;
    }
    if (auto place = m_positions.find(reader.position);
        place != m_positions.end() && --place->second == 0)
    {
        m_positions.erase(place);
    }
    ++m_positions[position];
    reader.position = position;
}

EventLog::ReadResult_e EventLog::Read(Reader& reader, const std::string& prefix, std::size_t max,
                                      EventBatch& out, std::size_t& replaced,
                                      std::function<void()> wake)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::uint64_t start = StartLocked();
    std::size_t taken = 0;
    if (reader.position < start)
    {
        if (reader.position < m_forgottenBefore)
        {
            MoveLocked(reader, m_end); // it ends; meanwhile it holds back nothing
            return ReadResult_e::eLost;
        }
        // Behind the log: the latest values that left it since its place, oldest first, then
        // the log. Of those it follows, the MAX oldest; the next one, if any, is where it goes
        // on.
        std::vector<const PathState*> due;
        for (const PathState& state : m_latest)
        {
            if (state.sequence >= reader.position && mci::IsUnder(prefix, state.path))
            {
                due.push_back(&state);
            }
        }
        const auto older = [](const PathState* a, const PathState* b)
        {
            return a->sequence < b->sequence;
        };
        const std::size_t sorted = std::min(due.size(), max + 1);
        std::partial_sort(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(sorted), due.end(),
                          older);
        std::uint64_t next = start;
        for (std::size_t i = 0; i < sorted; ++i)
        {
            if (taken == max)
            {
                next = due[i]->sequence;
                break;
            }
            out.Append(due[i]->path, due[i]->type, due[i]->event, due[i]->number,
                       due[i]->other.get(), due[i]->microseconds);
            ++taken;
        }
        replaced += static_cast<std::size_t>(next - reader.position) - taken;
        MoveLocked(reader, next);
        return ReadResult_e::eTaken;
    }
    // Others' notifications are passed over too, a bounded number per call.
    std::uint64_t position = reader.position;
    for (std::size_t scanned = 0; position < m_end && taken < max && scanned < 8 * max; ++scanned)
    {
        const Entry& entry = EntryLocked(position++);
        const std::string_view path = PathOf(entry);
        if (mci::IsUnder(prefix, path))
        {
            out.Append(path, entry.type, entry.event, entry.number, entry.other.get(),
                       entry.microseconds);
            ++taken;
        }
    }
    MoveLocked(reader, position);
    if (taken == 0 && position == m_end)
    {
        if (!m_stopped)
        {
            m_waiting.push_back(std::move(wake));
        }
        return ReadResult_e::eWaiting;
    }
    return ReadResult_e::eTaken;
}

} // namespace server
