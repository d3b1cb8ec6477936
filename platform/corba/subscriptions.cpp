// The subscription's pusher: wait for the queue or the heartbeat, take, push, repeat.
#include "platform/corba/subscriptions.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "platform/corba/node_info.hpp"
#include "platform/istd/log.hpp"
#include "platform/istd/thread_name.hpp"
#include "platform/mci/notification.hpp"
#include "platform/server/write_record.hpp"

namespace corba
{
namespace
{

// Events in one push at most, and kept for reuse by the pusher: a flood goes out as several
// batches, each well below the ORB's message size limit.
constexpr std::size_t c_maxEventsPerPush = 2048;

} // namespace

// One subscriber: a thread of its own reads the event log and pushes batches to the callback. It
// must be owned by a shared_ptr before Start, since the waker takes a weak reference to it, and
// must go through RequestStop and Join before it is destroyed. When a push fails the thread ends
// by itself and only marks the object; the table removes it later.
class Subscription : public std::enable_shared_from_this<Subscription>
{
public:
    // Takes over READER, which is given back to the log only by Join. The callback is duplicated
    // because the caller's reference lasts only as long as its call.
    Subscription(CORBA::ULongLong number, const std::string& prefix, std::string peer,
                 reg::SubscriberV1_ptr callback, const CorbaSettings& settings,
                 server::EventLog& events, server::EventLog::Reader reader)
        : m_number(number), m_prefix(mci::SubscriptionPath(prefix)), m_peer(std::move(peer)),
          m_callback(reg::SubscriberV1::_duplicate(callback)),
          m_pushTimeout(settings.pushTimeoutMilliseconds),
          m_heartbeat(std::chrono::seconds(settings.heartbeatSeconds)), m_events(events),
          m_reader(reader)
    {
        // The ORB's own wait for the answer, connecting included.
        omniORB::setClientCallTimeout(m_callback, m_pushTimeout);
    }

    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;

    void Start()
    {
        // The thread holds a bare pointer to this object and does not keep it alive, so the table
        // must join it before letting go of the last reference.
        m_thread = std::thread([this] { Run(); });
    }

    // The pusher ends at its next wait; a push under way ends within the push timeout.
    void RequestStop()
    {
        {
            // Set under the lock: otherwise the pusher could find the flag false, miss the notify
            // that follows, and sleep on until its heartbeat.
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stopping = true;
        }
        m_wake.notify_one();
    }

    // After RequestStop, not from the pusher thread: waits for it and gives the reader back.
    // Here rather than in the destructor, which a waker on an emitting thread may run while the
    // log is locked.
    void Join()
    {
        if (m_thread.joinable())
        {
            // Ahead of the Close below, because the pusher reads through m_reader until it ends.
            m_thread.join();
        }
        // A second Join finds the thread already joined and the reader closed, and does nothing.
        if (!m_closed)
        {
            m_closed = true;
            m_events.Close(m_reader);
        }
    }

    // Read by the table while the pusher may still be running, without m_mutex; hence the atomic.
    bool HasEnded() const { return m_ended.load(std::memory_order_acquire); }
    const std::string& Peer() const { return m_peer; }

private:
    void End(const std::string& why)
    {
        istd::LogWarning("CORBA subscriber at " + m_peer + " on " + server::LoggedText(m_prefix) +
                         " dropped: " + why);
        // Marks the end and no more: the thread cannot join itself, so it returns from Run and
        // ReapEnded does the rest at the next Subscribe or Unsubscribe.
        m_ended.store(true, std::memory_order_release);
    }

    // Called by the log from an emitting thread, once, after a read found nothing new.
    std::function<void()> Waker()
    {
        // Weak, as the log may keep the waker after the subscription has left the table. The
        // lock() then gives null and the wake is dropped.
        return [weak = weak_from_this()]
        {
            if (auto self = weak.lock())
            {
                {
                    std::lock_guard<std::mutex> lock(self->m_mutex);
                    self->m_woken = true;
                }
                self->m_wake.notify_one();
            }
        };
    }

