// GET /metrics: the process's counters and histograms, and collectors over what the workers last
// saw: the readings cache (boards and sensors), the boards' items, the workers' states, the fans
// and the temperature control, the build, the process. GET /metrics/thresholds: the sensors'
// thresholds. A scrape never touches a board, so it costs the same on a rack of dead BMCs.
//
// Threads: the collectors run on the server's request thread, beside the workers; everything
// they read is thread-safe. Lifetime: the collectors stay registered while this object lives.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/shared_scrape.hpp"
#include "modules/board_facts.hpp"
#include "modules/reading_cache.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/server/route.hpp"

// Which family a sensor's samples go to: one per quantity, its base unit in the name, for the
// types and units texts the backends give (the simulator's "degrees C" and IPMI's "C" alike);
// the generic one, which keeps the type and units as labels, for the rest.
struct SensorQuantity
{
    const char* value;     // "talvor_sensor_temperature_celsius"
    const char* threshold; // "talvor_sensor_temperature_threshold_celsius"
    const char* help;      // the quantity, for the families' help texts
    bool generic;          // the family carries "type" and "units" labels
};
const SensorQuantity& QuantityOf(bmc::SensorType_e type, const std::string& units);

// Each sensor's label text, kept from one scrape to the next: a large rack's labels cost more to
// build than to compare. Entries go by the sensor's place in the walk; one whose board, sensor,
// name, type or units changed is made again. Not thread-safe.
class SensorLabels
{
public:
    struct Labels
    {
        const SensorQuantity* quantity = nullptr;
        metrics::LabelSet common; // board, sensor, name: every family of the sensor
        metrics::LabelSet value;  // the value's and thresholds' (with type and units if generic)
    };

    // Room for COUNT sensors, the walk's; the references Get gives stay valid until the next
    // Resize.
    void Resize(std::size_t count);
    // INDEX < the count given to Resize.
    const Labels& Get(std::size_t index, const std::string& board,
                      const ReadingCache::CachedSensor& sensor);

private:
    struct Entry
    {
        bool made = false;
        std::string board;
        bmc::SensorId id = 0;
        std::string name;
        bmc::SensorType_e type = bmc::eUnknownSensor;
        std::string units;
        Labels labels;
    };
    std::vector<Entry> m_entries;
};

// What a scrape writes of the boards: their states and readings (GET /metrics), or the
// sensors' thresholds, which seldom change and may be scraped seldom (GET /metrics/thresholds).
enum class BoardSamples_e
{
    eReadings,
    eThresholds,
};

// The samples of the cached boards and sensors. A board is named by its short name, its label
// when it has none; FACTS (by board name) give the power state and information of the boards
// asked so far.
void CollectBoards(metrics::Exposition& out, const std::vector<ReadingCache::CachedBoard>& boards,
                   const std::map<std::string, BoardFacts::Facts>& facts, SensorLabels& labels,
                   BoardSamples_e samples);

class DaemonMetrics
{
public:
    // What the fans were last seen doing, asked at scrape time; never reads a board.
    struct FansView
    {
        struct Fan
        {
            std::string name;    // the fan's registry name
            double speedRpm;     // as last read, NaN before
            double referenceRpm; // as last read, NaN before
        };
        bool present = false;        // the fans node exists
        std::string fullSpeedReason; // "" when the table drives them
        int row = -1;                // the temperature control's row, -1 when none
        std::vector<Fan> fans;
    };
    using FansSource = std::function<FansView()>;

    explicit DaemonMetrics(FansSource fans);

    // GET and HEAD of /metrics (everything but the thresholds) and of /metrics/thresholds; 405
    // for other methods. The text is gzip-compressed for a client that accepts it; scrapes asked
    // for at once share one text (SharedScrape).
    server::RouteResponse Scrape(const server::RouteRequest& request);
    server::RouteResponse ScrapeThresholds(const server::RouteRequest& request);

private:
    FansSource m_fans;
    std::mutex m_labelsMutex; // two scrapes at once take turns over the kept labels
    SensorLabels m_labels;
    SensorLabels m_thresholdLabels;
    std::vector<metrics::CollectorHandle> m_collectors;
    SharedScrape m_scrapes;
    SharedScrape m_thresholdScrapes;
};
