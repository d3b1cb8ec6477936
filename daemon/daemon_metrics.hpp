// GET /metrics: the process's counters and histograms, and collectors over what the workers last
// saw: the readings cache (boards and sensors), the workers' states, the fans and the
// temperature control, the build. A scrape never touches a board, so it costs the same on a
// rack of dead BMCs.
//
// Threads: the collectors run on the server's request thread, beside the workers; everything
// they read is thread-safe. Lifetime: the collectors stay registered while this object lives.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/reading_cache.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/server/route.hpp"

// Each sensor's label text, kept from one scrape to the next: a large rack's labels cost more to
// build than to compare. Entries go by the sensor's place in the walk; one whose board, sensor,
// name, type or units changed is made again. Not thread-safe.
class SensorLabels
{
public:
    // Room for COUNT sensors, the walk's; the references Get gives stay valid until the next
    // Resize.
    void Resize(std::size_t count);
    // INDEX < the count given to Resize.
    const metrics::LabelSet& Get(std::size_t index, const std::string& board,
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
        metrics::LabelSet labels;
    };
    std::vector<Entry> m_entries;
};

// The samples of the cached boards and sensors, ages against NOW (to the millisecond). A sensor
// never read valid ages from SINCE (the daemon's start).
void CollectBoards(metrics::Exposition& out, const std::vector<ReadingCache::CachedBoard>& boards,
                   ReadingCache::Clock::time_point now, ReadingCache::Clock::time_point since,
                   SensorLabels& labels);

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

    // GET and HEAD; 405 for other methods.
    server::RouteResponse Scrape(const server::RouteRequest& request) const;

private:
    FansSource m_fans;
    ReadingCache::Clock::time_point m_started;
    std::mutex m_labelsMutex; // two scrapes at once take turns over the kept labels
    SensorLabels m_labels;
    std::vector<metrics::CollectorHandle> m_collectors;
};
