// Recent readings per series (a sensor, or the fans' reference speed) for the rack page's plots:
// one bounded ring per series, filled by the passes that read them, read by /api/v1/history.
//
// Series are named by their registry path ("boards/proc1/sensors/ID_3", "fans"). Each ring
// holds at most Capacity() samples of 8 bytes (whole seconds and a float), and then overwrites
// its oldest sample. A ring takes its memory as it fills, in blocks that double (8 samples, 8,
// 16, 32, ...), so a young series costs little and no sample is ever copied to grow it.
// Thread-safe: Record runs on worker threads, Samples on request threads, under one mutex held
// only for the copy. A pass that records many sensors of a board keeps a BoardSeries: the board's
// samples go in under one lock, without a path built or looked up per sample.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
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
    class Ring;

public:
    // The page plots the last hour: by default a ring holds an hour of monitor passes.
    static constexpr int c_defaultSeconds = 3600;
    static constexpr std::size_t c_maxSamples = 86400;

    struct Sample
    {
        std::uint32_t seconds; // since the epoch
        float value;           // NaN: no valid reading
    };

    static ReadingHistory& Instance();

    ReadingHistory() = default;

    // Takes the capacity from <monitor><history samples="N"/></monitor> (0 keeps no history).
    // The default is c_defaultSeconds of passes at the monitor's <frequency> (MONITORPERIOD
    // seconds when it has none; below 1 counts as 1), so a long period keeps no more than the
    // page shows. A text that does not convert keeps the default, by the configuration's value
    // rules; a capacity above c_maxSamples is cut to it with a warning. Drops what was recorded.
    void Configure(const icfg::Configuration& configuration, int monitorPeriodSeconds);
    // Configure for a reloaded CONFIGURATION, which drops the recorded history only when the
    // capacity changes: the capacity before, when it did; none when it stays.
    std::optional<std::size_t> Reconfigure(const icfg::Configuration& configuration,
                                           int monitorPeriodSeconds);
    // The capacity CONFIGURATION asks for, as Configure takes it.
    static std::size_t ConfiguredSamples(const icfg::Configuration& configuration,
                                         int monitorPeriodSeconds);
    static std::size_t DefaultSamples(int periodSeconds);
    void SetCapacity(std::size_t samples); // drops what was recorded
    std::size_t Capacity() const;

    // One board's sensor series, each found at its first sample and kept by the recorder from
    // pass to pass. Found again when the board's name or the capacity changed since.
    class BoardSeries
    {
        friend class ReadingHistory;
        std::string m_board;
        std::uint64_t m_generation = 0; // of the capacity the rings were found under
        std::vector<Ring*> m_rings;     // by slot; null until found
    };
    // One reading of a board's pass. SLOT stands for the same sensor for as long as the
    // BoardSeries it is recorded with is kept.
    struct PassReading
    {
        std::size_t slot;
        std::int32_t sensorId;
        double value;
    };
    // Appends each of READINGS, all taken at TIME, to its series
    // "boards/BOARD/sensors/ID_<sensorId>", under one lock.
    void RecordBoard(BoardSeries& series, std::string_view board,
                     std::span<const PassReading> readings,
                     std::chrono::system_clock::time_point time);
    void Record(std::string_view path, double value,
                std::chrono::system_clock::time_point time = std::chrono::system_clock::now());

    // Drops the series whose path begins with PREFIX (a board that left: "boards/proc1/").
    void ForgetBelow(std::string_view prefix);

    // The series PATH, oldest first; empty when nothing was recorded for it.
    std::vector<Sample> Samples(std::string_view path) const;
    // As a JSON array [[seconds, value|null], ...].
    std::string SamplesJson(std::string_view path) const;

private:
    class Ring
    {
    public:
        std::size_t Size() const { return m_size; }
        void Append(const Sample& sample, std::size_t capacity);
        // The samples, oldest first, appended to OUT.
        void CopyOldestFirst(std::vector<Sample>& out) const;

    private:
        // Block 0 holds positions [0, 8), block k > 0 [8 * 2^(k-1), 8 * 2^k); the last is cut
        // to the capacity. Block 0 lies in the ring itself, so a young series is one allocation.
        static constexpr std::size_t c_firstBlockSamples = 8;
        static std::size_t BlockOf(std::size_t position);
        static std::size_t BlockStart(std::size_t block);
        const Sample* Block(std::size_t block) const;
        Sample* Block(std::size_t block);
        void CopyRange(std::size_t from, std::size_t to, std::vector<Sample>& out) const;

        Sample m_first[c_firstBlockSamples];
        std::vector<std::unique_ptr<Sample[]>> m_more; // blocks 1, 2, ...
        std::uint32_t m_size = 0;
        std::uint32_t m_next = 0; // the oldest sample once the ring is full
    };
    struct PathHash
    {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const noexcept
        {
            return std::hash<std::string_view>()(text);
        }
    };

    Ring& FindLocked(std::string_view path);
    void AppendLocked(Ring& ring, double value, std::chrono::system_clock::time_point time);

    mutable std::mutex m_mutex;
    std::size_t m_capacity = c_defaultSeconds;
    // Moves with every capacity set and ForgetBelow, which drop rings: a BoardSeries found
    // under another generation may point at rings that are gone.
    std::uint64_t m_generation = 1;
    // Each ring stays where it is until the capacity changes (the map's nodes do not move), as
    // BoardSeries point at them.
    std::unordered_map<std::string, Ring, PathHash, std::equal_to<>> m_series;
    std::string m_pathBuffer; // the sensor path being found, reused to spare an allocation
};