    // Reads the log until it is empty, then sleeps until the waker, a stop or the heartbeat. After
    // a read that took events it reads again at once, so a backlog of 5000 events goes out as
    // pushes of at most 2048 each without waiting between them.
    void Run()
    {
        istd::NameThisThread("corba-push");
        server::EventBatch taken;
        auto lastPush = std::chrono::steady_clock::now();
        bool wakeKept = false; // the log holds a waker: reading again before it comes adds one
        for (;;)
        {
            if (wakeKept)
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                // The predicate looks at flags, not at the notify itself: a waker that fires
                // between the read and this wait has left m_woken set, and the wait returns at
                // once. The deadline counts from the last push, so a busy subscription sends no
                // heartbeats.
                m_wake.wait_until(lock, lastPush + m_heartbeat,
                                  [this] { return m_woken || m_stopping; });
                // Looked at before m_woken, so a stop wins over events still waiting in the log.
                if (m_stopping)
                {
                    return;
                }
                // Woken: the log has used its waker up, so the next read may leave a new one.
                // Timed out: the waker is still there, the read is skipped, and an empty batch
                // goes out as the heartbeat.
                wakeKept = !m_woken;
                m_woken = false;
            }
            else if (IsStopping())
            {
                // This branch covers the passes that do not sleep; without it a steady flood of
                // events would keep the pusher from seeing the stop.
                return;
            }
            taken.Clear(c_maxEventsPerPush);
            std::size_t replaced = 0;
            if (!wakeKept)
            {
                switch (
                    m_events.Read(m_reader, m_prefix, c_maxEventsPerPush, taken, replaced, Waker()))
                {
                case server::EventLog::ReadResult_e::eLost:
                    // The gap cannot be filled, so the subscription ends instead of going on with
                    // events missing.
                    End("it fell so far behind that notifications were lost");
                    return;
                case server::EventLog::ReadResult_e::eWaiting:
                    wakeKept = true;
                    break;
                case server::EventLog::ReadResult_e::eTaken:
                    break;
                }
            }
            const bool heartbeatDue = std::chrono::steady_clock::now() >= lastPush + m_heartbeat;
            // The usual pass after a read that found nothing: back to the wait, with no push. A
            // count of replaced events is worth a push by itself, so that the subscriber learns of
            // it.
            if (taken.Empty() && replaced == 0 && !heartbeatDue)
            {
                continue;
            }
            std::string why;
            if (!Push(taken, replaced, why))
            {
                // One failed push ends the subscription; the batch is not sent again.
                End(why);
                return;
            }
            // Taken after the answer, so the time a slow subscriber needed does not count towards
            // the next heartbeat.
            lastPush = std::chrono::steady_clock::now();
        }
    }

    bool IsStopping()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_stopping;
    }

    // Pushes TAKEN (empty: a heartbeat) as the subscription's next batch. False with the reason
    // in WHY when the subscriber failed or did not answer in time.
    bool Push(const server::EventBatch& taken, std::size_t replaced, std::string& why)
    {
        reg::EventBatch batch;
        batch.subscription = m_number;
        // Starts at 1 and counts each batch, heartbeats included, so a subscriber can tell a
        // missing batch by a gap in the numbers.
        batch.sequenceNumber = ++m_sequence;
        batch.coalesced = static_cast<CORBA::ULong>(replaced);
        batch.events.length(static_cast<CORBA::ULong>(taken.Size()));
        for (std::size_t i = 0; i < taken.Size(); ++i)
        {
            taken.Get(i, m_notification);
            reg::Event& event = batch.events[static_cast<CORBA::ULong>(i)];
            event.path = m_notification.path.c_str();
            event.type = m_notification.type;
            // The pointer may be null, which a CORBA string cannot carry, so it goes out as "".
            event.action = m_notification.event != nullptr ? m_notification.event : "";
            event.value = ValueOfAny(m_notification.value);
            // Neighbouring events with the same time share one formatted text, also across
            // batches. The test for an empty text covers the first event, whose time could equal
            // the initial m_time though nothing was formatted for it.
            if (m_timeText.empty() || !(m_notification.time == m_time))
            {
                m_time = m_notification.time;
                m_timeText = m_time.ToString();
            }
            event.time = m_timeText.c_str();
        }
        // The handlers go from the special to the general: TIMEOUT and TRANSIENT are
        // SystemExceptions, and those are CORBA::Exceptions. A call that ran out of time can
        // arrive as either of the first two, and both give the same reason.
        try
        {
            m_callback->Push(batch);
            return true;
        }
        catch (const CORBA::TIMEOUT&)
        {
            why = "no answer to a push within " + std::to_string(m_pushTimeout) + " ms";
        }
        catch (const CORBA::TRANSIENT& e)
        {
            why = e.minor() == omni::TRANSIENT_CallTimedout
                      ? "no answer to a push within " + std::to_string(m_pushTimeout) + " ms"
                      : std::string("its push failed: TRANSIENT (") + e.NP_minorString() + ")";
        }
        catch (const CORBA::SystemException& e)
        {
            const char* minor = e.NP_minorString();
            // The minor code may have no text, in which case the name stands alone, without
            // brackets.
            why = std::string("its push failed: ") + e._name() +
                  (minor != nullptr ? std::string(" (") + minor + ")" : std::string());
        }
        catch (const CORBA::Exception& e)
        {
            why = std::string("its push failed: ") + e._name();
        }
        return false;
    }

    const CORBA::ULongLong m_number;
    const std::string m_prefix; // as the log matches it
    const std::string m_peer;
    reg::SubscriberV1_var m_callback;
    const unsigned m_pushTimeout;
    const std::chrono::steady_clock::duration m_heartbeat;
    server::EventLog& m_events;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_woken = false;    // guarded by m_mutex
    bool m_stopping = false; // guarded by m_mutex
    std::atomic<bool> m_ended{false};
    bool m_closed = false; // the reader was given back (Join)
    // The pusher's own.
    server::EventLog::Reader m_reader;
    CORBA::ULongLong m_sequence = 0;
    mci::Notification m_notification;
    istd::Time m_time{0, 0};
    std::string m_timeText;
    std::thread m_thread;
};

