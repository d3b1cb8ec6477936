// CORBA subscriptions: each reads the notifications below its prefix from the server's event log
// (what the event streams read, fed by the notification hub) at its own pace and pushes them to
// its subscriber's callback from a thread of its own, so a subscriber that is slow, stopped or
// gone holds only its thread and a position in the log, never an emitter, a pass or another
// subscriber. One that falls behind the log's start gets the latest value of each node instead
// of the values in between, and the batch counts those replaced.
//
// A push that fails or is not answered within the push timeout ends the subscription, with a
// log line; so does falling so far behind that values it follows are gone.
// Thread-safe: called on the ORB's upcall threads; Stop from the module's stop.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>

#include "idl/talvor_registry.hh"
#include "platform/corba/corba_settings.hpp"
#include "platform/server/event_log.hpp"

namespace corba
{

class Subscription;

class SubscriptionTable
{
public:
    SubscriptionTable(const CorbaSettings& settings, server::EventLog& events);
    ~SubscriptionTable(); // Stop
    SubscriptionTable(const SubscriptionTable&) = delete;
    SubscriptionTable& operator=(const SubscriptionTable&) = delete;

    // The new subscription's number (hard to guess: only its holder should end it). Raises
    // reg::Error 503 when the table or PEER holds its limit of subscriptions, or it stopped.
    CORBA::ULongLong Subscribe(const std::string& prefix,
                               Talvor::Registry::SubscriberV1_ptr callback,
                               const std::string& peer);
    // Raises reg::Error 404 for a number that is not (or no longer) a subscription.
    void Unsubscribe(CORBA::ULongLong number);
    // Ends every subscription and takes no more; waits for pushes under way (each bounded by
    // the push timeout).
    void Stop();

private:
    // With M_MUTEX held: drops the subscriptions that ended by themselves.
    void ReapEnded();

    const CorbaSettings m_settings;
    server::EventLog& m_events;
    std::mutex m_mutex;
    std::map<CORBA::ULongLong, std::shared_ptr<Subscription>> m_subscriptions;
    std::mt19937_64 m_random;
    bool m_stopped = false;
};

} // namespace corba
