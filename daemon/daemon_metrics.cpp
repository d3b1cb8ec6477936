// The daemon's /metrics exposition.
#include "daemon/daemon_metrics.hpp"

#include <algorithm>
#include <cassert>
#include <cctype>
#include <cmath>
#include <map>
#include <numeric>

#include <malloc.h>

#include "modules/worker_thread.hpp"
#include "platform/bmc/bmc.hpp"
#include "platform/iapp/talvor_application.hpp"
#include "platform/istd/enum_map.hpp"
#include "platform/istd/exception.hpp"
#include "platform/istd/ver_info.hpp"
#include "platform/metrics/process_metrics.hpp"
#include "platform/server/answers.hpp"

namespace
{

using metrics::MetricType_e;

// Turns cached readings, board facts, worker statuses, fan state, configuration and version into
// metrics text. The constructor registers collectors with the default registry, and Scrape exposes
// that registry; ScrapeThresholds fills an exposition of its own, so thresholds are answered apart
// from readings. Both go through CollectBoards, which pairs each sensor of a copied board list
// with labels that SensorLabels keeps from one scrape to the next by position in the walk.
// QuantityOf picks a sensor's families from its type and units. The label caches are shared
// between requests and need m_labelsMutex, and Resize must come before Get.
double TimestampSeconds(std::chrono::system_clock::time_point time)
{
    // Milliseconds are plenty for a reading's time and keep the text short.
    const double seconds = std::chrono::duration<double>(time.time_since_epoch()).count();
    return std::round(seconds * 1000) / 1000;
}

std::string Lower(std::string text)
{
    for (char& c : text)
    {
        // tolower is undefined for negative values, which a plain char beyond ASCII may have;
        // hence the cast to unsigned char first.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return text;
}

// VALUE's name in lower case, as label values usually are; "unknown" for a value without one.
template <typename E> std::string NameLabel(E value)
{
    const std::map<E, std::string>& names = istd::EnumMap<E>::items.ValueToName();
    const auto found = names.find(value);
    return found == names.end() ? "unknown" : Lower(found->second);
}

// Opens the families first and then fills them side by side in one walk over the workers, so it
// relies on the references from Family staying usable while further families are opened.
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
    auto& expected = out.Family(
        "talvor_worker_expected",
        "1 when the worker should run: enabled by its configuration and not stopped for want of "
        "work (no sensors, no boards).",
        MetricType_e::eGauge);
    auto& period = out.Family("talvor_worker_period_seconds", "The wait between a worker's passes.",
                              MetricType_e::eGauge);
    auto& last =
        out.Family("talvor_worker_last_pass_timestamp_seconds",
                   "When the worker's last pass ended (or its loop began).", MetricType_e::eGauge);
    // Read once, so the ages of all workers are taken from the same moment.
    const auto now = std::chrono::system_clock::now();
    for (const WorkerStatus& status : WorkerThread::AllStatuses())
    {
        const metrics::LabelSet labels{{"worker", status.name}};
        passes.Sample(labels, static_cast<double>(status.passes));
        failed.Sample(labels, static_cast<double>(status.failedPasses));
        lastFailed.Sample(labels, status.lastPassFailed ? 1 : 0);
        running.Sample(labels, status.state == "running" ? 1 : 0);
        // Reads as (disabled or idle) ? 0 : 1. An alert can compare it with talvor_worker_running:
        // expected 1 with running 0 is a worker that should run and does not.
        expected.Sample(labels, status.disabled || status.idle ? 0 : 1);
        // A negative age means there is no time to report. Such a worker has no period or
        // timestamp sample but keeps the five above.
        if (status.secondsSinceLastPass >= 0)
        {
            period.Sample(labels, status.periodSeconds);
            // The status gives an age and the metric wants a point in time: with now at 1000 s and
            // an age of 2.5 s the sample is 997.5. Subtracting a double duration gives a time
            // point counted in doubles, which has to be cast back to the clock's own duration.
            last.Sample(
                labels,
                TimestampSeconds(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                    now - std::chrono::duration<double>(status.secondsSinceLastPass))));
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
    // The reason is a label, so each reason is a series of its own. Under table control one series
    // with an empty reason stands at 0; at full speed the series of the given reason stands at 1
    // and the empty one is not written. The family thus has one sample in either case.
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
    for (const DaemonMetrics::FansView::Fan& fan : fans.fans)
    {
        // NaN stands for a speed that was not read. The sample is left out, so a fan can show a
        // reference speed without a measured one, or the reverse.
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

void CollectConfiguration(metrics::Exposition& out)
{
    // The families below are all filled from this one status value rather than asking the
    // application again for each.
    iapp::TalvorApplication::ConfigStatus status;
    try
    {
        status = iapp::TalvorApplication::Instance().GetConfigStatus();
    }
    catch (const istd::Exception&)
    {
        return; // no application runs (a test of the metrics alone)
    }
    // Keeps the full precision of the clock, unlike TimestampSeconds, which rounds to
    // milliseconds.
    const auto seconds = [](std::chrono::system_clock::time_point time)
    {
        return std::chrono::duration<double>(time.time_since_epoch()).count();
    };
    out.Family("talvor_config_generation",
               "The configuration in force: 1 at start, one more per reload taken.",
               MetricType_e::eGauge)
        .Sample({}, static_cast<double>(status.generation));
    out.Family("talvor_config_info", "The checksum of the configuration file in force; always 1.",
               MetricType_e::eGauge)
        .Sample({{"checksum", status.checksum}}, 1);
    out.Family("talvor_config_last_reload_successful",
               "0 when the last reload (SIGHUP) was refused; 1 otherwise.", MetricType_e::eGauge)
        .Sample({}, status.lastReloadSuccessful ? 1 : 0);
    out.Family("talvor_config_last_reload_success_timestamp_seconds",
               "When the configuration in force was taken (the start, or a reload).",
               MetricType_e::eGauge)
        .Sample({}, seconds(status.taken));
}

void CollectBuild(metrics::Exposition& out)
{
    const istd::VerInfo& version = istd::VerInfo::Get();
    out.Family("talvor_build_info", "The daemon's version; always 1.", MetricType_e::eGauge)
        .Sample({{"version", version.Numbers()}}, 1);
}

} // namespace

namespace
{

// One row of the table QuantityOf searches: a sensor belongs to it when its type is equal and its
// units, in lower case, are among the spellings listed. A new spelling must be entered in lower
// case, or it will not match.
struct KnownQuantity
{
    bmc::SensorType_e type;
    std::vector<std::string> units; // as the backends write them, in lower case
    SensorQuantity quantity;
};

// The table is built on first use and lives until the program ends. Label sets keep pointers to
// its quantities and the collectors compare those pointers, so the rows must not be copied or
// rebuilt in between.
const std::vector<KnownQuantity>& KnownQuantities()
{
    static const std::vector<KnownQuantity> c_known = {
        {bmc::eTemperatureSensor,
         {"degrees c", "c"},
         {"talvor_sensor_temperature_celsius", "talvor_sensor_temperature_threshold_celsius",
          "temperature", false}},
        {bmc::eVoltageSensor,
         {"v", "volts"},
         {"talvor_sensor_volts", "talvor_sensor_threshold_volts", "voltage", false}},
        {bmc::eCurrentSensor,
         {"a", "amps", "amperes"},
         {"talvor_sensor_amperes", "talvor_sensor_threshold_amperes", "current", false}},
        {bmc::ePowerSensor,
         {"w", "watts"},
         {"talvor_sensor_watts", "talvor_sensor_threshold_watts", "power", false}},
        {bmc::eFanSensor,
         {"rpm"},
         {"talvor_sensor_fan_speed_rpm", "talvor_sensor_fan_speed_threshold_rpm", "fan speed",
          false}},
    };
    return c_known;
}

// Takes the sensors no row fits. Its family names carry no unit, so the last member, true here and
// false in the table, makes SensorLabels add the type and units as labels; without them values of
// different units could not be told apart.
const SensorQuantity c_genericQuantity{"talvor_sensor_value", "talvor_sensor_threshold",
                                       "reading in the units of the units label", true};

// Every family is written, also one without samples, so a rule or a dashboard finds it on any
// rack; the generic one last.
std::vector<const SensorQuantity*> AllQuantities()
{
    // Pointers to the stored quantities, not copies: CollectReadings and CollectThresholds find a
    // family's sensors by comparing addresses.
    std::vector<const SensorQuantity*> quantities;
    for (const KnownQuantity& known : KnownQuantities())
    {
        quantities.push_back(&known.quantity);
    }
    quantities.push_back(&c_genericQuantity);
    return quantities;
}

} // namespace

// Type and units must both fit. A temperature sensor in "Degrees C" is lowered to "degrees c" and
// goes to talvor_sensor_temperature_celsius; one in "F" matches no spelling and goes to the
// generic quantity, so a value is not published under a unit it does not have.
const SensorQuantity& QuantityOf(bmc::SensorType_e type, const std::string& units)
{
    const std::string lower = Lower(units);
    for (const KnownQuantity& known : KnownQuantities())
    {
        if (known.type == type &&
            std::find(known.units.begin(), known.units.end(), lower) != known.units.end())
        {
            return known.quantity;
        }
    }
    return c_genericQuantity;
}

// Returns the labels kept for position INDEX, and builds them only when the sensor found there
// differs from the one they were made for. On an unchanged rack a scrape therefore compares fields
// but formats no labels. When a board leaves, the sensors behind it move up and their entries are
// rebuilt on the next scrape. The reference holds until the next Resize, or until Get rebuilds the
// same position.
const SensorLabels::Labels& SensorLabels::Get(std::size_t index, const std::string& board,
                                              const ReadingCache::CachedSensor& sensor)
{
    assert(index < m_entries.size() && "SensorLabels::Resize covers every sensor of the walk");
    Entry& entry = m_entries[index];
    // Whatever goes into the labels or the choice of quantity has to be compared here; a field
    // left out would leave old labels in use after it changed.
    if (!entry.made || entry.board != board || entry.id != sensor.id || entry.name != sensor.name ||
        entry.type != sensor.type || entry.units != sensor.units)
    {
        Labels labels;
        labels.quantity = &QuantityOf(sensor.type, sensor.units);
        // The common labels identify a sensor and serve state, time and errors. Values and
        // thresholds use the second set, which differs from the first for generic quantities
        // alone.
        labels.common = metrics::LabelSet{
            {"board", board}, {"sensor", std::to_string(sensor.id)}, {"name", sensor.name}};
        labels.value = labels.common;
        if (labels.quantity->generic)
        {
            labels.value.Add("type", NameLabel(sensor.type)).Add("units", sensor.units);
        }
        entry = Entry{true,        board,        sensor.id,        sensor.name,
                      sensor.type, sensor.units, std::move(labels)};
    }
    return entry.labels;
}

// Entries in front of COUNT keep their labels, and those beyond it are dropped. Growing may move
// the entries in memory, which invalidates references given out earlier.
void SensorLabels::Resize(std::size_t count)
{
    m_entries.resize(count);
}

namespace
{

// One sensor of the walk during a single collection. Both pointers are borrowed, from the copied
// boards and from SensorLabels, so neither may be changed or resized while the list is in use.
struct LabelledSensor
{
    const ReadingCache::CachedSensor* cached;
    const SensorLabels::Labels* labels;
    // A board that did not answer its last pass has no current reading: its sensors show no
    // value and band "no valid reading" until it answers, not the last reading as if it were.
    bool boardUp;

    bool HasReading() const { return boardUp && cached->reading.IsValid(); }
    int Band() const { return boardUp ? cached->band : bmc::c_bandNoReading; }
};

// "LNC/LC/LNR": the labels of the thresholds beyond the bands FIRST to LAST.
std::string LabelsOfBands(int first, int last)
{
    std::string labels;
    for (int band = first; band <= last; ++band)
    {
        labels.append(band == first ? "" : "/").append(bmc::ThresholdOfBand(band)->label);
    }
    return labels;
}

// The up state comes from the reading cache, power and info from the facts learnt about boards. A
// board without facts thus shows up as 0 or 1 but has no power or info samples.
void CollectBoardStates(metrics::Exposition& out,
                        const std::vector<ReadingCache::CachedBoard>& boards,
                        const std::map<std::string, BoardFacts::Facts>& facts)
{
    auto& up =
        out.Family("talvor_board_up", "1 when the board answered the last pass that asked it.",
                   MetricType_e::eGauge);
    for (const ReadingCache::CachedBoard& board : boards)
    {
        // The label stands in for a missing short name. CollectBoards chooses the name by the same
        // rule, so a board's state and its sensors carry the same board label.
        up.Sample({{"board", board.shortName.empty() ? board.label : board.shortName}},
                  board.up ? 1 : 0);
    }
    static const std::pair<bmc::BoardPowerStatus_e, const char*> c_powerStates[] = {
        {bmc::ePowerOn, "on"}, {bmc::ePowerOff, "off"}, {bmc::ePowerStandby, "standby"}};
    auto& power = out.Family("talvor_board_power_state",
                             "1 for the board's power state as last known (asked when the board "
                             "was reached, changed by the daemon's own power actions).",
                             MetricType_e::eGauge);
    for (const auto& [name, known] : facts)
    {
        const metrics::LabelSet labels{{"board", name}};
        // One sample per listed state: a board in standby gives on 0, off 0, standby 1. A power
        // state that is not in the list gives three zeros rather than no samples.
        for (const auto& [state, text] : c_powerStates)
        {
            power.Sample(labels, "state", text, known.power == state ? 1 : 0);
        }
    }
    auto& info = out.Family("talvor_board_info",
                            "The board's address, type, device prefix and firmware; always 1.",
                            MetricType_e::eGauge);
    for (const auto& [name, known] : facts)
    {
        info.Sample({{"board", name},
                     {"address", known.address},
                     {"type", NameLabel(known.type)},
                     {"prefix", known.prefix},
                     {"firmware", NameLabel(known.firmware)}},
                    1);
    }
}

// LABELBYTES is the summed length of the sensors' common label texts and serves only to size the
// output beforehand.
void CollectReadings(metrics::Exposition& out, const std::vector<LabelledSensor>& sensors,
                     std::size_t labelBytes)
{
    // Family after family, straight into the text, sized once for all of them: the values by
    // quantity, then state, time and errors.
    constexpr std::size_t c_samplesPerSensor = 4;
    bool reserved = false;
    for (const SensorQuantity* quantity : AllQuantities())
    {
        auto& value = out.Family(quantity->value,
                                 std::string("The sensor's last ") + quantity->help +
                                     " reading; absent while not valid.",
                                 MetricType_e::eGauge);
        // Reserved once, through the first family, for the four samples a sensor can have: value,
        // state, time and errors. For 1000 sensors with 60000 label bytes that is 4000 samples and
        // 240000 bytes, which spares the text from being moved again and again as it grows.
        if (!reserved)
        {
            value.Reserve(sensors.size() * c_samplesPerSensor, labelBytes * c_samplesPerSensor);
            reserved = true;
        }
        for (const LabelledSensor& sensor : sensors)
        {
            // Each quantity walks the whole list and takes its own sensors. A sensor has exactly
            // one quantity, so its value appears in at most one family.
            if (sensor.labels->quantity == quantity && sensor.HasReading())
            {
                value.Sample(sensor.labels->value, sensor.cached->reading.Converted());
            }
        }
    }
    // Static because the text is the same at each scrape. The threshold labels come from the band
    // table, so the help follows if they are renamed there.
    static const std::string c_stateHelp =
        "Band of the last reading: 0 normal, 1-3 below " +
        LabelsOfBands(bmc::c_bandBelowLowNonCritical, bmc::c_bandBelowLowNonRecoverable) +
        ", 4-6 above " +
        LabelsOfBands(bmc::c_bandAboveHighNonCritical, bmc::c_bandAboveHighNonRecoverable) +
        ", 7 no valid reading.";
    auto& state = out.Family("talvor_sensor_state", c_stateHelp, MetricType_e::eGauge);
    for (const LabelledSensor& sensor : sensors)
    {
        // Written for each sensor, also on a board that is down, where Band gives the no-reading
        // band. The series does not break off when the value does.
        state.Sample(sensor.labels->common, sensor.Band());
    }
    auto& valid = out.Family("talvor_sensor_last_valid_timestamp_seconds",
                             "When the sensor was last read valid; absent before the first.",
                             MetricType_e::eGauge);
    for (const LabelledSensor& sensor : sensors)
    {
        // Does not ask whether the board is up: the time of the last valid reading stays while the
        // board is silent, and its age shows how long the value has been missing.
        if (sensor.cached->lastValid)
        {
            valid.Sample(sensor.labels->common, TimestampSeconds(*sensor.cached->lastValid));
        }
    }
    auto& errors = out.Family("talvor_sensor_read_errors_total", "Failed reads of the sensor.",
                              MetricType_e::eCounter);
    for (const LabelledSensor& sensor : sensors)
    {
        errors.Sample(sensor.labels->common, static_cast<double>(sensor.cached->readErrors));
    }
}

// Works like the value part of CollectReadings but gives up to one sample per threshold kind. It
// does not look at boardUp, so the limits last read stay visible while a board is down.
void CollectThresholds(metrics::Exposition& out, const std::vector<LabelledSensor>& sensors)
{
    for (const SensorQuantity* quantity : AllQuantities())
    {
        auto& threshold = out.Family(quantity->threshold,
                                     std::string("The sensor's ") + quantity->help +
                                         " thresholds that are set, by level.",
                                     MetricType_e::eGauge);
        for (const LabelledSensor& sensor : sensors)
        {
            if (sensor.labels->quantity != quantity)
            {
                continue;
            }
            for (const bmc::ThresholdKind& kind : bmc::c_thresholdKinds)
            {
                // kind.limit is a pointer to a member: each row of the kinds table names the field
                // of the limits it stands for, so a single loop serves all levels.
                const bmc::SensorReading& limit = sensor.cached->limits.*kind.limit;
                // A limit that is not set is left out; a zero in its place would read as a real
                // threshold.
                if (limit.IsValid())
                {
                    threshold.Sample(sensor.labels->value, "level", kind.name, limit.Converted());
                }
            }
        }
    }
}

} // namespace

// Serves both pages from one walk; SAMPLES decides which families are written. The facts are used
// for readings alone, so a caller that wants thresholds may pass an empty map. The caller must
// hold the lock that guards LABELS for the whole call, because the list built here points into it.
void CollectBoards(metrics::Exposition& out, const std::vector<ReadingCache::CachedBoard>& boards,
                   const std::map<std::string, BoardFacts::Facts>& facts, SensorLabels& labels,
                   BoardSamples_e samples)
{
    if (samples == BoardSamples_e::eReadings)
    {
        CollectBoardStates(out, boards, facts);
    }
    std::vector<LabelledSensor> sensors;
    // The start value is a std::size_t because accumulate sums in the type of its start value; a
    // plain 0 would sum in int.
    const std::size_t count =
        std::accumulate(boards.begin(), boards.end(), std::size_t{0},
                        [](std::size_t n, const ReadingCache::CachedBoard& board)
                        { return n + board.sensors.size(); });
    sensors.reserve(count);
    labels.Resize(count); // before any Get: the references it gives must stay valid
    std::size_t labelBytes = 0;
    for (const ReadingCache::CachedBoard& board : boards)
    {
        const std::string& name = board.shortName.empty() ? board.label : board.shortName;
        for (const ReadingCache::CachedSensor& sensor : board.sensors)
        {
            // The list's size before the push is the sensor's position over all boards. If the
            // first board has 3 sensors, the second board's first gets index 3. The index stays
            // below COUNT because both walks go over the same boards.
            const SensorLabels::Labels& set = labels.Get(sensors.size(), name, sensor);
            sensors.push_back({&sensor, &set, board.up});
            // Counts the common labels even where the value carries the longer generic set, so the
            // sum is an estimate and not a limit.
            labelBytes += set.common.Text().size();
        }
    }
    if (samples == BoardSamples_e::eReadings)
    {
        CollectReadings(out, sensors, labelBytes);
    }
    else
    {
        CollectThresholds(out, sensors);
    }
}

namespace
{

// The cache's boards, each named as the configuration names it, also one never reached.
std::vector<ReadingCache::CachedBoard> NamedBoards(ReadingCache::Copy_e copy)
{
    // Works on the returned vector, so filling in names does not touch the cache.
    std::vector<ReadingCache::CachedBoard> boards = ReadingCache::Instance().Boards(copy);
    for (ReadingCache::CachedBoard& board : boards)
    {
        if (board.shortName.empty())
        {
            board.shortName = bmc::BoardPool::Instance().GetBoardName(board.uri);
        }
    }
    return boards;
}

server::RouteResponse OnlyGetAndHead(const std::string& path)
{
    return server::MethodNotAllowed("GET, HEAD",
                                    server::JsonError(405, path + " answers GET and HEAD"));
}

} // namespace

// Several collectors come from free functions, but the boards and the fans collectors capture
// this, so the object must stay where it is while they are registered. m_collectors keeps what
// AddCollector returned.
DaemonMetrics::DaemonMetrics(FansSource fans) : m_fans(std::move(fans))
{
    // A scrape of a large rack builds and sends buffers of several megabytes. Left to the
    // defaults, the allocator maps them afresh and hands them back every scrape, and touching
    // the new pages costs more than writing the text; kept in the heap they are reused.
    mallopt(M_MMAP_THRESHOLD, 32 * 1024 * 1024);
    // Both settings hold for the whole process. Requests below 32 MiB are served from the heap,
    // and free memory at its top is given back once it exceeds 256 MiB, so the daemon's resident
    // size may stay high after a large scrape.
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
    metrics::Registry& registry = metrics::Registry::Default();
    m_collectors.push_back(registry.AddCollector(
        [this](metrics::Exposition& out)
        {
            // Copied before the lock is taken, so a request waiting for the labels does not hold
            // them up with its own copying.
            const std::vector<ReadingCache::CachedBoard> boards =
                NamedBoards(ReadingCache::Copy_e::eWithSensors);
            // Held until the samples are written: two scrapes at once would otherwise resize and
            // rebuild the entries the other is reading.
            std::lock_guard<std::mutex> lock(m_labelsMutex);
            CollectBoards(out, boards, BoardFacts::Instance().All(), m_labels,
                          BoardSamples_e::eReadings);
        }));
    m_collectors.push_back(registry.AddCollector(CollectWorkers));
    // The fans source is called at each exposition, not once here, so the view is as fresh as the
    // scrape.
    m_collectors.push_back(
        registry.AddCollector([this](metrics::Exposition& out) { CollectFans(out, m_fans()); }));
    m_collectors.push_back(registry.AddCollector(CollectBuild));
    m_collectors.push_back(registry.AddCollector(metrics::CollectProcess));
    m_collectors.push_back(registry.AddCollector(CollectConfiguration));
}

server::RouteResponse DaemonMetrics::Scrape(const server::RouteRequest& request)
{
    if (request.method != "GET")
    {
        return OnlyGetAndHead("/metrics");
    }
    // The text is handed over as a function, not as a string, so it is Answer that calls for the
    // exposition.
    return m_scrapes.Answer(
        request, [] { return metrics::Registry::Default().Expose(); }, metrics::c_textContentType);
}

server::RouteResponse DaemonMetrics::ScrapeThresholds(const server::RouteRequest& request)
{
    if (request.method != "GET")
    {
        return OnlyGetAndHead("/metrics/thresholds");
    }
    // Has an answerer of its own, apart from the one of /metrics, as the two pages have different
    // texts.
    return m_thresholdScrapes.Answer(
        request,
        [this]
        {
            const std::vector<ReadingCache::CachedBoard> boards =
                NamedBoards(ReadingCache::Copy_e::eWithSensors);
            // A local exposition instead of the default registry: none of its collectors run for
            // this page.
            metrics::Exposition out;
            {
                // The same mutex as for the readings, though the label cache is a separate one.
                // Each cache is resized only by its own page.
                std::lock_guard<std::mutex> lock(m_labelsMutex);
                CollectBoards(out, boards, {}, m_thresholdLabels, BoardSamples_e::eThresholds);
            }
            return out.Text();
        },
        metrics::c_textContentType);
}
