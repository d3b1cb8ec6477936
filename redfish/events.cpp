// Notifications as Redfish events, and the stream filter.
#include "redfish/events.hpp"

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "modules/action_events.hpp"
#include "modules/reading_cache.hpp"
#include "platform/bmc/bmc.hpp"
#include "platform/mci/notification.hpp"
#include "platform/server/answers.hpp"
#include "redfish/messages.hpp"
#include "redfish/resources.hpp"
#include "registry/tree_paths.hpp"

namespace redfish
{
namespace
{

using Json = nlohmann::json;

// Event ids count over the process, so a client that reconnects sees them go on.
std::atomic<unsigned long long> g_nextEventId{1};

// The messages of a reading beyond a threshold; the notification names the threshold's leaf
// (bmc::c_thresholdKinds).
struct LimitMessage
{
    // The value kept in m_beyond once this message was told. ThresholdOfBand must know it, because
    // its result is dereferenced unchecked.
    int band;
    const char* id;
    // Goes into the middle of the sentence built in SensorNotification, which puts the sensor and
    // its reading before it and the full stop after it.
    const char* text; // "above the %4 upper caution threshold", ...
    const char* severity;
};

// SensorNotification searches the rows by the name of the threshold's leaf and takes the first
// that matches, so a leaf without a row here produces no event.
constexpr LimitMessage c_limitMessages[] = {
    {bmc::c_bandAboveHighNonCritical, "ReadingAboveUpperCautionThreshold",
     "is above the %4 upper caution threshold", "Warning"},
    {bmc::c_bandAboveHighCritical, "ReadingAboveUpperCriticalThreshold",
     "is above the %4 upper critical threshold", "Critical"},
    {bmc::c_bandAboveHighNonRecoverable, "ReadingAboveUpperFatalThreshold",
     "is above the %4 upper fatal threshold", "Critical"},
    {bmc::c_bandBelowLowNonCritical, "ReadingBelowLowerCautionThreshold",
     "is below the %4 lower caution threshold", "Warning"},
    {bmc::c_bandBelowLowCritical, "ReadingBelowLowerCriticalThreshold",
     "is below the %4 lower critical threshold", "Critical"},
    {bmc::c_bandBelowLowNonRecoverable, "ReadingBelowLowerFatalThreshold",
     "is below the %4 lower fatal threshold", "Critical"},
};

// The stream's default format keeps six significant digits and drops trailing zeros: 45.0 gives
// "45", 45.25 stays "45.25" and 1234567 becomes "1.23457e+06".
std::string Number(double value)
{
    std::ostringstream text;
    text << value;
    return text.str();
}

// Makes the ISO 8601 form that Redfish uses: the blank at index 10, right after the ten characters
// of the date, becomes "T", and "Z" marks UTC. A text of another shape only gets the "Z".
std::string Timestamp(const istd::Time& time)
{
    std::string text = time.ToString(); // "YYYY-MM-DD hh:mm:ss.uuuuuu", UTC
    if (text.size() > 10 && text[10] == ' ')
    {
        text[10] = 'T';
    }
    return text + "Z";
}

// The frame of one message.
std::string Frame(const std::string& registry, const char* id, const std::string& message,
                  const std::vector<std::string>& args, const char* severity,
                  const std::string& origin, const istd::Time& time)
{
    // Taken only when a frame is really built, so a filtered notification uses no number. All
    // formatters draw on the one counter: the ids within a stream rise, but may have gaps. The
    // same number serves as the stream's id, the event's Id and its EventId.
    const std::string number = std::to_string(g_nextEventId.fetch_add(1));
    const Json event = {
        {"@odata.type", "#Event.v1_11_0.Event"},
        {"Id", number},
        {"Name", "Event"},
        {"Events", Json::array({{{"EventId", number},
                                 {"EventTimestamp", Timestamp(time)},
                                 {"MessageId", registry + "." + id},
                                 {"Message", message},
                                 {"MessageArgs", args},
                                 {"MessageSeverity", severity},
                                 {"OriginOfCondition", {{"@odata.id", origin}}}}})}};
    // A frame of server-sent events: the blank line ends it. The JSON has to stay on one line,
    // since a line break inside it would end the data field early.
    return "id: " + number + "\ndata: " + server::JsonText(event) + "\n\n";
}

// Frame puts these before the message's name, which gives a MessageId such as
// "SensorEvent.1.1.SensorReadingNormalRange".
constexpr const char* c_sensorEvent = "SensorEvent.1.1";
constexpr const char* c_resourceEvent = "ResourceEvent.1.4";

// Empty components are left out, so "/a//b/" gives "a" and "b" just as "a/b" does, and an empty
// path gives none. The formatter can therefore tell the kind of node by the number of parts alone.
std::vector<std::string> SplitPath(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size())
    {
        const std::size_t end = path.find('/', start);
        const std::size_t stop = end == std::string::npos ? path.size() : end;
        if (stop > start)
        {
            parts.push_back(path.substr(start, stop - start));
        }
        if (end == std::string::npos)
        {
            break;
        }
        start = end + 1;
    }
    return parts;
}

// The result points into STORAGE and holds only while that string lives unchanged. A value that is
// neither a string nor a double leaves STORAGE as the caller passed it.
const char* ValueText(const istd::Any& value, std::string& storage)
{
    if (const std::string* text = boost::any_cast<std::string>(&value))
    {
        storage = *text;
    }
    else if (const double* number = boost::any_cast<double>(&value))
    {
        storage = Number(*number);
    }
    return storage.c_str();
}

// Turns the notifications of one stream into frames. It remembers which sensors it has told as
// beyond a limit, so its output depends on what came before; it has no lock, so calls on one
// object must not overlap.
class Formatter
{
public:
    Formatter(EventFilter filter, EventContext context)
        : m_filter(std::move(filter)), m_context(std::move(context))
    {
    }

