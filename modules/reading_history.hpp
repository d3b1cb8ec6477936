// Recent readings per series (a sensor, or the fans' reference speed) for the rack page's plots:
// one bounded ring per series, filled by the passes that read them, read by /api/v1/history.
//
// Series are named by their registry path ("boards/proc1/sensors/ID_3", "fans"). Each ring
// holds at most Capacity() samples of 8 bytes (whole seconds and a float), allocated with its
// first sample, and then overwrites its oldest sample.
// Thread-safe: Record runs on worker threads, Samples on request threads, under one mutex held
// only for the copy.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace icfg
{
class Configuration;
}

class ReadingHistory
{
public:
    static constexpr std::size_t c_defaultSamples = 3600;
    static constexpr std::size_t c_maxSamples = 86400;

    struct Sample
    {
        std::uint32_t seconds; // since the epoch
        float value;           // NaN: no valid reading
    };

    static ReadingHistory& Instance();

    ReadingHistory() = default;

    // Takes the capacity from <monitor><history samples="N"/></monitor> (default
    // c_defaultSamples; 0 keeps no history). A text that does not convert keeps the default, by
    // the configuration's value rules; a capacity above c_maxSamples is cut to it with a
    // warning. Drops what was recorded.
    void Configure(const icfg::Configuration& configuration);
    void SetCapacity(std::size_t samples); // drops what was recorded
    std::size_t Capacity() const;

    // Appends VALUE, taken at TIME, to the series "boards/BOARD/sensors/ID_SENSORID".
    void
    RecordSensor(std::string_view board, std::string_view sensorId, double value,
                 std::chrono::system_clock::time_point time = std::chrono::system_clock::now());
    void Record(std::string_view path, double value,
                std::chrono::system_clock::time_point time = std::chrono::system_clock::now());

    // The series PATH, oldest first; empty when nothing was recorded for it.
    std::vector<Sample> Samples(std::string_view path) const;
    // As a JSON array [[seconds, value|null], ...].
    std::string SamplesJson(std::string_view path) const;

private:
    struct Ring
    {
        std::vector<Sample> samples;
        std::size_t next = 0; // the oldest sample once the ring is full
    };
    struct PathHash
    {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept
        {
            return std::hash<std::string_view>()(text);
        }
    };

    void AppendLocked(std::string_view path, double value,
                      std::chrono::system_clock::time_point time);

    mutable std::mutex m_mutex;
    std::size_t m_capacity = c_defaultSamples;
    std::unordered_map<std::string, Ring, PathHash, std::equal_to<>> m_series;
    std::string m_pathBuffer; // the sensor path being recorded, reused to spare an allocation
};
