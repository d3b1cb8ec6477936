// The daemon's /metrics exposition.
#include "daemon/daemon_metrics.hpp"

#include <cassert>
#include <cctype>
#include <cmath>
#include <map>
#include <numeric>

#include <malloc.h>

#include "modules/worker_thread.hpp"
#include "platform/istd/enum_map.hpp"
#include "platform/istd/ver_info.hpp"

namespace
{

using metrics::MetricType_e;

// The type's name in lower case, as label values usually are; "unknown" for a type without one.
const std::string& TypeLabel(bmc::SensorType_e type)
{
    // Built once, on first use, and not changed afterwards, so the references handed out stay
    // valid and threads can read it without a lock.
    static const std::map<bmc::SensorType_e, std::string> c_names = []
    {
        std::map<bmc::SensorType_e, std::string> names;
        for (const auto& [value, name] : istd::EnumMap<bmc::SensorType_e>::items.ValueToName())
        {
            std::string lower = name;
            for (char& c : lower)
            {
                // tolower is undefined for negative values, which a plain char may hold, hence the
                // cast to unsigned char first.
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            names.emplace(value, std::move(lower));
        }
        return names;
    }();
    static const std::string c_unknown = "unknown";
    const auto found = c_names.find(type);
    return found == c_names.end() ? c_unknown : found->second;
}

double SecondsBetween(ReadingCache::Clock::time_point from, ReadingCache::Clock::time_point to)
{
    // Fractional seconds: 1500 ms gives 1.5. The result is negative when the second time is the
    // earlier one.
    return std::chrono::duration<double>(to - from).count();
}

// The families are opened before the loop so that one walk over the workers can fill them side by
// side. This relies on the references staying valid while further families are opened.
void CollectWorkers(metrics::Exposition& out)
{
    auto& passes = out.Family("talvor_worker_passes_total", "Passes a worker has run.",
                              MetricType_e::eCounter);
    auto& failed = out.Family("talvor_worker_failed_passes_total",
                              "Passes that ended in an exception.", MetricType_e::eCounter);
    auto& lastFailed =
        out.Family("talvor_worker_last_pass_failed",
                   "1 when the worker's last pass ended in an exception.", MetricType_e::eGauge);
    auto& running = out.Family("talvor_worker_running", "1 while the worker's loop runs.",
                               MetricType_e::eGauge);
    auto& period = out.Family("talvor_worker_period_seconds", "The wait between a worker's passes.",
                              MetricType_e::eGauge);
    auto& since =
        out.Family("talvor_worker_seconds_since_last_pass",
                   "Since the worker's last pass ended (or its loop began).", MetricType_e::eGauge);
    for (const WorkerStatus& status : WorkerThread::AllStatuses())
    {
        const metrics::LabelSet labels{{"worker", status.name}};
        passes.Sample(labels, static_cast<double>(status.passes));
        failed.Sample(labels, static_cast<double>(status.failedPasses));
        lastFailed.Sample(labels, status.lastPassFailed ? 1 : 0);
        running.Sample(labels, status.state == "running" ? 1 : 0);
        // A negative value means there is no time to report; the worker then has no period or age
        // sample instead of a misleading number.
        if (status.secondsSinceLastPass >= 0)
        {
            period.Sample(labels, status.periodSeconds);
            since.Sample(labels, status.secondsSinceLastPass);
        }
    }
}

void CollectFans(metrics::Exposition& out, const DaemonMetrics::FansView& fans)
{
    out.Family("talvor_fans_node_present", "1 when the fans node exists (a fan board was found).",
               MetricType_e::eGauge)
        .Sample({}, fans.present ? 1 : 0);
    auto& fullSpeed =
        out.Family("talvor_fans_full_speed",
                   "1 while the fans run at full speed for the reason given, 0 while the table "
                   "drives them.",
                   MetricType_e::eGauge);
    // The reason is a label, so a change of reason starts a different series. With no reason there
    // is a single sample with an empty label and the value 0.
    if (fans.fullSpeedReason.empty())
    {
        fullSpeed.Sample({{"reason", ""}}, 0);
    }
    else
    {
        fullSpeed.Sample({{"reason", fans.fullSpeedReason}}, 1);
    }
    out.Family("talvor_temperature_control_row",
               "The temperature-to-speed table row in force; -1 when none.", MetricType_e::eGauge)
        .Sample({}, fans.row);
    auto& speed = out.Family("talvor_fan_speed_rpm", "A fan's measured speed, as last read.",
                             MetricType_e::eGauge);
    auto& reference = out.Family("talvor_fan_reference_rpm",
                                 "A fan's reference speed, as last read.", MetricType_e::eGauge);
    // Speeds and references are written in two walks, one family after the other. A NaN marks a
    // value that is not known, and that fan is then left out of the family.
    for (const DaemonMetrics::FansView::Fan& fan : fans.fans)
    {
        if (!std::isnan(fan.speedRpm))
        {
            speed.Sample({{"fan", fan.name}}, fan.speedRpm);
        }
    }
    for (const DaemonMetrics::FansView::Fan& fan : fans.fans)
    {
        if (!std::isnan(fan.referenceRpm))
        {
            reference.Sample({{"fan", fan.name}}, fan.referenceRpm);
        }
    }
}

void CollectBuild(metrics::Exposition& out)
{
    const istd::VerInfo& version = istd::VerInfo::Get();
    // The information is in the label; the constant value lets queries join it to other series.
    out.Family("talvor_build_info", "The daemon's version; always 1.", MetricType_e::eGauge)
        .Sample({{"version", version.Numbers()}}, 1);
}

} // namespace

// Caches the finished label set by the sensor's position in the walk, since building it costs
// several strings per sensor. The entry is rebuilt when any field that goes into the labels
// differs. If a board with 100 sensors joins ahead of others, the later sensors move by 100
// positions, are rebuilt in that scrape and match again in the next. The reference refers to the
// entry itself, so it holds until the next Resize.
const metrics::LabelSet& SensorLabels::Get(std::size_t index, const std::string& board,
                                           const ReadingCache::CachedSensor& sensor)
{
    // The check vanishes in builds with NDEBUG, so calling Resize first is a precondition.
    assert(index < m_entries.size() && "SensorLabels::Resize covers every sensor of the walk");
    Entry& entry = m_entries[index];
    if (!entry.made || entry.board != board || entry.id != sensor.id || entry.name != sensor.name ||
        entry.type != sensor.type || entry.units != sensor.units)
    {
        entry = Entry{true,
                      board,
                      sensor.id,
                      sensor.name,
                      sensor.type,
                      sensor.units,
                      metrics::LabelSet{{"board", board},
                                        {"sensor", std::to_string(sensor.id)},
                                        {"name", sensor.name},
                                        {"type", TypeLabel(sensor.type)},
                                        {"units", sensor.units}}};
    }
    return entry.labels;
}

// May move the entries, which invalidates references given out earlier. Entries that keep their
// position keep their labels, so an unchanged rack is not rebuilt.
void SensorLabels::Resize(std::size_t count)
{
    m_entries.resize(count);
}

// Works in two steps: one walk over the boards gathers a flat list of sensors with their label
// sets, then each family walks that list. The exposition text needs a family's samples together,
// and the flat list gives this without looking up the labels again for every family. BOARDS and
// LABELS must stay unchanged until the function returns, because the list holds pointers into
// both.
void CollectBoards(metrics::Exposition& out, const std::vector<ReadingCache::CachedBoard>& boards,
                   ReadingCache::Clock::time_point now, ReadingCache::Clock::time_point since,
                   SensorLabels& labels)
{
    // Pairs the text of the level label with the limit it stands for, so one loop can write the
    // six thresholds.
    static const std::pair<const char*, bmc::SensorReading bmc::SensorLimits::*> c_levels[] = {
        {"lnr", &bmc::SensorLimits::lowNonRecoverable},
        {"lc", &bmc::SensorLimits::lowCritical},
        {"lnc", &bmc::SensorLimits::lowNonCritical},
        {"hnc", &bmc::SensorLimits::highNonCritical},
        {"hc", &bmc::SensorLimits::highCritical},
        {"hnr", &bmc::SensorLimits::highNonRecoverable}};

    auto& up =
        out.Family("talvor_board_up", "1 when the board answered the last pass that asked it.",
                   MetricType_e::eGauge);
    // Plain pointers, no copies: the reading belongs to the caller's boards and the labels to the
    // label cache.
    struct Sensor
    {
        const ReadingCache::CachedSensor* cached;
        const metrics::LabelSet* labels;
    };
    std::vector<Sensor> sensors;
    const std::size_t count =
        std::accumulate(boards.begin(), boards.end(), std::size_t{0},
                        [](std::size_t n, const ReadingCache::CachedBoard& board)
                        { return n + board.sensors.size(); });
    sensors.reserve(count);
    labels.Resize(count); // before any Get: the references it gives must stay valid
    std::size_t labelBytes = 0;
    for (const ReadingCache::CachedBoard& board : boards)
    {
        // A board without a short name is shown under its label, in the board family and in its
        // sensors' labels alike.
        const std::string& name = board.shortName.empty() ? board.label : board.shortName;
        up.Sample({{"board", name}}, board.up ? 1 : 0);
        for (const ReadingCache::CachedSensor& sensor : board.sensors)
        {
            // The size before the push is the sensor's index over all boards: with 100 sensors on
            // the first board, the third sensor of the second gets index 102.
            const metrics::LabelSet& set = labels.Get(sensors.size(), name, sensor);
            sensors.push_back({&sensor, &set});
            labelBytes += set.Text().size();
        }
    }

    // Family after family, straight into the text, sized once for all of them: value, the
    // thresholds, state, age and errors.
    const auto family = [&](const char* name, const char* help,
                            MetricType_e type) -> metrics::FamilyText&
    {
        return out.Family(name, help, type);
    };
    auto& value = family("talvor_sensor_value",
                         "The sensor's last reading in its units; absent while not valid.",
                         MetricType_e::eGauge);
    // Upper bound per sensor: one sample each for value, state, age and errors plus six
    // thresholds, 10 in all. For 10,000 sensors this reserves room for 100,000 samples; invalid
    // readings and unset limits use less.
    constexpr std::size_t c_samplesPerSensor = 4 + std::size(c_levels);
    value.Reserve(sensors.size() * c_samplesPerSensor, labelBytes * c_samplesPerSensor);
    for (const Sensor& sensor : sensors)
    {
        // An invalid reading gives no value sample, but the sensor still appears in the state, age
        // and error families.
        if (sensor.cached->reading.IsValid())
        {
            value.Sample(*sensor.labels, sensor.cached->reading.Converted());
        }
    }
    auto& threshold =
        family("talvor_sensor_threshold", "The sensor's thresholds that are set, by level.",
               MetricType_e::eGauge);
    for (const Sensor& sensor : sensors)
    {
        for (const auto& [level, member] : c_levels)
        {
            const bmc::SensorReading& limit = sensor.cached->limits.*member;
            if (limit.IsValid())
            {
                // The level is passed separately, so the prepared label set is shared by the six
                // thresholds instead of being built once per level.
                threshold.Sample(*sensor.labels, "level", level, limit.Converted());
            }
        }
    }
    auto& state = family("talvor_sensor_state",
                         "Band of the last reading: 0 normal, 1-3 below LNC/LC/LNR, 4-6 above "
                         "HNC/HC/HNR, 7 no valid reading.",
                         MetricType_e::eGauge);
    for (const Sensor& sensor : sensors)
    {
        state.Sample(*sensor.labels, sensor.cached->band);
    }
    auto& age = family("talvor_sensor_reading_age_seconds",
                       "Since the sensor's last valid reading (or the daemon's start).",
                       MetricType_e::eGauge);
    for (const Sensor& sensor : sensors)
    {
        // Milliseconds are plenty for an age and keep the text short.
        const double seconds = SecondsBetween(sensor.cached->lastValid.value_or(since), now);
        // Rounds to the nearest millisecond: 1.23456 becomes 1235 and then 1.235. A sensor with no
        // valid reading yet is measured from SINCE, so its age grows from the start instead of
        // being absent.
        age.Sample(*sensor.labels, std::round(seconds * 1000) / 1000);
    }
    auto& errors = family("talvor_sensor_read_errors_total", "Failed reads of the sensor.",
                          MetricType_e::eCounter);
    for (const Sensor& sensor : sensors)
    {
        // The counter is written as a double, which is exact up to 2 to the power of 53.
        errors.Sample(*sensor.labels, static_cast<double>(sensor.cached->readErrors));
    }
}

// The start time is taken here and serves as the age origin for sensors that have not had a valid
// reading.
DaemonMetrics::DaemonMetrics(FansSource fans)
    : m_fans(std::move(fans)), m_started(ReadingCache::Clock::now())
{
    // A scrape of a large rack builds and sends buffers of several megabytes. Left to the
    // defaults, the allocator maps them afresh and hands them back every scrape, and touching
    // the new pages costs more than writing the text; kept in the heap they are reused.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    // Both settings apply to the whole process, not just to scrapes. Up to 256 MiB of free memory
    // at the top of the heap may stay with the process, and setting the thresholds turns off
    // glibc's own adjustment of them.
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    metrics::Registry& registry = metrics::Registry::Default();
    // The collector captures this, so it must not run once the object is gone; the handles are
    // kept in m_collectors.
    m_collectors.push_back(registry.AddCollector(
        [this](metrics::Exposition& out)
        {
            // A local copy that outlives the call below, which keeps pointers into it. It is taken
            // before the lock, so waiting for the cache does not hold up another scrape at the
            // labels.
            const std::vector<ReadingCache::CachedBoard> boards = ReadingCache::Instance().Boards();
            // The label cache is changed during a scrape, and the references it gives are used
            // until CollectBoards returns, so the lock covers the whole call.
            std::lock_guard<std::mutex> lock(m_labelsMutex);
            CollectBoards(out, boards, ReadingCache::Clock::now(), m_started, m_labels);
        }));
    m_collectors.push_back(registry.AddCollector(CollectWorkers));
    m_collectors.push_back(
        registry.AddCollector([this](metrics::Exposition& out) { CollectFans(out, m_fans()); }));
    m_collectors.push_back(registry.AddCollector(CollectBuild));
}

server::RouteResponse DaemonMetrics::Scrape(const server::RouteRequest& request) const
{
    server::RouteResponse response;
    if (request.method != "GET")
    {
        response.status = 405;
        // HTTP requires a 405 answer to list the allowed methods.
        response.headers.emplace_back("Allow", "GET, HEAD");
        response.body = "{\"error\":\"/metrics answers GET and HEAD\"}\n";
        return response;
    }
    response.contentType = metrics::c_textContentType;
    // Taken from the same default registry the constructor adds its collectors to.
    response.body = metrics::Registry::Default().Expose();
    return response;
}
