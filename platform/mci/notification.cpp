// The notification hub: a copy-on-write list of subscribers, so publishing takes no lasting lock.
#include "platform/mci/notification.hpp"

#include <atomic>
#include <mutex>
#include <vector>

namespace mci
{

// Delivers notifications to subscribers registered under a path prefix. The list of entries is
// never changed in place: Subscribe and Unsubscribe build a new one and swap it in under the
// mutex, while Publish takes the current pointer and delivers on the calling thread without the
// lock. Entries hold weak pointers, so the hub does not keep subscribers alive. During a Burst the
// thread notes who was sent something, and the end of the outermost Burst calls OnBurstEnd once
// for each. Apart from this, SetDouble reuses an Any that already holds a double, which saves an
// allocation.
void SetDouble(istd::Any& value, double number)
{
    if (double* held = boost::any_cast<double>(&value))
    {
        *held = number;
    }
    else
    {
        value = istd::Any(number);
    }
}

namespace
{

// The calling thread's burst: how deep, and who took notifications in it.
struct BurstState
{
    int depth = 0;
    // Strong pointers, so a subscriber dropped by its owner during the burst still lives to get
    // its OnBurstEnd.
    std::vector<std::shared_ptr<NotificationSubscriber>> touched;
};
// One per thread: a burst does not collect what other threads publish meanwhile.
thread_local BurstState t_burst;

void Touched(const std::shared_ptr<NotificationSubscriber>& subscriber)
{
    // Outside a burst nothing would empty the list, so nothing is recorded.
    if (t_burst.depth == 0)
    {
        return;
    }
    // Keeps the list free of duplicates, so several deliveries lead to a single OnBurstEnd.
    for (const auto& each : t_burst.touched)
    {
        if (each == subscriber)
        {
            return;
        }
    }
    t_burst.touched.push_back(subscriber);
}

struct Entry
{
    std::string prefix; // no leading or trailing "/"
    std::weak_ptr<NotificationSubscriber> subscriber;
    // Only compared, never dereferenced, so it can still be used after the subscriber has died.
    const NotificationSubscriber* identity = nullptr;
};

using EntryList = std::vector<Entry>;

} // namespace

std::string SubscriptionPath(const std::string& path)
{
    std::size_t begin = path.find_first_not_of('/');
    // Empty text or slashes alone give the empty prefix, which IsUnder matches with every path.
    if (begin == std::string::npos)
    {
        return {};
    }
    std::size_t end = path.find_last_not_of('/');
    // "/a/b/" has begin 1 and end 3, which keeps three characters: "a/b".
    return path.substr(begin, end - begin + 1);
}

bool IsUnder(std::string_view prefix, std::string_view path)
{
    if (prefix.empty())
    {
        return true;
    }
    if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0)
    {
        return false;
    }
    // The match must end at a path boundary: prefix "a/b" takes "a/b" and "a/b/c" but not "a/bc".
    // The size test above keeps the index in range.
    return path.size() == prefix.size() || path[prefix.size()] == '/';
}

struct NotificationHub::State
{
    std::mutex mutex; // guards the replacement of LIST, never held while delivering
    // Starts as an empty list, not null, so readers can use it unchecked.
    std::shared_ptr<const EntryList> list = std::make_shared<EntryList>();
    // Mirrors the list's size so that HasSubscribers needs no mutex.
    std::atomic<std::size_t> count{0};

    // Called with MUTEX held.
    void Replace(std::shared_ptr<const EntryList> next)
    {
        // A publisher that sees the new count before the list is swapped still waits for the
        // mutex, and so gets the new list.
        count.store(next->size(), std::memory_order_release);
        list = std::move(next);
    }
};

NotificationHub& NotificationHub::Instance()
{
    static NotificationHub hub;
    return hub;
}

NotificationHub::NotificationHub() : m_state(std::make_unique<State>()) {}

NotificationHub::~NotificationHub() = default;

void NotificationHub::Subscribe(const std::string& path,
                                const std::shared_ptr<NotificationSubscriber>& subscriber)
{
    if (!subscriber)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Copied because publishers may be walking the old list, which lives until the last of them
    // lets go. Subscribing twice adds two entries, and a path under both is delivered twice.
    auto next = std::make_shared<EntryList>(*m_state->list);
    next->push_back(Entry{SubscriptionPath(path), subscriber, subscriber.get()});
    m_state->Replace(std::move(next));
}

