/*
 * Checks how registry notifications, cached sensors and HTTP requests turn into Redfish events,
 * documents and answers. The event tests feed notifications to a formatter, which appends text
 * frames to a string, and parse those frames back into JSON. Threshold limits reach the formatter
 * through the process-wide ReadingCache, so the test that fills it also clears it. The session
 * table is driven with time points passed in by the test, so nothing waits. The access tests send
 * requests through redfish::Plan against a small registry tree and a token file, and follow one
 * session from login to deletion.
 */
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "modules/action_events.hpp"
#include "modules/reading_cache.hpp"
#include "platform/ireg/reg_node.hpp"
#include "platform/server/access.hpp"
#include "redfish/events.hpp"
#include "redfish/resources.hpp"
#include "redfish/routes.hpp"
#include "redfish/sessions.hpp"
#include "tests/registry/fake_bmc.hpp"

namespace
{

using Json = nlohmann::json;

// The value is a number here; a test that needs a text value overwrites the field afterwards.
mci::Notification Note(const std::string& path, int type, double value)
{
    mci::Notification notification;
    notification.path = path;
    notification.type = type;
    notification.value = value;
    return notification;
}

// Takes the JSON after each "data: " up to the end of its line; the 6 is the length of that
// marker. Only the first entry of a frame's "Events" array is kept, so the size of the result
// counts frames. Text without a frame gives an empty vector.
std::vector<Json> Events(const std::string& frames)
{
    std::vector<Json> events;
    std::size_t at = 0;
    while ((at = frames.find("data: ", at)) != std::string::npos)
    {
        const std::size_t end = frames.find('\n', at);
        events.push_back(Json::parse(frames.substr(at + 6, end - at - 6))["Events"][0]);
        at = end;
    }
    return events;
}

// A reading that stays beyond a limit pass after pass is told once per new band, and its
// return once; a stream filtered to another chassis hears none of it.
TEST(RedfishEvents, ThresholdCrossingsAreToldOncePerBandAndTheReturnIsTold)
{
    const std::string sensor = "boards/proc1/sensors/ID_1/";
    std::string all;
    std::string other;
    redfish::EventFilter elsewhere{{"/redfish/v1/Chassis/proc2"}, true};
    // A formatter remembers the band it last told for a sensor, so the whole sequence has to go
    // through the same object. The two formatters differ only in their filter.
    auto formatAll = redfish::MakeEventFormatter({}, {});
    auto formatOther = redfish::MakeEventFormatter(elsewhere, {});
    // Five notifications give three events: hnc at 72 enters the caution band, hnc at 73 stays in
    // it and is silent, hc at 85 enters the critical band, value 40 is the return to normal, and
    // value 41 repeats it and is silent.
    for (const mci::Notification& notification :
         {Note(sensor + "hnc", mci::enums::eLimitExceeded, 72),
          Note(sensor + "hnc", mci::enums::eLimitExceeded, 73),
          Note(sensor + "hc", mci::enums::eLimitExceeded, 85),
          Note(sensor + "value", mci::enums::eValueChanged, 40),
          Note(sensor + "value", mci::enums::eValueChanged, 41)})
    {
        formatAll(notification, all);
        formatOther(notification, other);
    }
    const std::vector<Json> events = Events(all);
    ASSERT_EQ(events.size(), 3U) << all;
    EXPECT_EQ(events[0]["MessageId"], "SensorEvent.1.1.ReadingAboveUpperCautionThreshold");
    EXPECT_EQ(events[0]["MessageSeverity"], "Warning");
    EXPECT_EQ(events[0]["OriginOfCondition"]["@odata.id"],
              "/redfish/v1/Chassis/proc1/Sensors/ID_1");
    EXPECT_EQ(events[1]["MessageId"], "SensorEvent.1.1.ReadingAboveUpperCriticalThreshold");
    EXPECT_EQ(events[2]["MessageId"], "SensorEvent.1.1.SensorReadingNormalRange");
    EXPECT_EQ(other, "");
}

// Each threshold leaf has its own message, which quotes that threshold's value as cached.
TEST(RedfishEvents, EachThresholdLeafIsToldWithItsMessageAndItsLimit)
{
    registry_test::FakeSensor sensor; // limits 1, 5, 10 below and 70, 80, 90 above
    // The cache is filled as a board's pass would do it: readings are gathered in an update, which
    // is then moved into the shared instance. The update's board name, proc1, is the one in the
    // notification paths below.
    ReadingCache::BoardUpdate update(bmc::Uri("proc", "1"), "proc1");
    update.Reading(sensor, sensor.value, sensor.GetLimits(), bmc::c_bandNormal);
    ReadingCache::Instance().Store(std::move(update));
    const struct
    {
        const char* leaf;
        const char* messageId;
        const char* limit;
    } rows[] = {
        {"hnc", "ReadingAboveUpperCautionThreshold", "70"},
        {"hc", "ReadingAboveUpperCriticalThreshold", "80"},
        {"hnr", "ReadingAboveUpperFatalThreshold", "90"},
        {"lnc", "ReadingBelowLowerCautionThreshold", "10"},
        {"lc", "ReadingBelowLowerCriticalThreshold", "5"},
        {"lnr", "ReadingBelowLowerFatalThreshold", "1"},
    };
    for (const auto& row : rows)
    {
        std::string out;
        // A new formatter for each row starts with no remembered band, so the row before cannot
        // silence this one.
        auto format = redfish::MakeEventFormatter({}, {});
        // The notification carries 0, which is none of the limits, so the limit checked below can
        // only come from the cache.
        format(Note(std::string("boards/proc1/sensors/ID_1/") + row.leaf,
                    mci::enums::eLimitExceeded, 0),
               out);
        const std::vector<Json> events = Events(out);
        ASSERT_EQ(events.size(), 1U) << row.leaf << ": " << out;
        EXPECT_EQ(events[0]["MessageId"], std::string("SensorEvent.1.1.") + row.messageId);
        // The fourth argument is the limit as text, without decimals: "70" for hnc.
        EXPECT_EQ(events[0]["MessageArgs"][3], row.limit) << row.leaf;
    }
    // The instance is shared by the whole process; readings left in it would be seen by later
    // tests.
    ReadingCache::Instance().Clear();
}

// What the daemon does is told on the resource it concerns.
TEST(RedfishEvents, ActionsAreResourceEventsOnTheirChassis)
{
    struct Case
    {
        mci::Notification notification;
        const char* messageId; // null: no event
        const char* origin;
    };
    mci::Notification down = Note("boards/proc2", action_events::eBoardDown, 0);
    // The daemon's own events carry their reason as text, so the number set by Note is replaced.
    down.value = std::string("no answer");
    mci::Notification full = Note("fans", action_events::eFansFullSpeed, 0);
    full.value = std::string("a control pass failed");
    // The origin is the resource concerned, not always the path notified: a power-down caused at
    // sensor ID_3 is told on the chassis proc2, and "fans" becomes the thermal subsystem of icb.
    // Setting the clock has no Redfish event at all.
    const Case cases[] = {
        {down, "ResourceEvent.1.4.ResourceStatusChangedCritical", "/redfish/v1/Chassis/proc2"},
        {Note("boards/proc2", action_events::eBoardUp, 0),
         "ResourceEvent.1.4.ResourceStatusChangedOK", "/redfish/v1/Chassis/proc2"},
        {Note("boards/proc2/sensors/ID_3", action_events::ePowerDown, 99),
         "ResourceEvent.1.4.ResourcePoweredOff", "/redfish/v1/Chassis/proc2"},
        {full, "ResourceEvent.1.4.ResourceStatusChangedWarning",
         "/redfish/v1/Chassis/icb/ThermalSubsystem"},
        {Note("boards/proc2", action_events::eClockSet, 0.5), nullptr, nullptr},
    };
    for (const Case& c : cases)
    {
        std::string out;
        // The second argument names the chassis on which an event for "fans" is placed. It is
        // needed because that path, unlike "boards/proc2", holds no board name.
        redfish::MakeEventFormatter({}, {"icb"})(c.notification, out);
        const std::vector<Json> events = Events(out);
        if (c.messageId == nullptr)
        {
            EXPECT_TRUE(events.empty()) << out;
            continue;
        }
        ASSERT_EQ(events.size(), 1U) << c.notification.path;
        EXPECT_EQ(events[0]["MessageId"], c.messageId);
        EXPECT_EQ(events[0]["OriginOfCondition"]["@odata.id"], c.origin);
    }
}

TEST(RedfishEvents, FilterParsesOriginsAndRefusesWhatItDoesNotKnow)
{
    std::string why;
    const auto one = redfish::ParseEventFilter(
        "(OriginResource eq '/redfish/v1/Chassis/proc1') and (SubordinateResources eq true)", why);
    ASSERT_TRUE(one) << why;
    // With subordinates included, a resource below the origin is taken as well. The match goes by
    // whole path components, so proc10 is not below proc1 although it starts with the same
    // characters.
    EXPECT_TRUE(one->Takes("/redfish/v1/Chassis/proc1/Sensors/ID_1"));
    EXPECT_FALSE(one->Takes("/redfish/v1/Chassis/proc10"));
    // One origin maps to one registry subtree, here "boards/proc1". With two origins, as further
    // down, the prefix is empty and does not narrow anything.
    EXPECT_EQ(one->RegistryPrefix(), "boards/proc1");

    // Without the SubordinateResources term the filter takes the origin alone, not what lies below
    // it.
    const auto exact =
        redfish::ParseEventFilter("OriginResource eq '/redfish/v1/Chassis/proc1'", why);
    ASSERT_TRUE(exact);
    EXPECT_FALSE(exact->Takes("/redfish/v1/Chassis/proc1/Sensors/ID_1"));

    const auto two = redfish::ParseEventFilter("OriginResource eq '/redfish/v1/Chassis/a' or "
                                               "OriginResource eq '/redfish/v1/Chassis/b'",
                                               why);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->RegistryPrefix(), "");