    // Chooses the handler by the depth and the fixed components of the path: five parts for a leaf
    // of a sensor, four for an action beside the sensors, two for a board, one for the fans.
    // Anything else appends nothing to OUT, and so do handlers that don't know the notification's
    // type.
    void operator()(const mci::Notification& notification, std::string& out)
    {
        const std::vector<std::string> parts = SplitPath(notification.path);
        if (parts.size() == 5 && parts[0] == tree_paths::c_boards &&
            parts[2] == tree_paths::c_sensors)
        {
            SensorNotification(notification, parts, out);
            return;
        }
        if (parts.size() == 4 && parts[0] == tree_paths::c_boards &&
            parts[2] == tree_paths::c_sensors)
        {
            ActionOnSensor(notification, parts, out); // power_down, shutdown
            return;
        }
        if (parts.size() == 2 && parts[0] == tree_paths::c_boards)
        {
            BoardNotification(notification, parts[1], out);
            return;
        }
        // Without a fan board there is no resource the event could name as its origin, so fan
        // notifications are dropped.
        if (parts.size() == 1 && parts[0] == tree_paths::c_fans && !m_context.fanBoard.empty())
        {
            FansNotification(notification, out);
        }
    }

private:
    // Reports changes of band, not readings. Crossing the caution limit stores its band and gives
    // one frame; further notifications of that limit are silent; one of the critical limit gives a
    // second frame. The first finite value notification after that gives the "normal range" frame
    // and forgets the sensor, so the values that follow are silent again.
    void SensorNotification(const mci::Notification& notification,
                            const std::vector<std::string>& parts, std::string& out)
    {
        const std::optional<bmc::SensorId> id = SensorIdOf(parts[3]);
        if (!id)
        {
            return;
        }
        const std::string origin = SensorPath(parts[1], *id);
        // The pointer form of any_cast gives null for a value that is not a double, where the
        // reference form would throw.
        const double* reading = boost::any_cast<double>(&notification.value);
        if (notification.type == mci::enums::eValueChanged)
        {
            // A value notification of a sensor told beyond a limit: it is back in its band.
            const auto told = m_beyond.find(origin);
            // A NaN or infinite reading does not prove that the sensor is back in its band. The
            // entry stays, so that the next finite reading can still report the return.
            if (told == m_beyond.end() || reading == nullptr || !std::isfinite(*reading))
            {
                return;
            }
            // Forgotten before the filter is asked, so the state follows the sensor whether or not
            // the stream wants its events.
            m_beyond.erase(told);
            if (!m_filter.Takes(origin))
            {
                return;
            }
            const Named named = Name(parts[1], *id);
            const std::vector<std::string> args{named.name, Number(*reading), named.units};
            out += Frame(c_sensorEvent, "SensorReadingNormalRange",
                         FillMessage("Sensor '%1' reading of %2 (%3) is within normal operating "
                                     "range.",
                                     args),
                         args, "OK", origin, notification.time);
            return;
        }
        if (notification.type != mci::enums::eLimitExceeded || reading == nullptr)
        {
            return;
        }
        // The notification carries no band, only the name of the threshold's leaf as the last part
        // of its path; the table leads from that name back to the band and its message.
        for (const LimitMessage& limit : c_limitMessages)
        {
            const bmc::ThresholdKind& kind = *bmc::ThresholdOfBand(limit.band);
            if (parts[4] != kind.name)
            {
                continue;
            }
            // A sensor not yet told gets a new entry with band 0, so the comparison below relies
            // on no row of the table having band 0.
            int& band = m_beyond[origin];
            if (band == limit.band)
            {
                return; // still beyond the same limit: told already
            }
            band = limit.band;
            if (!m_filter.Takes(origin))
            {
                return;
            }
            const Named named = Name(parts[1], *id);
            // The fourth argument, for %4, is the limit that was crossed: the kind holds a pointer
            // to member that picks it out of the sensor's limits.
            const std::vector<std::string> args{named.name, Number(*reading), named.units,
                                                Number((named.limits.*kind.limit).Converted())};
            // The upper caution row gives "Sensor '%1' reading of %2 (%3) is above the %4 upper
            // caution threshold." before the arguments go in. The joined string is a temporary
            // that lives to the end of this statement, so its c_str() is valid during the call.
            out += Frame(
                c_sensorEvent, limit.id,
                FillMessage(
                    (std::string("Sensor '%1' reading of %2 (%3) ") + limit.text + ".").c_str(),
                    args),
                args, limit.severity, origin, notification.time);
            return;
        }
    }