// Drops the subscriber's entries for all paths at once. It does not wait for a Publish that
// already took the old list, so a delivery may still arrive after it returns.
void NotificationHub::Unsubscribe(const std::shared_ptr<NotificationSubscriber>& subscriber)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    auto next = std::make_shared<EntryList>();
    for (const Entry& entry : *m_state->list)
    {
        // Subscribers that died without unsubscribing go too.
        if (entry.identity != subscriber.get() && !entry.subscriber.expired())
        {
            next->push_back(entry);
        }
    }
    m_state->Replace(std::move(next));
}

bool NotificationHub::HasSubscribers() const
{
    // Dead subscribers count until the next Unsubscribe clears them out, so true does not promise
    // that someone will receive.
    return m_state->count.load(std::memory_order_acquire) != 0;
}

void NotificationSubscriber::OnNotifications(const std::vector<const Notification*>& batch)
{
    // The default for subscribers without batch handling of their own: one call per notification,
    // in batch order.
    for (const Notification* notification : batch)
    {
        OnNotification(*notification);
    }
}

void NotificationHub::Publish(std::span<const Notification> batch)
{
    if (batch.empty())
    {
        return;
    }
    std::shared_ptr<const EntryList> list;
    {
        // Held just to copy the pointer, so a subscriber may subscribe or unsubscribe from within
        // its callback without deadlock.
        std::lock_guard<std::mutex> lock(m_state->mutex);
        list = m_state->list;
    }
    // These point into BATCH and the vector is reused for the next entry, so a subscriber must
    // copy what it wants to keep.
    std::vector<const Notification*> taken;
    taken.reserve(batch.size());
    for (const Entry& entry : *list)
    {
        // The strong pointer keeps the subscriber alive through its callback.
        std::shared_ptr<NotificationSubscriber> subscriber = entry.subscriber.lock();
        if (!subscriber)
        {
            continue;
        }
        taken.clear();
        for (const Notification& notification : batch)
        {
            if (IsUnder(entry.prefix, notification.path))
            {
                taken.push_back(&notification);
            }
        }
        if (taken.empty())
        {
            continue;
        }
        try
        {
            // Noted before the delivery, so a subscriber that throws still gets its OnBurstEnd.
            Touched(subscriber);
            subscriber->OnNotifications(taken);
        }
        catch (...)
        {
            // A subscriber must not throw; if one does, the emitter's pass goes on regardless.
        }
    }
}

void NotificationHub::Publish(const Notification& notification)
{
    std::shared_ptr<const EntryList> list;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        list = m_state->list;
    }
    for (const Entry& entry : *list)
    {
        // The path is tested first, so entries that do not match cost no reference counting.
        if (!IsUnder(entry.prefix, notification.path))
        {
            continue;
        }
        if (std::shared_ptr<NotificationSubscriber> subscriber = entry.subscriber.lock())
        {
            try
            {
                Touched(subscriber);
                subscriber->OnNotification(notification);
            }
            catch (...)
            {
                // A subscriber must not throw; if one does, the emitter's pass goes on regardless.
            }
        }
    }
}

NotificationHub::Burst::Burst()
{
    ++t_burst.depth;
}

NotificationHub::Burst::~Burst()
{
    // An inner burst only lowers the depth; the outermost one reports.
    if (--t_burst.depth > 0)
    {
        return;
    }
    std::vector<std::shared_ptr<NotificationSubscriber>> touched;
    // Emptied before the callbacks run, because OnBurstEnd may open a burst of its own and would
    // otherwise change the list being walked.
    touched.swap(t_burst.touched);
    for (const auto& subscriber : touched)
    {
        try
        {
            subscriber->OnBurstEnd();
        }
        catch (...)
        {
            // As in Publish: a subscriber must not throw; the emitter goes on regardless.
        }
    }
}

bool NotificationHub::InBurst()
{
    return t_burst.depth > 0;
}

} // namespace mci