    // In order: an unknown property, an unknown operator, a value without quotes, two terms with
    // nothing joining them, a value that is no boolean, and an expression cut off after the
    // property.
    for (const char* bad : {"MessageId eq 'x'", "OriginResource ne '/a'", "OriginResource eq /a",
                            "OriginResource eq '/a' OriginResource eq '/b'",
                            "SubordinateResources eq maybe", "OriginResource"})
    {
        EXPECT_FALSE(redfish::ParseEventFilter(bad, why)) << bad;
    }
}

TEST(RedfishSensor, ThresholdsMapOneToOneAndHealthFollowsTheBand)
{
    ReadingCache::CachedSensor sensor;
    sensor.id = 7;
    sensor.name = "CPU";
    sensor.type = bmc::eTemperatureSensor;
    sensor.reading = bmc::SensorReading(71.5);
    // The lower critical and lower non-recoverable limits stay unset. The whole "Thresholds"
    // object is compared below, so an unset limit must be left out, not written as null or zero.
    sensor.limits.lowNonCritical = bmc::SensorReading(5);
    sensor.limits.highNonCritical = bmc::SensorReading(70);
    sensor.limits.highCritical = bmc::SensorReading(80);
    sensor.limits.highNonRecoverable = bmc::SensorReading(90);
    // The band is set by hand because health is taken from it, not worked out again from 71.5
    // against the limit of 70.
    sensor.band = bmc::c_bandAboveHighNonCritical;
    Json document = redfish::Sensor("proc1", sensor);
    EXPECT_EQ(document["@odata.id"], "/redfish/v1/Chassis/proc1/Sensors/ID_7");
    EXPECT_EQ(document["Reading"], 71.5);
    EXPECT_EQ(document["ReadingUnits"], "Cel");
    EXPECT_EQ(document["Thresholds"],
              Json::parse(R"({"LowerCaution": {"Reading": 5.0}, "UpperCaution": {"Reading": 70.0},
                              "UpperCritical": {"Reading": 80.0}, "UpperFatal": {"Reading": 90.0}})"));
    EXPECT_EQ(document["Status"]["Health"], "Warning");

    // Health has fewer steps than there are bands: non-critical on either side is Warning, while
    // critical and non-recoverable are both Critical. The reading stays at 71.5 throughout, which
    // shows that the band alone decides.
    for (const auto& [band, health] : {std::pair<int, const char*>{bmc::c_bandNormal, "OK"},
                                       {bmc::c_bandBelowLowNonCritical, "Warning"},
                                       {bmc::c_bandAboveHighCritical, "Critical"},
                                       {bmc::c_bandBelowLowNonRecoverable, "Critical"}})
    {
        sensor.band = band;
        EXPECT_EQ(redfish::Sensor("proc1", sensor)["Status"]["Health"], health) << band;
    }
    // A sensor without a reading gives no number and changes its State, not just its Health.
    sensor.band = bmc::c_bandNoReading;
    sensor.reading = bmc::SensorReading();
    document = redfish::Sensor("proc1", sensor);
    EXPECT_TRUE(document["Reading"].is_null());
    EXPECT_EQ(document["Status"]["State"], "UnavailableOffline");
}

