// Action events and their counters.
#include "modules/action_events.hpp"

#include <deque>
#include <mutex>

#include "modules/board_facts.hpp"
#include "platform/mci/notification.hpp"
#include "platform/metrics/metrics.hpp"
#include "registry/tree_paths.hpp"

namespace action_events
{
namespace
{

// Registered on the first call and kept in a static reference, so later calls reach the same
// family without registering it again. The other families below work the same way.
metrics::CounterFamily& PowerDowns()
{
    static metrics::CounterFamily& family = metrics::Registry::Default().AddCounter(
        "talvor_board_power_downs_total", "Boards powered off by the damage protection.",
        {"board"});
    return family;
}

metrics::CounterFamily& Shutdowns()
{
    static metrics::CounterFamily& family = metrics::Registry::Default().AddCounter(
        "talvor_board_shutdowns_total", "ICB shut-downs by the damage protection.", {"board"});
    return family;
}

metrics::CounterFamily& ProtectionDecisions()
{
    static metrics::CounterFamily& family = metrics::Registry::Default().AddCounter(
        "talvor_protection_decisions_total",
        "Damage protection decisions, by the board commanded and what came of the command.",
        {"board", "outcome"});
    return family;
}

// Every outcome a decision may have, so each counter is there at 0 before the first.
constexpr const char* c_protectionOutcomes[] = {"done", "refused", "still_on", "failed", "dry_run"};

metrics::CounterFamily& ClockCorrections()
{
    static metrics::CounterFamily& family = metrics::Registry::Default().AddCounter(
        "talvor_board_clock_corrections_total", "Board clocks set by the time synchronisation.",
        {"board"});
    return family;
}

std::mutex g_recentMutex;
std::deque<mci::Notification> g_recent; // the last c_keptActions, oldest first

// Keeps the event among the recent ones first and then publishes it, so RecentActions shows it
// even when nobody was subscribed.
void Tell(std::string path, ActionType_e type, istd::Any value)
{
    mci::Notification notification;
    notification.path = std::move(path);
    notification.type = type;
    notification.event = ActionName(type);
    notification.value = std::move(value);
    {
        std::lock_guard<std::mutex> lock(g_recentMutex);
        g_recent.push_back(notification);
        // With 50 events kept, the 51st is appended and the oldest dropped, which leaves 50 again.
        if (g_recent.size() > c_keptActions)
        {
            g_recent.pop_front();
        }
    }
    // Published after the lock is released, so a slow hand-over does not hold up RecentActions or
    // another worker's event.
    mci::NotificationHub& hub = mci::NotificationHub::Instance();
    if (hub.HasSubscribers())
    {
        hub.Publish(notification);
    }
}

// Fits only families whose single label is the board; the decisions counter has two labels and is
// incremented directly.
void Count(metrics::CounterFamily& family, const std::string& shortName)
{
    family.WithLabels({shortName}).Increment();
}

// Telling and counting must never throw into the worker that has just acted.
template <typename Step> void Safely(Step&& step) noexcept
{
    try
    {
        step();
    }
    catch (...)
    {
    }
}

} // namespace

const char* ActionName(ActionType_e type)
{
    switch (type)
    {
    case ePowerDown:
        return "power_down";
    case eShutdown:
        return "shutdown";
    case eFansFullSpeed:
        return "fans_full_speed";
    case eFansControlled:
        return "fans_controlled";
    case eClockSet:
        return "clock_set";
    case eBoardDown:
        return "board_down";
    case eBoardUp:
        return "board_up";
    case eProtection:
        return "protection";
    }
    // Reached only by a number outside the enumeration. Without a default case, a compiler can
    // point out an enumerator that was added but not named here.
    return "";
}

void BoardPoweredDown(const bmc::Board& board, bmc::SensorId id, double reading,
                      int result) noexcept
{
    Safely(
        [&]
        {
            // A command that was not accepted leaves the facts, the counter and the event list
            // untouched, so the board keeps the power state last known for it.
            if (result != 0)
            {
                return;
            }
            const std::string name = board.GetShortName();
            // The facts come first: should counting or telling throw, the board already shows as
            // off.
            BoardFacts::Instance().PoweredOff(name);
            Count(PowerDowns(), name);
            Tell(tree_paths::SensorPath(name, id), ePowerDown, reading);
        });
}

void IcbShutDown(const bmc::Board& icb, const bmc::Board& source, bmc::SensorId id, double reading,
                 int result) noexcept
{
    // Two boards are involved. The ICB gets the new power state and the count, while the event
    // goes on the path of the sensor of the source board that caused it, so a subscriber of the
    // ICB's own path is not told here.
    Safely(
        [&]
        {
            if (result != 0)
            {
                return;
            }
            BoardFacts::Instance().PoweredOff(icb.GetShortName());
            Count(Shutdowns(), icb.GetShortName());
            Tell(tree_paths::SensorPath(source.GetShortName(), id), eShutdown, reading);
        });
}

void ProtectionDecision(const bmc::Board& source, bmc::SensorId id,
                        const std::string& targetShortName, const char* outcome,
                        const std::string& text) noexcept
{
    Safely(
        [&]
        {
            // There is no test of the outcome, so a refused or failed command is counted and told
            // like a successful one. An outcome missing from c_protectionOutcomes would still be
            // counted, but without a zero sample beforehand.
            ProtectionDecisions().WithLabels({targetShortName, outcome}).Increment();
            Tell(tree_paths::SensorPath(source.GetShortName(), id), eProtection, text);
        });
}

void BoardPoweredOnAgain(const bmc::Board& board) noexcept
{
    // Asks the board again instead of just marking it on, and neither counts nor tells anything.
    // Learn lets no exception out, so Safely is not needed.
    BoardFacts::Instance().Learn(board);
}

void ClockSet(const bmc::Board& board, double differenceSeconds) noexcept
{
    Safely(
        [&]
        {
            const std::string name = board.GetShortName();
            Count(ClockCorrections(), name);
            // The sign follows controller minus board: 2.5 means the board was 2.5 seconds behind.
            Tell(tree_paths::BoardPath(name), eClockSet, differenceSeconds);
        });
}

// Turns repeated calls into events on change only. The calls "", "A", "A", "B", "" tell nothing,
// full speed for A, nothing, full speed for B, and then controlled with B as the reason that
// ended.
void FansFullSpeedReason(const std::string& reason) noexcept
{
    Safely(
        [&]
        {
            static std::mutex mutex;
            // Shared by all calls and empty at first, so an initial call without a reason counts
            // as no change.
            static std::string current;
            std::string ended;
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (reason == current)
                {
                    return;
                }
                // The old reason is saved before it is overwritten, because the controlled event
                // carries it. Both strings change under the lock; the telling happens after it.
                ended = std::move(current);
                current = reason;
            }
            if (reason.empty())
            {
                Tell(std::string(tree_paths::c_fans), eFansControlled, std::move(ended));
            }
            else
            {
                Tell(std::string(tree_paths::c_fans), eFansFullSpeed, reason);
            }
        });
}