    // The type alone decides; the name of the action in the last part is not looked at. Both types
    // give the same message, and its origin is the chassis of the board, not a sensor, so a filter
    // on one sensor does not take it.
    void ActionOnSensor(const mci::Notification& notification,
                        const std::vector<std::string>& parts, std::string& out)
    {
        if (notification.type != action_events::ePowerDown &&
            notification.type != action_events::eShutdown)
        {
            return;
        }
        const std::string origin = ChassisPath(parts[1]);
        if (!m_filter.Takes(origin))
        {
            return;
        }
        const std::vector<std::string> args{origin};
        out += Frame(c_resourceEvent, "ResourcePoweredOff",
                     FillMessage("The resource '%1' has powered off.", args), args, "Critical",
                     origin, notification.time);
    }

    void BoardNotification(const mci::Notification& notification, const std::string& board,
                           std::string& out)
    {
        // One flag picks the message's name, text and severity together, so the three cannot
        // disagree; a type that is neither down nor up ends here.
        const bool down = notification.type == action_events::eBoardDown;
        if (!down && notification.type != action_events::eBoardUp)
        {
            return;
        }
        const std::string origin = ChassisPath(board);
        if (!m_filter.Takes(origin))
        {
            return;
        }
        std::vector<std::string> args{origin};
        out += Frame(c_resourceEvent,
                     down ? "ResourceStatusChangedCritical" : "ResourceStatusChangedOK",
                     FillMessage(down ? "The health of resource '%1' has changed to Critical."
                                      : "The health of resource '%1' has changed to OK.",
                                 args),
                     args, down ? "Critical" : "OK", origin, notification.time);
    }

    void FansNotification(const mci::Notification& notification, std::string& out)
    {
        const bool full = notification.type == action_events::eFansFullSpeed;
        if (!full && notification.type != action_events::eFansControlled)
        {
            return;
        }
        // The notification's path names no board, so the origin comes from the context given to
        // MakeEventFormatter.
        const std::string origin = ThermalSubsystemPath(m_context.fanBoard);
        if (!m_filter.Takes(origin))
        {
            return;
        }
        std::string why;
        const std::vector<std::string> args{origin};
        std::string message =
            FillMessage(full ? "The health of resource '%1' has changed to Warning."
                             : "The health of resource '%1' has changed to OK.",
                        args);
        // Appended after FillMessage has run, so a "%" in the reason is not taken for a
        // placeholder. The reason appears only in the message's text, not in its arguments.
        message += full ? std::string(" The fans run at full speed: ") +
                              ValueText(notification.value, why) + "."
                        : std::string(" The temperature control drives the fans again.");
        out += Frame(c_resourceEvent,
                     full ? "ResourceStatusChangedWarning" : "ResourceStatusChangedOK", message,
                     args, full ? "Warning" : "OK", origin, notification.time);
    }

    struct Named
    {
        std::string name;
        std::string units;
        bmc::SensorLimits limits;
    };
    // Only at a change of band, so the cache's lock is taken rarely.
    static Named Name(const std::string& board, bmc::SensorId id)
    {
        const auto sensor = ReadingCache::Instance().SensorOf(board, id);
        if (!sensor)
        {
            // A sensor the cache doesn't know still gets its event: it is named by board and
            // number, as in "a ID_7", with no units and default limits.
            return {board + " ID_" + std::to_string(id), "", {}};
        }
        return {sensor->name, ReadingUnits(*sensor), sensor->limits};
    }

    EventFilter m_filter;
    EventContext m_context;
    // An entry exists only from the first limit told until the return to the normal band.
    std::map<std::string, int> m_beyond; // sensor resource -> the band told
};

// Strips blanks only, not tabs. For "  a b " the first other character is at 2 and the last at 4,
// so three characters from 2 are kept: "a b".
std::string Trim(const std::string& text)
{
    const std::size_t begin = text.find_first_not_of(' ');
    if (begin == std::string::npos)
    {
        return {};
    }
    return text.substr(begin, text.find_last_not_of(' ') - begin + 1);
}

} // namespace