TEST(RedfishSessions, IdleSessionsEndAndTheTableStaysBounded)
{
    redfish::SessionTable table;
    const auto start = redfish::SessionTable::Clock::time_point() + std::chrono::hours(1);
    const auto first = table.Open("ops", "10.0.0.1", start);
    // A successful Use returns the session's id and counts as activity at the time passed in.
    EXPECT_EQ(table.Use(first.token, start + std::chrono::seconds(10)), first.id);
    EXPECT_FALSE(table.Use(first.token + "x", start));
    // The last use was at 10 s, so this is exactly c_idleTimeout later, and the session is already
    // over: the limit itself counts as expired.
    EXPECT_FALSE(table.Use(first.token, start + std::chrono::seconds(10) +
                                            redfish::SessionTable::c_idleTimeout));

    // The <= opens one session more than the table may hold. Opening the last one must not fail or
    // grow the table.
    for (std::size_t i = 0; i <= redfish::SessionTable::c_maxSessions; ++i)
    {
        table.Open("ops", "10.0.0.1", start + std::chrono::seconds(i));
    }
    // The count is taken 100 s after the start, so it also relies on an idle timeout long enough
    // to keep the earlier sessions alive until then.
    const auto ids = table.Ids(start + std::chrono::seconds(100));
    EXPECT_EQ(ids.size(), redfish::SessionTable::c_maxSessions);
}

