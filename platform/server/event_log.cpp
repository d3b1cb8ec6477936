// The shared notification log: a ring of entries, the latest value per path oldest first, and
// the readers waiting for more.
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
    return Reader{m_end};
}

void EventLog::Close()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_readers;
        // Trimmed when half of the streams went since the last trim, and at the last one.
        if (m_readers > 0 && m_readers * 2 > m_mostReaders)
        {
            return;
        }
        m_mostReaders = m_readers;
        if (m_readers == 0)
        {
            mci::NotificationHub::Instance().Unsubscribe(shared_from_this());
            m_entries = {};
            m_count = 0;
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

void EventLog::AppendLocked(const mci::Notification& notification)
{
    if (m_stopped || m_readers == 0)
    {
        return;
    }
    auto state = m_latest.find(Key{notification.path, notification.type});
    if (state == m_latest.end())
    {
        PathState added;
        added.path = notification.path;
        added.type = notification.type;
        added.event = notification.event;
        state = m_latest.insert(std::move(added)).first;
    }
    state->sequence = m_end;
    state->microseconds = notification.time.Microseconds();
    if (const double* number = boost::any_cast<double>(&notification.value))
    {
        state->number = *number;
        state->other.reset();
    }
    else
    {
        state->other = std::make_shared<const istd::Any>(notification.value);
    }
    if (m_entries.empty())
    {
        m_entries.resize(m_length);
    }
    Entry& entry = m_entries[m_end % m_length];
    entry.state = &*state;
    entry.number = state->number;
    entry.other = state->other;
    entry.microseconds = state->microseconds;
    ++m_end;
    m_count = std::min(m_count + 1, m_length);
}

std::vector<const EventLog::PathState*> EventLog::BeforeStartLocked() const
{
    const std::uint64_t start = StartLocked();
    std::vector<const PathState*> states;
    for (const PathState& state : m_latest)
    {
        if (state.sequence < start)
        {
            states.push_back(&state);
        }
    }
    std::sort(states.begin(), states.end(),
              [](const PathState* a, const PathState* b) { return a->sequence < b->sequence; });
    return states;
}

void EventLog::ForgetLocked()
{
    // Only paths that no entry of the log names any more (those entries point at them), the
    // oldest first, down to the budget; an eighth over it first, so the sort is seldom.
    if (m_latest.size() <= m_paths + m_paths / 8)
    {
        return;
    }
    for (const PathState* oldest : BeforeStartLocked())
    {
        if (m_latest.size() <= m_paths)
        {
            break;
        }
        m_forgottenBefore = oldest->sequence + 1;
        m_latest.erase(m_latest.find(Key{oldest->path, oldest->type}));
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
            return ReadResult_e::eLost;
        }
        // Behind the log: the latest values notified since, oldest first, then the log.
        // Of those it follows that changed since its place, the MAX oldest; the next one, if
        // any, is where it goes on.
        std::vector<const PathState*> due;
        for (const PathState& state : m_latest)
        {
            if (state.sequence >= reader.position && state.sequence < start &&
                mci::IsUnder(prefix, state.path))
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
        reader.position = next;
        return ReadResult_e::eTaken;
    }
    // Others' notifications are passed over too, a bounded number per call.
    for (std::size_t scanned = 0; reader.position < m_end && taken < max && scanned < 8 * max;
         ++scanned)
    {
        const Entry& entry = m_entries[reader.position++ % m_length];
        if (mci::IsUnder(prefix, entry.state->path))
        {
            out.Append(entry.state->path, entry.state->type, entry.state->event, entry.number,
                       entry.other.get(), entry.microseconds);
            ++taken;
        }
    }
    if (taken == 0 && reader.position == m_end)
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
