// The sensor monitor: settings, the pass, notifications and the lines of the board logs.
#include "modules/monitor.hpp"

#include <charconv>
#include <chrono>
#include <cmath>
#include <sstream>

#include "modules/reading_cache.hpp"
#include "modules/threshold_messages.hpp"
#include "platform/bmc/board_walk.hpp"
#include "platform/iapp/talvor_application.hpp"
#include "platform/istd/log.hpp"
#include "platform/istd/util.hpp"
#include "platform/mci/node.hpp"
#include "platform/mci/notification.hpp"
#include "registry/tree_paths.hpp"

namespace
{

using thresholds::AppendReading;
using thresholds::IsOutsideBand;

// The nodes a reading is notified on, below its sensor's node: "value", then the six thresholds
// in bmc::c_thresholdKinds' order.
constexpr std::size_t c_nodeValue = 0;
// Ties the node numbering to the header's count, so a threshold added to the table without a
// change of c_nodeCount stops the build.
static_assert(1 + bmc::c_thresholdKinds.size() == Monitor::c_nodeCount);

// The node a reading in BAND is notified on: the threshold it lies beyond, else "value".
std::size_t NodeOfBand(int band)
{
    // ThresholdOfBand has to point into c_thresholdKinds for the subtraction to hold: its third
    // entry has the offset 2 and becomes node 3, which NodeName turns back into entry 2.
    const bmc::ThresholdKind* kind = bmc::ThresholdOfBand(band);
    return kind == nullptr ? c_nodeValue
                           : 1 + static_cast<std::size_t>(kind - bmc::c_thresholdKinds.data());
}

const char* NodeName(std::size_t node)
{
    return node == c_nodeValue ? "value" : bmc::c_thresholdKinds[node - 1].name;
}

void AppendInteger(std::string& out, bmc::SensorId value)
{
    char buffer[16];
    // to_chars writes no terminating zero, so the text is appended up to result.ptr. No temporary
    // string is made, as this runs for each notification.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

} // namespace

Monitor& Monitor::GetInstance()
{
    // Built on the first call; the language makes concurrent first callers wait for the one
    // construction.
    static Monitor instance;
    return instance;
}

namespace
{
// What this worker logs through its frame.
constexpr WorkerTexts c_monitorTexts{
    "*Monitor process started.",
    "*Monitor process stopped",
    "No settings found for Monitor module",
    "Configuration for Monitor is not available. Using default values",
    "Problem in monitor process - ",
    "Monitor settings:",
    "monitor",
    "void Monitor::operator()()",
    "monitor"};
} // namespace

// Starting the thread is the last step, because its body runs this object's members and they must
// all be built by then.
Monitor::Monitor(bool startThread) : Module(c_monitorTexts)
{
    if (startThread)
    {
        StartWorker();
    }
}

std::unique_ptr<Monitor> Monitor::CreateUnstarted()
{
    // With false the constructor leaves the worker alone, so the object exists without a pass
    // running over its sensors.
    return std::unique_ptr<Monitor>(new Monitor(false));
}

void Monitor::StartWorker()
{
    // The thread keeps a bare pointer to this object, which is why the destructor has to join
    // before any member goes away.
    m_worker.Start([this] { (*this)(); });
}

Monitor::~Monitor()
{
    // The stop comes first because Join waits for the loop to end, and the loop runs on until it
    // is told to stop.
    m_worker.StopThread();
    m_worker.Join();
}

void Monitor::StopThread()
{
    m_worker.StopThread();
}

void Monitor::Join()
{
    m_worker.Join();
}

void Monitor::operator()()
{
    RunWorker(m_worker);
}

// Describes the elements and value kinds that the settings check accepts below "monitor".
// Deserialize looks up the filter's children and attributes by the same names, so a name changed
// here must change there too.
icfg::ElementRule Monitor::SettingsRule()
{
    using icfg::ValueKind_e;
    icfg::ElementRule filter{"filter"};
    filter.children.push_back({"absolute", ValueKind_e::eText, {{"enabled", ValueKind_e::eBool}}});
    filter.children.push_back(
        {"relative", ValueKind_e::eDouble, {{"enabled", ValueKind_e::eBool}}});
    icfg::ElementRule history{"history", ValueKind_e::eText, {{"samples", ValueKind_e::eUnsigned}}};
    return WorkerSettingsRule("monitor", {true, {filter, history}});
}

bool Monitor::Deserialize(const std::vector<std::shared_ptr<icfg::Element>>& elements)
{
    std::shared_ptr<icfg::Element> element = DeserializeCommon(elements, m_worker, m_frequency);
    if (!element)
    {
        return false;
    }
    // An absent "filter", or an absent child of it, leaves the fields as they stand. After
    // ResetSettings that means absolute on, relative off and a change of 0 percent.
    if (std::shared_ptr<icfg::Element> filter = element->FindChild("filter"))
    {
        if (std::shared_ptr<icfg::Element> absolute = filter->FindChild("absolute"))
        {
            absolute->GetAttrValue<bool>("enabled", m_absoluteFilter);
        }
        if (std::shared_ptr<icfg::Element> relative = filter->FindChild("relative"))
        {
            relative->GetAttrValue<bool>("enabled", m_relativeFilter);
            relative->GetValue<double>(m_relativeValue);
        }
    }
    SensorSelection all;
    GetAllSensors(all);
    // The full selection serves both as what the lists may choose from and as the default they
    // start with.
    Convert(HandleSensorsList(element, all, all), m_sensors);
    return true;
}

void Monitor::TakeIn(const std::vector<bmc::Uri>& joined)
{
    // By the same lists as at start; without settings, the defaults.
    SensorSelection all;
    // Only the joined boards are walked, and Convert appends, so records of boards already
    // monitored keep their last values. JOINED must hold no board that m_sensors has, or its
    // sensors would be listed twice.
    GetAllSensors(all, &joined);
    Convert(HandleSensorsList(Settings(), all, all), m_sensors);
}

void Monitor::UseDefaultSettings()
{
    SensorSelection all;
    GetAllSensors(all);
    Convert(all, m_sensors);
}

void Monitor::ResetSettings()
{
    m_frequency = c_defaultFrequency;
    m_absoluteFilter = true;
    m_relativeFilter = false;
    m_relativeValue = 0.0;
    // The old records are set aside for AfterReload, which gives the surviving sensors their
    // history back. The clear that follows is needed because a moved-from map has no guaranteed
    // content.
    m_sensorsBeforeReload = std::move(m_sensors);
    m_sensors.clear();
}

// Runs once the new selection is in m_sensors. Without the carry-over, a reload would make every
// sensor look like a first reading and notify it again.
void Monitor::AfterReload()
{
    for (auto& [uri, records] : m_sensors)
    {
        const auto before = m_sensorsBeforeReload.find(uri);
        if (before == m_sensorsBeforeReload.end())
        {
            continue;
        }
        for (SensorData& record : records)
        {
            for (const SensorData& old : before->second)
            {
                // The whole record is taken over, with the last value and the nodes already looked
                // up. If sensor 5 had 41.0 before the reload and the new list holds 5 and 6, then
                // 5 goes on from 41.0 and 6 starts without a last value.
                record = old.sensorId == record.sensorId ? old : record;
            }
        }
    }
    // Dropped when the matching is done, so that records of removed sensors do not linger until
    // the next reload.
    m_sensorsBeforeReload.clear();
    // A board no longer monitored (left the pool, or no longer selected) has its log closed.
    m_logs.CloseUnless([this](const bmc::Uri& uri) { return m_sensors.count(uri) != 0; });
    AfterSettings();
}

SettingsSummary Monitor::Summary() const
{
    SettingsSummary summary = SummaryHead(m_worker, m_frequency);
    UriSensorList sensors;
    for (const auto& [uri, records] : m_sensors)
    {
        for (const SensorData& record : records)
        {
            // Indexed inside the inner loop, so a board with no records does not appear in the
            // summary.
            sensors[uri].push_back(record.sensorId);
        }
    }
    std::ostringstream relative;
    relative << m_relativeValue << " %";
    summary.push_back({"absolute filter", PlainValue(m_absoluteFilter ? "on" : "off")});
    summary.push_back({"relative filter", PlainValue(m_relativeFilter ? "on" : "off")});
    summary.push_back({"relative change", PlainValue(relative.str())});
    summary.push_back({"sensors", SelectionValue(sensors)});
    return summary;
}

void Monitor::Convert(const SensorSelection& selection, SensorMap& out)
{
    for (const auto& [board, ids] : selection)
    {
        // The entry is made before the ids are walked, so a board with an empty set still gets
        // one, unlike in Module::Convert.
        std::vector<SensorData>& records = out[board->GetUri()];
        for (bmc::SensorId id : ids)
        {
            records.push_back(SensorData{.sensorId = id});
        }
    }
}

// The report is built as one text and logged with one call, which keeps its lines together in the
// log.
void Monitor::LogProperties() const
{
    std::string text = ReportHead(m_worker, m_frequency);
    text += std::string(c_indent) + "Monitoring following sensors\n";
    if (m_sensors.empty())
    {
        text += std::string(c_indentNested) + "No sensors found!\n";
    }
    for (const auto& [uri, records] : m_sensors)
    {
        std::string typeName;
        // The board may have left the pool since the selection was made; its line then shows an
        // empty type.
        if (const bmc::Board* board = bmc::BoardPool::Instance().GetBoard(uri))
        {
            typeName = istd::EnumMap<bmc::BoardType_e>::items.ToString(board->GetType());
        }
        text += std::string(c_indentNested) + uri.ToString() + "  (" + typeName + ")\n";
        text += c_indentList;
        for (const SensorData& record : records)
        {
            text += " " + std::to_string(record.sensorId);
        }
        text += "\n";
    }
    text +=
        std::string(c_indent) + "absolute filter = " + (m_absoluteFilter ? "true" : "false") + "\n";
    text += std::string(c_indent) + "relative filter = " + (m_relativeFilter ? "true" : "false") +
            " (value = " + thresholds::ReadingText(m_relativeValue) + ")\n";
    istd::LogInfo(text);
}

namespace
{

bool IsNoReading(int band)
{
    return band == bmc::c_bandNoReading;
}

// An invalid reading after an invalid one.
bool IsRepeatedNoReading(const Monitor::SensorData& data,
                         const Monitor::ClassifiedReading& classified)
{
    // hasLastValue is asked first because Classify works out lastBand only when there is a last
    // value.
    return data.hasLastValue && IsNoReading(classified.band) && IsNoReading(classified.lastBand);
}

} // namespace

// The last value is judged again by the present limits, not by those of its own pass. If a reading
// stays at 75 while the upper limit goes from 80 to 70, both bands lie beyond it, so the new limit
// alone does not look like a crossing.
Monitor::ClassifiedReading Monitor::Classify(const bmc::SensorReading& reading,
                                             const bmc::SensorLimits& limits,
                                             const SensorData& data)
{
    ClassifiedReading classified;
    classified.reading = reading;
    classified.value = reading.Converted();
    classified.limits = limits;
    classified.band = bmc::Sensor::ReadingLimit(reading, limits);
    if (data.hasLastValue)
    {
        classified.lastBand = bmc::Sensor::ReadingLimit(bmc::SensorReading(data.lastValue), limits);
    }
    return classified;
}

bool Monitor::Filter(const SensorData& data, const ClassifiedReading& classified) const
{
    // A board powered off reads invalid every pass: the step into it (or out) is one change,
    // the readings while it lasts are none, whatever the filters.
    if (IsRepeatedNoReading(data, classified))
    {
        return false;
    }
    // With both filters off, a reading passes even when it did not change; only the repeated
    // invalid ones above are held back.
    if (!m_absoluteFilter && !m_relativeFilter)
    {
        return true;
    }
    // Exactly one of the two readings is invalid here. This has to be settled before the relative
    // filter, where a comparison with NaN is false and would hide the step.
    if (data.hasLastValue && IsNoReading(classified.band) != IsNoReading(classified.lastBand))
    {
        return true;
    }
    // A reading outside the non-critical band, and the first one back inside it.
    if (m_absoluteFilter && (IsOutsideBand(classified.band) || IsOutsideBand(classified.lastBand)))
    {
        return true;
    }
    if (m_relativeFilter)
    {
        // The allowed change is a share of the nominal value, not of the last reading. With
        // nominal 50 and 10 percent it is 5: from 40 to 46 passes, from 40 to 45 does not, as the
        // comparison is strict. The last value moves on at each reading, logged or not, so a slow
        // drift of 1 per pass does not add up to a change.
        const bmc::SensorReading& nominal = classified.limits.nominal;
        if (nominal.IsValid() && data.hasLastValue &&
            std::fabs(classified.value - data.lastValue) >
                nominal.Converted() * (m_relativeValue / 100.0))
        {
            return true;
        }
    }
    return false;
}

void Monitor::LogCriticalValues(const std::string& boardLabel, const bmc::Sensor& sensor,
                                const SensorData& data, const ClassifiedReading& classified) const
{
    // The last value goes as a pointer that is null before the first reading, since 0.0 is a
    // possible reading and could not mean "none".
    thresholds::LogCrossing(boardLabel, sensor,
                            {classified.value, classified.band,
                             data.hasLastValue ? &data.lastValue : nullptr, classified.lastBand,
                             classified.limits});
}

// One board's part of a pass: what its steps share.
struct Monitor::BoardPass
{
    // The cache is built from the member shortName, and members are built in the order of their
    // declaration, so shortName must stay declared above cache.
    BoardPass(const bmc::Uri& address, const bmc::Board& reached, bool withHeader,
              std::size_t sensors)
        : uri(address), shortName(reached.GetShortName()), headerNeeded(withHeader),
          cache(address, shortName, sensors)
    {
    }

