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
#include <string>
#include <vector>

#include "modules/reading_cache.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/server/route.hpp"

// The samples of the cached boards and sensors, ages against NOW. A sensor never read valid ages
// from SINCE (the daemon's start).
void CollectBoards(metrics::Exposition& out, const std::vector<ReadingCache::CachedBoard>& boards,
                   ReadingCache::Clock::time_point now, ReadingCache::Clock::time_point since);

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
    std::vector<metrics::CollectorHandle> m_collectors;
};