// Does not compare with an earlier state: each call becomes an event, so the caller must call on
// changes only. The reason is ignored when the board is up.
void BoardState(const std::string& shortName, bool up, const std::string& why) noexcept
{
    Safely(
        [&]
        {
            if (up)
            {
                Tell(tree_paths::BoardPath(shortName), eBoardUp, istd::Any());
            }
            else
            {
                Tell(tree_paths::BoardPath(shortName), eBoardDown, why);
            }
        });
}

std::vector<mci::Notification> RecentActions()
{
    std::lock_guard<std::mutex> lock(g_recentMutex);
    // A copy made under the lock, so the caller can go through it while workers add events.
    return {g_recent.begin(), g_recent.end()};
}

void RegisterBoards(const std::vector<std::string>& shortNames) noexcept
{
    Safely(
        [&]
        {
            for (const std::string& name : shortNames)
            {
                // Asking for the labels without incrementing is what creates the sample at 0. Each
                // board gets eight: three plain counters and one for each of the five outcomes.
                PowerDowns().WithLabels({name});
                Shutdowns().WithLabels({name});
                ClockCorrections().WithLabels({name});
                for (const char* outcome : c_protectionOutcomes)
                {
                    ProtectionDecisions().WithLabels({name, outcome});
                }
            }
        });
}

} // namespace action_events