// The "/" after the prefix keeps siblings apart: with subordinates, "Chassis/a" takes
// "Chassis/a/Sensors/x" but not "Chassis/ab". The length is compared first, so the index stays
// inside ORIGIN. Without any origins the filter takes everything.
bool EventFilter::Takes(const std::string& origin) const
{
    if (origins.empty())
    {
        return true;
    }
    for (const std::string& wanted : origins)
    {
        if (origin == wanted ||
            (subordinates && origin.size() > wanted.size() &&
             origin.compare(0, wanted.size(), wanted) == 0 && origin[wanted.size()] == '/'))
        {
            return true;
        }
    }
    return false;
}

// Gives the registry path of a board when all origins name that same board, else an empty string,
// for example for origins on boards "a" and "b" or for no origins. It is coarser than the filter:
// an origin of one sensor still gives the whole board, and Takes decides on each event.
std::string EventFilter::RegistryPrefix() const
{
    const std::string chassis = std::string(c_root) + "/Chassis/";
    std::string board;
    for (const std::string& origin : origins)
    {
        if (origin.compare(0, chassis.size(), chassis) != 0)
        {
            return {};
        }
        const std::string rest = origin.substr(chassis.size());
        // "a/Sensors/x" gives "a"; without a "/" the whole rest is the name.
        const std::string name = rest.substr(0, rest.find('/'));
        // The fan board's ThermalSubsystem hears from "fans", outside the board's subtree.
        if (name.empty() || (!board.empty() && name != board) ||
            rest.find("/ThermalSubsystem") != std::string::npos)
        {
            return {};
        }
        board = name;
    }
    return board.empty() ? std::string() : tree_paths::BoardPath(board);
}

// Reads comparisons of the form "name eq value" joined by "and" or "or". Both joins are treated
// alike: the origins collect as alternatives, and the last SubordinateResources counts. On failure
// WHY says what was wrong; an empty text gives a filter without origins, which takes everything.
std::optional<EventFilter> ParseEventFilter(const std::string& text, std::string& why)
{
    std::string plain;
    for (const char c : text)
    {
        // Blanks in place of parentheses let the stream split "(OriginResource" into plain words;
        // the grouping itself has no effect.
        plain += (c == '(' || c == ')') ? ' ' : c;
    }
    EventFilter filter;
    std::istringstream words(plain);
    std::string name;
    // False where a comparison must start, true after a complete one, when the next word has to be
    // a join.
    bool expectJoin = false;
    while (words >> name)
    {
        if (expectJoin)
        {
            if (name != "and" && name != "or")
            {
                why = "expected and/or before " + name;
                return std::nullopt;
            }
            expectJoin = false;
            continue;
        }
        std::string op;
        // A missing word and a wrong operator end in the same message, because a failed read skips
        // the comparison.
        if (!(words >> op) || op != "eq")
        {
            why = "only 'eq' is supported, after " + name;
            return std::nullopt;
        }
        std::string value;
        if (!(words >> value))
        {
            why = "no value for " + name;
            return std::nullopt;
        }
        if (name == "OriginResource")
        {
            // A quoted path has no blanks, so one word holds it.
            if (value.size() < 2 || value.front() != '\'' || value.back() != '\'')
            {
                why = "OriginResource takes a quoted resource path";
                return std::nullopt;
            }
            std::string origin = Trim(value.substr(1, value.size() - 2));
            // Takes compares text exactly, so "Chassis/a/" must become "Chassis/a" to match. A
            // lone "/" is kept.
            while (origin.size() > 1 && origin.back() == '/')
            {
                origin.pop_back();
            }
            filter.origins.push_back(origin);
        }
        else if (name == "SubordinateResources")
        {
            if (value != "true" && value != "false")
            {
                why = "SubordinateResources takes true or false";
                return std::nullopt;
            }
            filter.subordinates = value == "true";
        }
        else
        {
            why = "only OriginResource and SubordinateResources filter the stream";
            return std::nullopt;
        }
        expectJoin = true;
    }
    return filter;
}

server::EventFormatter MakeEventFormatter(EventFilter filter, EventContext context)
{
    // Copies of the returned function share this one object and its record of bands told; with a
    // Formatter of its own, a copy could tell the same limit again.
    auto formatter = std::make_shared<Formatter>(std::move(filter), std::move(context));
    return [formatter](const mci::Notification& notification, std::string& out)
    {
        (*formatter)(notification, out);
    };
}

} // namespace redfish