// Who may ask what: the service root and the login need nothing; everything else a trusted
// address, the token or a session; a session ends with its DELETE.
class RedfishAccess : public testing::Test
{
protected:
    // Builds a registry with the single board proc1, since Add returns the node it added and can
    // be chained. The process id in the directory name keeps test processes running at once apart.
    RedfishAccess() : m_root(std::make_shared<ireg::RegNode>("", 0))
    {
        m_root->Add(std::make_shared<ireg::RegNode>("boards", 0))
            ->Add(std::make_shared<ireg::RegNode>("proc1", 0));
        m_dir =
            std::filesystem::temp_directory_path() / ("redfish-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
        const std::string file = (m_dir / "token").string();
        // The temporary stream closes at the end of this statement, so the token is on disk before
        // the mode is narrowed to the owner and the policy loads it. The newline is not part of
        // the token: the login below succeeds without it.
        std::ofstream(file) << "s3cret\n";
        ::chmod(file.c_str(), 0600);
        m_access.LoadTokenFile(file);
    }
    ~RedfishAccess() override { std::filesystem::remove_all(m_dir); }

    // Sends one request through the Redfish plan as a peer that is not a trusted address, so
    // access depends on authToken alone. The answer is expected at once, not as a job, because
    // only dispatch.answer is returned.
    server::RouteResponse Ask(const std::string& method, const std::string& path,
                              const std::string& body = "", const std::string& authToken = "")
    {
        server::RouteRequest request;
        request.method = method;
        request.path = path;
        request.body = body;
        request.peer = "10.0.0.9";
        request.authToken = authToken;
        request.access = &m_access;
        server::Dispatch dispatch = redfish::Plan(std::move(request), *m_root, "seed");
        EXPECT_EQ(dispatch.kind, server::Dispatch::Kind_e::eAnswer);
        return dispatch.answer;
    }

    // Names are compared exactly, including case, and the first match wins. A missing header gives
    // an empty string, which is why the token is checked for emptiness before it is used.
    static std::string Header(const server::RouteResponse& response, const std::string& name)
    {
        for (const auto& [key, value] : response.headers)
        {
            if (key == name)
            {
                return value;
            }
        }
        return {};
    }

    std::shared_ptr<mci::TreeNode> m_root;
    server::AccessPolicy m_access;
    std::filesystem::path m_dir;
};

TEST_F(RedfishAccess, SessionOpenedWithTheTokenReadsUntilDeleted)
{
    EXPECT_EQ(Ask("GET", "/redfish/v1").status, 200);
    const server::RouteResponse refused = Ask("GET", "/redfish/v1/Chassis");
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(Json::parse(refused.body)["error"]["code"], "Base.1.22.0.NoValidSession");
    EXPECT_EQ(Ask("POST", "/redfish/v1/SessionService/Sessions",
                  R"({"UserName": "ops", "Password": "wrong"})")
                  .status,
              401);
    // A body that is not JSON is a bad request, told apart from a wrong password, which gives 401.
    EXPECT_EQ(Ask("POST", "/redfish/v1/SessionService/Sessions", "{not json").status, 400);

    const server::RouteResponse login = Ask("POST", "/redfish/v1/SessionService/Sessions",
                                            R"({"UserName": "ops", "Password": "s3cret"})");
    ASSERT_EQ(login.status, 201);
    const std::string token = Header(login, "X-Auth-Token");
    // The location is a path, not a full URL, so it can be used as it stands for the DELETE.
    // Searching backwards from position 0 tests that the string starts with the prefix.
    const std::string location = Header(login, "Location");
    ASSERT_FALSE(token.empty());
    EXPECT_EQ(location.rfind("/redfish/v1/SessionService/Sessions/", 0), 0U);

    const server::RouteResponse chassis = Ask("GET", "/redfish/v1/Chassis", "", token);
    ASSERT_EQ(chassis.status, 200);
    EXPECT_EQ(Json::parse(chassis.body)["Members"][0]["@odata.id"], "/redfish/v1/Chassis/proc1");
    // With a valid session an unknown chassis is 404; without one, the collection itself already
    // gave 401.
    EXPECT_EQ(Ask("GET", "/redfish/v1/Chassis/nope", "", token).status, 404);

    // The session is ended with its own token, and the same token must be refused straight
    // afterwards.
    EXPECT_EQ(Ask("DELETE", location, "", token).status, 204);
    EXPECT_EQ(Ask("GET", "/redfish/v1/Chassis", "", token).status, 401);
}

} // namespace