    // A reference to the address the pass was called with, so a BoardPass must not outlive the
    // call that made it.
    const bmc::Uri& uri;
    std::string shortName;
    bool headerNeeded; // the column header matters only while the board has no log object yet
    std::string header;
    std::string line;
    bool changed = false;
    bool notifiedChecked = false; // CheckNotifiedBoard ran for this pass
    std::shared_ptr<mci::TreeNode> root;
    std::string sensorsPath; // "boards/<short name>/sensors/ID_", the notifications' start
    ReadingCache::BoardUpdate cache;
    // m_notifications is not shrunk between boards, so this count, not the vector's size, tells
    // which entries belong to this board.
    std::size_t notifications = 0; // used entries of Monitor::m_notifications
    istd::Time notifiedTime{7};    // the board's read, for each of its notifications
    // Taken once when the pass object is made, so the board's history readings share one time.
    std::chrono::system_clock::time_point time = std::chrono::system_clock::now();
};

void Monitor::LogSensors()
{
    // Left before the burst begins or a board is read, so an empty or stopped monitor costs
    // nothing.
    if (m_sensors.empty() || m_worker.IsStopped())
    {
        return;
    }
    // The boards' notifications go out board by board; an events stream is woken once.
    const mci::NotificationHub::Burst burst;
    // The records are passed as modifiable lists because LogBoard stores the last values in them.
    // The burst above must live until this call returns.
    ReadAndAct(
        m_sensors, [](const SensorData& record) { return record.sensorId; },
        [this](const bmc::Uri& uri, const std::string& label, std::vector<SensorData>& records,
               const BoardRead& read) { LogBoard(uri, label, records, read); });
}

void Monitor::LogBoard(const bmc::Uri& uri, const std::string& label,
                       std::vector<SensorData>& records, const BoardRead& read)
{
    // The header is asked for only while the board has no log, so later passes skip building the
    // column names.
    BoardPass pass(uri, *read.board, !m_logs.Has(uri), records.size());
    pass.line.reserve(records.size() * 10);
    // The vector is a member for the sake of its storage; left uncleared, it would record the
    // previous board's readings under this one.
    m_historyReadings.clear();
    for (std::size_t i = 0; i < records.size(); ++i)
    {
        SensorData& record = records[i];
        // Record and read are matched by position alone: the reader took its ids from this same
        // list in this order, so the list must not be changed between the selection and this step.
        const SensorRead& got = read.sensors[i];
        bool columnsAdded = false;
        try
        {
            if (got.error)
            {
                // Thrown again here so that a failure from the reading step ends in the same catch
                // as one from the steps below.
                std::rethrow_exception(got.error);
            }
            if (got.sensor == nullptr)
            {
                AppendColumns(pass, record, nullptr, nullptr);
                // Set before the fault is reported: should that throw, the catch adds no second
                // column and the later values stay in place.
                columnsAdded = true;
                m_sensorFaults.Failed(uri, record.sensorId,
                                      bmc::SensorProblemText(record.sensorId, label));
                continue;
            }
            const ClassifiedReading classified = Classify(got.reading, got.limits, record);
            AppendColumns(pass, record, got.sensor, &classified);
            columnsAdded = true;
            // One sensor that passes is enough to have the board's line written, with the columns
            // of all its sensors.
            pass.changed = Filter(record, classified) || pass.changed;
            LogCriticalValues(label, *got.sensor, record, classified);
            EmitNotifications(pass, record, classified);
            // Must come after the filter, the crossing log and the notifications, which compare
            // with the last value. Stored earlier, each reading would equal its predecessor and no
            // change would be seen.
            StoreReading(pass, i, record, *got.sensor, classified);
            // Reached only when no step above threw, so the sensor is reported as read after its
            // whole handling succeeded.
            m_sensorFaults.Read(uri, record.sensorId, label);
        }
        catch (...)
        {
            // Keep the column, so later values stay under their own headers.
            if (!columnsAdded)
            {
                AppendColumns(pass, record, nullptr, nullptr);
            }
            const std::string tail = bmc::DescribeException(std::current_exception());
            m_sensorFaults.Failed(uri, record.sensorId,
                                  bmc::SensorProblemText(record.sensorId, label) + tail);
            // A failed sensor goes into the cache with its error text, while its record keeps the
            // last good value for the next comparison.
            pass.cache.ReadError(record.sensorId, tail);
        }
    }
    // Holds the sensors that were stored in this pass, each with its slot, so a failed one leaves
    // a gap and does not shift the others.
    ReadingHistory::Instance().RecordBoard(m_historySeries[uri], pass.shortName, m_historyReadings,
                                           pass.time);
    // Only the first entries are handed over. If an earlier board used 5 and this one 2, the
    // entries behind the second are left over from that board.
    mci::NotificationHub::Instance().Publish(
        std::span<const mci::Notification>(m_notifications.data(), pass.notifications));
    WriteLine(pass);
    // The cache update is moved away here, so nothing may use pass.cache after this line.
    ReadingCache::Instance().Store(std::move(pass.cache));
}

void Monitor::AppendColumns(BoardPass& pass, const SensorData& record, const bmc::Sensor* sensor,
                            const ClassifiedReading* classified) const
{
    if (pass.headerNeeded)
    {
        // The first sensor also opens the time column: sensors 3 and 4, with 4 missing on the
        // board, give "[TIME];[3]-" with the name of 3, then ";[4]".
        pass.header += pass.header.empty() ? "[TIME];[" : ";[";
        pass.header += std::to_string(record.sensorId);
        pass.header += ']';
        if (sensor != nullptr)
        {
            pass.header += '-';
            pass.header += sensor->GetSensorName();
        }
    }
    // The separator stands before each value, the first one too, which leaves the leading column
    // for the time. Two sensors without a reading give ";N/A;N/A".
    pass.line += ';';
    if (classified == nullptr)
    {
        pass.line += "N/A";
        return;
    }
    AppendReading(pass.line, classified->value);
}

void Monitor::CheckNotifiedBoard(BoardPass& pass)
{
    pass.notifiedChecked = true;
    // Once per board and pass: nodes found in another registry, or for another board at this
    // address, are not this pass's answer.
    pass.root = iapp::TalvorApplication::Instance().GetRegistry().GetTreeNode();
    NotifiedBoard& known = m_notifiedBoards[pass.uri];
    // The registry's root is remembered weakly, so this entry does not keep a replaced tree alive.
    // A tree that is gone locks to null, differs from the present root, and the known nodes are
    // forgotten.
    if (known.root.lock() != pass.root || known.shortName != pass.shortName)
    {
        // Clearing the bits makes EmitNotifications look up each node again before its next use.
        // The board must have its entry in m_sensors, as at() throws otherwise.
        for (SensorData& each : m_sensors.at(pass.uri))
        {
            each.notifiedNodes = 0;
        }
        known.root = pass.root;
        known.shortName = pass.shortName;
    }
    tree_paths::AssignSensorsPrefix(pass.sensorsPath, pass.shortName);
}

void Monitor::EmitNotifications(BoardPass& pass, SensorData& record,
                                const ClassifiedReading& classified)
{
    mci::NotificationHub& hub = mci::NotificationHub::Instance();
    // Nobody listens: no node lookup, no notification to build.
    if (!hub.HasSubscribers())
    {
        return;
    }
    // The present band alone picks the node, so a reading that comes back inside the limits is
    // told on "value". Beyond a threshold, an unchanged reading is still notified each pass.
    const std::size_t target = NodeOfBand(classified.band);
    // The first reading is news whatever it is, 0.0 too.
    if (!IsOutsideBand(classified.band) && record.hasLastValue &&
        istd::Equal(classified.value, record.lastValue))
    {
        return;
    }
    // NaN never equals the last NaN: no reading again is no news.
    if (IsRepeatedNoReading(record, classified))
    {
        return;
    }
    try
    {
        if (!pass.notifiedChecked)
        {
            CheckNotifiedBoard(pass);
        }
        // One bit per node: node 3 gives 1 shifted by 3, which is 8. The seven nodes use bits 0 to
        // 6, so they fit the eight bits; more than eight nodes would need a wider field.
        const auto bit = static_cast<std::uint8_t>(1U << target);
        if ((record.notifiedNodes & bit) == 0)
        {
            // Once per node: the lookup throws when the tree has no such node.
            mci::Node(
                pass.root,
                mci::c_noRelPath)[std::string(tree_paths::c_boards)][pass.shortName]
                                 [std::string(tree_paths::c_sensors)]
                                 [tree_paths::SensorNodeName(record.sensorId)][NodeName(target)];
            // Marked only after the lookup came through. When it throws, the bit stays clear and
            // the node is tried again at the next notification.
            record.notifiedNodes |= bit;
        }
        // Handed over with the board's others at its end; the entries keep their storage from
        // board to board, and the path is made, not kept per sensor.
        if (pass.notifications == m_notifications.size())
        {
            m_notifications.emplace_back();
        }
        // The reference is taken after the vector has grown, since growing may move the entries.
        // An entry may still hold an older notification, so the lines below overwrite its time,
        // path, type and value.
        mci::Notification& notification = m_notifications[pass.notifications++];
        notification.time = pass.notifiedTime;
        notification.path = pass.sensorsPath;
        AppendInteger(notification.path, record.sensorId);
        notification.path += '/';
        notification.path += NodeName(target);
        notification.type =
            target == c_nodeValue ? mci::enums::eValueChanged : mci::enums::eLimitExceeded;
        mci::SetDouble(notification.value, classified.value);
    }
    catch (const std::exception& e)
    {
        // Caught here and not in LogBoard, so a notification that fails does not keep the reading
        // from being stored or count as a sensor fault.
        istd::LogError(std::string("Error at emitting notifications. ") + e.what());
    }
}

void Monitor::StoreReading(BoardPass& pass, std::size_t slot, SensorData& record,
                           const bmc::Sensor& sensor, const ClassifiedReading& classified)
{
    // Stored whether or not the filter let the reading through, and for invalid readings too; that
    // is how the next pass recognises a repeated one.
    record.hasLastValue = true;
    record.lastValue = classified.value;
    pass.cache.Reading(sensor, classified.reading, classified.limits, classified.band);
    // The rack page's plots take the reading from here too.
    m_historyReadings.push_back({slot, record.sensorId, classified.value});
}

void Monitor::WriteLine(BoardPass& pass)
{
    // The log is not even asked for without a change, so a board whose readings were all filtered
    // out does not get one opened here.
    if (!pass.changed)
    {
        return;
    }
    // The line is dropped when no log can be had; the readings still reach the cache and the
    // history.
    if (SensorLog* log = GetLog(pass.uri, pass.header, pass.shortName))
    {
        log->WriteMessage(pass.line);
    }
}

SensorLog* Monitor::GetLog(const bmc::Uri& uri, const std::string& header,
                           const std::string& shortName)
{
    return m_logs.Get(uri, header, shortName);
}