SubscriptionTable::SubscriptionTable(const CorbaSettings& settings, server::EventLog& events)
    : m_settings(settings), m_events(events), m_random(std::random_device()())
{
}

SubscriptionTable::~SubscriptionTable()
{
    // Harmless after an explicit Stop: the map is empty by then and nothing is left to join.
    Stop();
}

// Called with m_mutex held. Joining under the lock is short here, because a pusher sets its mark
// as the last step before it returns.
void SubscriptionTable::ReapEnded()
{
    for (auto it = m_subscriptions.begin(); it != m_subscriptions.end();)
    {
        if (it->second->HasEnded())
        {
            it->second->RequestStop();
            it->second->Join();
            it = m_subscriptions.erase(it);
        }
        else
        {
            ++it;
        }
    }
}

// The lock is held from the checks to the insertion, so two callers at once cannot both take the
// last free place.
CORBA::ULongLong SubscriptionTable::Subscribe(const std::string& prefix,
                                              reg::SubscriberV1_ptr callback,
                                              const std::string& peer)
{
    if (CORBA::is_nil(callback))
    {
        throw RegistryError(400, prefix, "a subscriber object is needed");
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_stopped)
    {
        throw RegistryError(503, prefix, "the daemon is stopping");
    }
    // Before the counts below, so subscribers that were dropped no longer use up the limits.
    ReapEnded();
    if (m_subscriptions.size() >= m_settings.maxSubscriptions)
    {
        throw RegistryError(503, prefix,
                            "the daemon holds its limit of " +
                                std::to_string(m_settings.maxSubscriptions) +
                                " subscriptions; try again later");
    }
    // Peers are told apart by address alone, without the port: several clients on one host share
    // the limit, and so do the callers without a TCP address, whose peer is "".
    const auto ofPeer = static_cast<std::size_t>(
        std::count_if(m_subscriptions.begin(), m_subscriptions.end(),
                      [&peer](const auto& entry) { return entry.second->Peer() == peer; }));
    if (ofPeer >= m_settings.maxSubscriptionsPerPeer)
    {
        throw RegistryError(503, prefix,
                            "this address holds its limit of " +
                                std::to_string(m_settings.maxSubscriptionsPerPeer) +
                                " subscriptions");
    }
    CORBA::ULongLong number = 0;
    // 0 is not given out as a number, and one still in use is drawn again.
    while (number == 0 || m_subscriptions.count(number) != 0)
    {
        number = m_random();
    }
    // Opened before the number goes back: the subscriber misses nothing from then on.
    const std::optional<server::EventLog::Reader> reader = m_events.Open();
    if (!reader)
    {
        throw RegistryError(503, prefix, "the daemon is stopping");
    }
    auto subscription = std::make_shared<Subscription>(number, prefix, peer, callback, m_settings,
                                                       m_events, *reader);
    // From here on the pusher runs, so a first batch may reach the subscriber before the number
    // returned by this call does.
    subscription->Start();
    m_subscriptions.emplace(number, std::move(subscription));
    return number;
}

void SubscriptionTable::Unsubscribe(CORBA::ULongLong number)
{
    std::shared_ptr<Subscription> subscription;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Removes ended subscriptions first, so the number of one that was dropped gets the 404
        // too.
        ReapEnded();
        const auto it = m_subscriptions.find(number);
        if (it == m_subscriptions.end())
        {
            throw RegistryError(404, "", "No such subscription: " + std::to_string(number));
        }
        // Taken out of the map under the lock but joined outside it: the join may last as long as
        // a push timeout, which would hold up the other subscribers' calls. A second call for the
        // same number finds no entry.
        subscription = std::move(it->second);
        m_subscriptions.erase(it);
    }
    subscription->RequestStop();
    subscription->Join();
}

void SubscriptionTable::Stop()
{
    std::map<CORBA::ULongLong, std::shared_ptr<Subscription>> ending;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Set under the same lock as the swap: a Subscribe comes either before it, and its
        // subscription is among those ended here, or after it, and is refused with 503.
        m_stopped = true;
        ending.swap(m_subscriptions);
    }
    // All at once: frozen subscribers hold the stop for one push timeout, not one each.
    for (auto& [number, subscription] : ending)
    {
        subscription->RequestStop();
    }
    for (auto& [number, subscription] : ending)
    {
        subscription->Join();
    }
}

} // namespace corba
