// The Redfish documents of boards, sensors, fans, events and sessions.
#include "redfish/resources.hpp"

#include <array>
#include <charconv>
#include <cmath>

#include <openssl/evp.h>

#include "redfish/messages.hpp"
#include "redfish/sessions.hpp"
#include "registry/fan_node.hpp"
#include "registry/tree_paths.hpp"

namespace redfish
{
namespace
{

using Json = nlohmann::json;

// The double braces matter: they make an object with one member, while a single pair would make
// the two-element array ["@odata.id", path]. The path goes in as it is, without URL escaping.
Json Link(const std::string& path)
{
    return {{"@odata.id", path}};
}

// JSON has no notation for NaN or infinity. NaN also survives the rpm and percent arithmetic
// below, so callers can convert first and pass the result here.
Json NumberOrNull(double value)
{
    return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// Validity is tested before the conversion is asked for. An invalid reading and one that converts
// to a non-finite number both end as null.
Json ReadingOrNull(const bmc::SensorReading& reading)
{
    return reading.IsValid() ? NumberOrNull(reading.Converted()) : Json(nullptr);
}

// The default takes in every band not listed, including c_bandNoReading. Callers must sort out a
// missing reading first, as SensorStatus and BoardHealth do, or it would be reported as Critical.
const char* HealthOfBand(int band)
{
    switch (band)
    {
    case bmc::c_bandNormal:
        return "OK";
    case bmc::c_bandBelowLowNonCritical:
    case bmc::c_bandAboveHighNonCritical:
        return "Warning";
    default:
        return "Critical";
    }
}

// Without a reading only the State is given and Health is left out, since nothing is known about
// the sensor's condition.
Json SensorStatus(const ReadingCache::CachedSensor& sensor)
{
    if (sensor.band == bmc::c_bandNoReading)
    {
        return {{"State", "UnavailableOffline"}};
    }
    return {{"State", "Enabled"}, {"Health", HealthOfBand(sensor.band)}};
}

// Returns null for types without a name here, and Sensor then omits the property. A type added
// here normally needs its unit in ReadingUnits too.
const char* ReadingType(bmc::SensorType_e type)
{
    switch (type)
    {
    case bmc::eTemperatureSensor:
        return "Temperature";
    case bmc::eVoltageSensor:
        return "Voltage";
    case bmc::eCurrentSensor:
        return "Current";
    case bmc::ePowerSensor:
        return "Power";
    case bmc::eFanSensor:
        return "Rotational";
    default:
        return nullptr;
    }
}

// MEMBERS holds the last path segments, not full paths: "/x" with {"a", "b"} gives links to "/x/a"
// and "/x/b", in the order received.
Json Collection(const std::string& path, const char* type, const char* name,
                const std::vector<std::string>& members)
{
    // Starting from array() makes an empty collection serialise as [] with a count of 0; a default
    // Json would be null.
    Json list = Json::array();
    for (const std::string& member : members)
    {
        list.push_back(Link(path + "/" + member));
    }
    // Elements of a braced list are evaluated from left to right, so the count is read before the
    // list is moved away. Putting "Members" ahead of the count would break it.
    return {{"@odata.id", path},
            {"@odata.type", type},
            {"Name", name},
            {"Members@odata.count", list.size()},
            {"Members", std::move(list)}};
}

// The mean of the fans' MEMBER where it is known; NaN when nowhere.
double MeanOf(const std::vector<FanFacts>& fans, double FanFacts::*member)
{
    double sum = 0.0;
    std::size_t count = 0;
    for (const FanFacts& fan : fans)
    {
        // One NaN in the sum would make the whole mean NaN, so fans with an unknown value are left
        // out of both sum and count.
        if (std::isfinite(fan.*member))
        {
            sum += fan.*member;
            ++count;
        }
    }
    // The divisor is the number of known values, not of fans: 3000, NaN and 5000 give 4000. The
    // NaN for "none known" reaches the client as null through NumberOrNull.
    return count > 0 ? sum / static_cast<double>(count) : std::nan("");
}

// The only test is whether the speed is known. A fan that reports 0 rpm is therefore Enabled and
// OK.
Json FanStatus(const FanFacts& fan)
{
    if (!std::isfinite(fan.speedRpm))
    {
        return {{"State", "UnavailableOffline"}};
    }
    return {{"State", "Enabled"}, {"Health", "OK"}};
}

} // namespace

// The scale runs linearly from 0 rpm, not from FanNode::c_minSpeed, so half of c_maxSpeed is 50
// percent. Nothing is clamped: a fan above c_maxSpeed shows more than 100, and NaN stays NaN.
double RpmToPercent(double rpm)
{
    return rpm * 100.0 / static_cast<double>(FanNode::c_maxSpeed);
}

// The inverse of RpmToPercent, so 25 percent is a quarter of c_maxSpeed. It neither rounds nor
// limits the result; the permitted range is the one FanSpeedControl publishes as AllowableMin and
// AllowableMax.
double PercentToRpm(double percent)
{
    return percent * static_cast<double>(FanNode::c_maxSpeed) / 100.0;
}

// Builds a version 5 (name-based, SHA-1) UUID. The same seed and name give the same UUID on each
// call, so identifiers outlast a restart without being stored, as long as the seed stays the same.
// Changing the text prefix or the separator would change every identifier.
std::string NameUuid(const std::string& seed, const std::string& name)
{
    // The URL namespace of RFC 4122, under which the seed and name form one URL-like text.
    static constexpr std::array<unsigned char, 16> c_namespace{0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad,
                                                               0x11, 0xd1, 0x80, 0xb4, 0x00, 0xc0,
                                                               0x4f, 0xd4, 0x30, 0xc8};
    // The iterator range copies all 16 bytes, including the zero byte in the middle, where
    // construction from a C string would stop.
    std::string input(c_namespace.begin(), c_namespace.end());
    input += "talvor-platformd:" + seed + "/" + name;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // SHA-1 yields 20 bytes, of which the UUID uses the first 16.
    EVP_Digest(input.data(), input.size(), digest, &size, EVP_sha1(), nullptr);
    // The upper half of byte 6 is the UUID version, here 5: 0xA7 becomes 0x57.
    digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
    // The two top bits of byte 8 become 10, the RFC 4122 variant: 0xE5 becomes 0xA5.
    digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
    static constexpr char c_hex[] = "0123456789abcdef";
    std::string uuid;
    for (int i = 0; i < 16; ++i)
    {
        // Hyphens before bytes 4, 6, 8 and 10 group the 32 hex digits as 8-4-4-4-12.
        if (i == 4 || i == 6 || i == 8 || i == 10)
        {
            uuid += '-';
        }
        uuid += c_hex[digest[i] >> 4];
        uuid += c_hex[digest[i] & 0xF];
    }
    return uuid;
}

// The sensor, thermal and control paths all start from this one, so a link and the "@odata.id" of
// its target stay equal. BOARD is inserted without URL escaping.
std::string ChassisPath(const std::string& board)
{
    return std::string(c_root) + "/Chassis/" + board;
}

// The last segment comes from SensorNodeName, which SensorCollection also uses for its members.
// SensorIdOf turns such a segment back into an id.
std::string SensorPath(const std::string& board, bmc::SensorId id)
{
    return ChassisPath(board) + "/Sensors/" + tree_paths::SensorNodeName(id);
}

std::string ThermalSubsystemPath(const std::string& board)
{
    return ChassisPath(board) + "/ThermalSubsystem";
}

std::string FanSpeedControlPath(const std::string& board)
{
    return ChassisPath(board) + "/Controls/" + c_fanSpeedControl;
}

std::string SessionPath(const std::string& id)
{
    return std::string(c_root) + "/SessionService/Sessions/" + id;
}

// The session collection is linked directly under "Links" as well, where Redfish clients look for
// it in order to log in without first reading the SessionService.
Json ServiceRoot(const std::string& uuid)
{
    const std::string root = c_root;
    return {{"@odata.id", root},
            {"@odata.type", "#ServiceRoot.v1_20_0.ServiceRoot"},
            {"Id", "RootService"},
            {"Name", "Root Service"},
            {"RedfishVersion", "1.22.0"},
            {"UUID", uuid},
            {"Chassis", Link(root + "/Chassis")},
            {"EventService", Link(root + "/EventService")},
            {"SessionService", Link(root + "/SessionService")},
            {"Links", {{"Sessions", Link(root + "/SessionService/Sessions")}}}};
}

Json ChassisCollection(const std::vector<std::string>& boards)
{
    return Collection(std::string(c_root) + "/Chassis", "#ChassisCollection.ChassisCollection",
                      "Chassis Collection", boards);
}

// The result is the worst health among the sensors: a Warning is kept while the scan goes on, and
// the first Critical ends it. Bands of normal, non-critical and no reading together give
// "Warning". A board that is down is Critical whatever its sensors last said, and one that is up
// without sensors is OK.
std::string BoardHealth(const ReadingCache::CachedBoard& board)
{
    if (!board.up)
    {
        return "Critical";
    }
    std::string health = "OK";
    for (const ReadingCache::CachedSensor& sensor : board.sensors)
    {
        // Normal sensors must not overwrite an earlier Warning with OK. Sensors without a reading
        // are skipped because HealthOfBand would count them as Critical.
        if (sensor.band == bmc::c_bandNoReading || sensor.band == bmc::c_bandNormal)
        {
            continue;
        }
        health = HealthOfBand(sensor.band);
        if (health == "Critical")
        {
            break;
        }
    }
    return health;
}

// Members that depend on known facts are added after the fixed ones, so an unknown model or power
// state is absent from the document rather than empty.
Json Chassis(const ChassisFacts& facts)
{
    const std::string path = ChassisPath(facts.name);
    Json document = {{"@odata.id", path},
                     {"@odata.type", "#Chassis.v1_28_0.Chassis"},
                     {"Id", facts.name},
                     {"Name", facts.device.empty() ? facts.name : facts.device},
                     {"ChassisType", "Card"},
                     {"UUID", facts.uuid},
                     {"Sensors", Link(path + "/Sensors")},
                     {"Thermal", Link(path + "/Thermal")},
                     {"Links", {{"ManagedBy", Json::array()}, {"ComputerSystems", Json::array()}}}};
    if (!facts.type.empty())
    {
        document["Model"] = facts.type;
    }
    // Only the exact text "ON" counts as on. Any other non-empty text gives "Off", and an empty
    // one leaves PowerState out.
    if (facts.power == "ON")
    {
        document["PowerState"] = "On";
    }
    else if (!facts.power.empty())
    {
        document["PowerState"] = "Off";
    }
    // A board with nothing cached yet is "Starting", and one cached but down is
    // "UnavailableOffline"; both are Critical. This test also guards the dereference of
    // facts.cached in the other branch.
    if (!facts.cached || !facts.cached->up)
    {
        document["Status"] = {{"State", facts.cached ? "UnavailableOffline" : "Starting"},
                              {"Health", "Critical"}};
    }
    else
    {
        document["Status"] = {{"State", "Enabled"}, {"Health", BoardHealth(*facts.cached)}};
    }
    // Only a board that carries fans links to these two resources.
    if (facts.carriesFans)
    {
        document["ThermalSubsystem"] = Link(path + "/ThermalSubsystem");
        document["Controls"] = Link(path + "/Controls");
    }
    return document;
}

// Accepts the sensor prefix followed by a decimal number and nothing else: the prefix plus "12"
// gives 12, while "12x" or a bare prefix gives nullopt. The caller still has to check that a
// sensor with that id exists.
std::optional<bmc::SensorId> SensorIdOf(const std::string& resource)
{
    constexpr std::string_view c_prefix = tree_paths::c_sensorPrefix;
    // The "<=" demands at least one character after the prefix, which the look at *begin further
    // down relies on.
    if (resource.size() <= c_prefix.size() || resource.compare(0, c_prefix.size(), c_prefix) != 0)
    {
        return std::nullopt;
    }
    bmc::SensorId id = 0;
    const char* begin = resource.data() + c_prefix.size();
    const char* end = resource.data() + resource.size();
    const auto [rest, error] = std::from_chars(begin, end, id);
    // from_chars stops quietly at the first non-digit, so rest must have reached the end. A number
    // too large for SensorId sets the error. The sign test refuses "-1", which from_chars would
    // accept for a signed type.
    if (error != std::errc() || rest != end || *begin == '-' || *begin == '+')
    {
        return std::nullopt;
    }
    return id;
}

// Known types get a fixed unit code whatever text the sensor carries; the sensor's own units serve
// only for the other types.
std::string ReadingUnits(const ReadingCache::CachedSensor& sensor)
{
    switch (sensor.type)
    {
    case bmc::eTemperatureSensor:
        return "Cel";
    case bmc::eVoltageSensor:
        return "V";
    case bmc::eCurrentSensor:
        return "A";
    case bmc::ePowerSensor:
        return "W";
    case bmc::eFanSensor:
        return "{rev}/min";
    default:
        return sensor.units;
    }
}

Json SensorCollection(const std::string& board,
                      const std::vector<ReadingCache::CachedSensor>& sensors)
{
    std::vector<std::string> ids;
    ids.reserve(sensors.size());
    for (const ReadingCache::CachedSensor& sensor : sensors)
    {
        ids.push_back(tree_paths::SensorNodeName(sensor.id));
    }
    return Collection(ChassisPath(board) + "/Sensors", "#SensorCollection.SensorCollection",
                      "Sensors", ids);
}

// Unknown values are treated in two ways: a missing reading is shown as null, while a missing
// limit or reading type is left out.
Json Sensor(const std::string& board, const ReadingCache::CachedSensor& sensor)
{
    Json thresholds = Json::object();
    const auto add = [&thresholds](const char* name, const bmc::SensorReading& limit)
    {
        // A limit the sensor does not have is omitted, since a null or 0 could be taken for a real
        // threshold. When none is valid, Thresholds is an empty object.
        if (limit.IsValid() && std::isfinite(limit.Converted()))
        {
            thresholds[name] = {{"Reading", limit.Converted()}};
        }
    };
    // The limit names map by severity: non-critical to Caution, critical to Critical and
    // non-recoverable to Fatal. All six must be added before thresholds is moved into the
    // document.
    add("LowerCaution", sensor.limits.lowNonCritical);
    add("LowerCritical", sensor.limits.lowCritical);
    add("LowerFatal", sensor.limits.lowNonRecoverable);
    add("UpperCaution", sensor.limits.highNonCritical);
    add("UpperCritical", sensor.limits.highCritical);
    add("UpperFatal", sensor.limits.highNonRecoverable);
    Json document = {{"@odata.id", SensorPath(board, sensor.id)},
                     {"@odata.type", "#Sensor.v1_12_0.Sensor"},
                     {"Id", tree_paths::SensorNodeName(sensor.id)},
                     {"Name", sensor.name},
                     {"Reading", ReadingOrNull(sensor.reading)},
                     {"ReadingUnits", ReadingUnits(sensor)},
                     {"Status", SensorStatus(sensor)},
                     {"Thresholds", std::move(thresholds)}};
    // The null test is needed because a JSON string cannot be made from a null pointer.
    if (const char* type = ReadingType(sensor.type))
    {
        document["ReadingType"] = type;
    }
    return document;
}

// Puts temperatures and fans into one document, where each entry is addressed by a fragment of
// this path instead of having a resource of its own.
Json Thermal(const std::string& board, const std::vector<ReadingCache::CachedSensor>& sensors,
             const std::vector<FanFacts>& fans)
{
    const std::string path = ChassisPath(board) + "/Thermal";
    Json temperatures = Json::array();
    for (const ReadingCache::CachedSensor& sensor : sensors)
    {
        if (sensor.type != bmc::eTemperatureSensor)
        {
            continue;
        }
        // The index is the size before the entry is appended, so it equals the entry's place in
        // the array. It counts temperature sensors only: for voltage, temperature, temperature the
        // entries are 0 and 1. MemberId carries the stable sensor name, as an index can shift when
        // the sensor list changes.
        Json entry = {{"@odata.id", path + "#/Temperatures/" + std::to_string(temperatures.size())},
                      {"MemberId", tree_paths::SensorNodeName(sensor.id)},
                      {"Name", sensor.name},
                      {"SensorNumber", sensor.id},
                      {"ReadingCelsius", ReadingOrNull(sensor.reading)},
                      {"Status", SensorStatus(sensor)},
                      {"RelatedItem", Json::array({Link(ChassisPath(board))})}};
        // The same omission rule as in Sensor, but this schema wants each limit as a plain number
        // in the entry, not as an object with a "Reading".
        const auto add = [&entry](const char* name, const bmc::SensorReading& limit)
        {
            if (limit.IsValid() && std::isfinite(limit.Converted()))
            {
                entry[name] = limit.Converted();
            }
        };
        add("LowerThresholdNonCritical", sensor.limits.lowNonCritical);
        add("LowerThresholdCritical", sensor.limits.lowCritical);
        add("LowerThresholdFatal", sensor.limits.lowNonRecoverable);
        add("UpperThresholdNonCritical", sensor.limits.highNonCritical);
        add("UpperThresholdCritical", sensor.limits.highCritical);
        add("UpperThresholdFatal", sensor.limits.highNonRecoverable);
        temperatures.push_back(std::move(entry));
    }
    Json fanList = Json::array();
    for (const FanFacts& fan : fans)
    {
        // The argument is built before push_back runs, so size() is again the index of the new
        // entry.
        fanList.push_back({{"@odata.id", path + "#/Fans/" + std::to_string(fanList.size())},
                           {"MemberId", fan.name},
                           {"Name", fan.name},
                           {"Reading", NumberOrNull(fan.speedRpm)},
                           {"ReadingUnits", "RPM"},
                           {"Status", FanStatus(fan)}});
    }
    return {{"@odata.id", path},
            {"@odata.type", "#Thermal.v1_7_3.Thermal"},
            {"Id", "Thermal"},
            {"Name", "Thermal"},
            {"Temperatures", std::move(temperatures)},
            {"Fans", std::move(fanList)}};
}

// The status is constant and does not reflect the fans; their state is found in the Fan documents.
Json ThermalSubsystem(const std::string& board)
{
    const std::string path = ThermalSubsystemPath(board);
    return {{"@odata.id", path},
            {"@odata.type", "#ThermalSubsystem.v1_5_0.ThermalSubsystem"},
            {"Id", "ThermalSubsystem"},
            {"Name", "Thermal Subsystem"},
            {"Fans", Link(path + "/Fans")},
            {"Status", {{"State", "Enabled"}, {"Health", "OK"}}}};
}

// The fan names become path segments, which must match the path that Fan builds for itself.
Json FanCollection(const std::string& board, const std::vector<FanFacts>& fans)
{
    std::vector<std::string> names;
    for (const FanFacts& fan : fans)
    {
        names.push_back(fan.name);
    }
    return Collection(ThermalSubsystemPath(board) + "/Fans", "#FanCollection.FanCollection", "Fans",
                      names);
}

// The percentage is derived from the measured speed, so an unknown speed makes both numbers null
// and the status UnavailableOffline together.
Json Fan(const std::string& board, const FanFacts& fan)
{
    return {{"@odata.id", ThermalSubsystemPath(board) + "/Fans/" + fan.name},
            {"@odata.type", "#Fan.v1_6_0.Fan"},
            {"Id", fan.name},
            {"Name", fan.name},
            {"SpeedPercent",
             {{"Reading", NumberOrNull(RpmToPercent(fan.speedRpm))},
              {"SpeedRPM", NumberOrNull(fan.speedRpm)}}},
            {"Status", FanStatus(fan)}};
}

Json ControlCollection(const std::string& board)
{
    return Collection(ChassisPath(board) + "/Controls", "#ControlCollection.ControlCollection",
                      "Controls", {c_fanSpeedControl});
}

// One control stands for all fans of the board. SetPoint is the mean of the requested speeds and
// Sensor the mean of the measured ones, so the two can differ while fans change speed. HELD
// selects "Override" over "Automatic". Without fans both means are null and RelatedItem is an
// empty array.
Json FanSpeedControl(const std::string& board, const std::vector<FanFacts>& fans, bool held)
{
    // Averaging in rpm and converting afterwards gives the same as averaging percentages, because
    // the conversion is linear.
    const double reference = MeanOf(fans, &FanFacts::referenceRpm);
    const double speed = MeanOf(fans, &FanFacts::speedRpm);
    Json related = Json::array();
    for (const FanFacts& fan : fans)
    {
        related.push_back(Link(ThermalSubsystemPath(board) + "/Fans/" + fan.name));
    }
    return {{"@odata.id", FanSpeedControlPath(board)},
            {"@odata.type", "#Control.v1_7_0.Control"},
            {"Id", c_fanSpeedControl},
            {"Name", "Chassis fan speed"},
            {"ControlType", "Percent"},
            {"ControlMode", held ? "Override" : "Automatic"},
            {"SetPoint", NumberOrNull(RpmToPercent(reference))},
            {"SetPointUnits", "%"},
            {"AllowableMin", RpmToPercent(FanNode::c_minSpeed)},
            {"AllowableMax", RpmToPercent(FanNode::c_maxSpeed)},
            {"Sensor", {{"Reading", NumberOrNull(RpmToPercent(speed))}}},
            {"RelatedItem", std::move(related)},
            {"Status", {{"State", "Enabled"}, {"Health", "OK"}}}};
}

// The filter properties marked true are the two that ParseEventFilter understands, and the
// registry prefixes are those of the messages the stream sends. A change to either in the event
// code has to be repeated here, or clients are told the wrong thing.
Json EventService()
{
    const std::string path = std::string(c_root) + "/EventService";
    return {{"@odata.id", path},
            {"@odata.type", "#EventService.v1_12_0.EventService"},
            {"Id", "EventService"},
            {"Name", "Event Service"},
            {"ServiceEnabled", true},
            {"ServerSentEventUri", path + "/SSE"},
            {"RegistryPrefixes", {"SensorEvent", "ResourceEvent"}},
            {"SSEFilterPropertiesSupported",
             {{"OriginResource", true},
              {"SubordinateResources", true},
              {"EventType", false},
              {"MessageId", false},
              {"MetricReportDefinition", false},
              {"RegistryPrefix", false},
              {"ResourceType", false}}},
            {"Actions", Json::object()},
            {"Status", {{"State", "Enabled"}, {"Health", "OK"}}}};
}

// Redfish gives SessionTimeout in seconds, while count() returns the number in the duration's own
// unit, so c_idleTimeout has to remain a duration in seconds.
Json SessionService()
{
    const std::string path = std::string(c_root) + "/SessionService";
    return {{"@odata.id", path},
            {"@odata.type", "#SessionService.v1_1_9.SessionService"},
            {"Id", "SessionService"},
            {"Name", "Session Service"},
            {"ServiceEnabled", true},
            {"SessionTimeout", SessionTable::c_idleTimeout.count()},
            {"Sessions", Link(path + "/Sessions")}};
}

// IDS are the bare session ids; the links made from them equal SessionPath of the same id.
Json SessionCollection(const std::vector<std::string>& ids)
{
    return Collection(std::string(c_root) + "/SessionService/Sessions",
                      "#SessionCollection.SessionCollection", "Sessions", ids);
}

Json SessionDocument(const std::string& id, const std::string& user)
{
    return {{"@odata.id", SessionPath(id)},
            {"@odata.type", "#Session.v1_7_0.Session"},
            {"Id", id},
            {"Name", "User Session"},
            {"UserName", user}};
}

} // namespace redfish
