// Registry notifications and the hub that hands them to subscribers.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/istd/time.hpp"
#include "platform/istd/util.hpp"

namespace mci
{

namespace enums
{
enum NotificationType_e : int
{
    eValueChanged = 0,  // the node's value changed
    eLimitExceeded = 1, // a reading is beyond the limit this node carries
    eFirstOwnType = 2,  // an emitter numbers its own types from here on and names them
};
} // namespace enums

struct Notification
{
    std::string path; // of the node it was emitted on
    int type = 0;
    // The name of an emitter's own type ("power_down", ...): static text, null for the types
    // above.
    const char* event = nullptr;
    istd::Any value; // a double, an int or a std::string
    istd::Time time{7};
};

// Whether PATH is the node at PREFIX or below it, by whole components ("a/b1" holds "a/b1/x",
// not "a/b10"); "" holds everything. PREFIX is as SubscriptionPath gives it.
bool IsUnder(std::string_view prefix, std::string_view path);
// PATH as a subscription holds it: without leading and trailing "/".
std::string SubscriptionPath(const std::string& path);

// For a notification that is kept and reused: a double goes in place into a value that already
// holds one, so that it allocates nothing per use.
void SetDouble(istd::Any& value, double number);

// Called on the emitting thread (a worker, inside its pass): must not block or throw; queue the
// notification and return.
class NotificationSubscriber
{
public:
    virtual ~NotificationSubscriber() = default;
    virtual void OnNotification(const Notification& notification) = 0;
    // The notifications of BATCH that this subscriber's path takes, in order, at once; a
    // subscriber that can queue them together overrides it. By default one OnNotification each.
    virtual void OnNotifications(const std::vector<const Notification*>& batch);
    // The burst (NotificationHub::Burst) in which this subscriber took notifications ended; a
    // subscriber that holds back its wake-ups inside one gives them now.
    virtual void OnBurstEnd() {}
};

class NotificationHub
{
public:
    static NotificationHub& Instance();

    // Subscribes to the node at PATH and everything below it; components match whole
    // ("a/b1" does not receive "a/b10/..."); "" receives everything.
    void Subscribe(const std::string& path,
                   const std::shared_ptr<NotificationSubscriber>& subscriber);
    void Unsubscribe(const std::shared_ptr<NotificationSubscriber>& subscriber);
    // Cheap: lets emitters skip building a notification nobody receives.
    bool HasSubscribers() const;
    void Publish(const Notification& notification);
    // Publishes BATCH in order, each subscriber getting what it takes in one call: an emitter
    // with many notifications at once (a monitor pass over a board) hands them over together.
    void Publish(std::span<const Notification> batch);

    // While one lives on a thread, what that thread publishes forms a burst: subscribers may
    // hold back waking their consumers (InBurst), and each that took notifications is told once
    // at the end of the outermost one. An emitter with several batches in a row (a monitor pass,
    // board by board) so wakes each consumer once, not once per batch.
    class Burst
    {
    public:
        Burst();
        ~Burst();
        Burst(const Burst&) = delete;
        Burst& operator=(const Burst&) = delete;
    };
    // Whether the calling thread is inside a Burst.
    static bool InBurst();

private:
    NotificationHub();
    ~NotificationHub();
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace mci
