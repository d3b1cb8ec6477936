// Recent readings per series, in bounded rings.
#include "modules/reading_history.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/icfg/configuration.hpp"
#include "platform/istd/log.hpp"
#include "registry/tree_paths.hpp"

ReadingHistory& ReadingHistory::Instance()
{
    static ReadingHistory history;
    return history;
}

// The division rounds up, so the ring covers at least the whole time span: a period of 7 s gives
// (3600 + 6) / 7 = 515 samples, where rounding down would give 514 and fall short of the hour. A
// period longer than the hour still gives one sample.
std::size_t ReadingHistory::DefaultSamples(int periodSeconds)
{
    const int period = std::max(periodSeconds, 1);
    return static_cast<std::size_t>((c_defaultSeconds + period - 1) / period);
}

void ReadingHistory::Configure(const icfg::Configuration& configuration, int monitorPeriodSeconds)
{
    SetCapacity(ConfiguredSamples(configuration, monitorPeriodSeconds));
}

std::optional<std::size_t> ReadingHistory::Reconfigure(const icfg::Configuration& configuration,
                                                       int monitorPeriodSeconds)
{
    // The value is already cut to c_maxSamples, as m_capacity is, so the comparison is like with
    // like; an oversized setting that stays the same does not drop the history at each reload.
    const std::size_t samples = ConfiguredSamples(configuration, monitorPeriodSeconds);
    const std::size_t before = Capacity();
    if (samples == before)
    {
        return std::nullopt;
    }
    SetCapacity(samples);
    return before;
}

std::size_t ReadingHistory::ConfiguredSamples(const icfg::Configuration& configuration,
                                              int monitorPeriodSeconds)
{
    std::size_t samples = DefaultSamples(monitorPeriodSeconds);
    for (const auto& monitor : configuration.FindElements("monitor"))
    {
        // The element's own frequency replaces the caller's period, and the default is worked out
        // again from it: 60 s gives 60 samples. This has to come before the samples attribute,
        // which overrides either default.
        if (monitor->GetValue<int>("frequency", monitorPeriodSeconds))
        {
            samples = DefaultSamples(monitorPeriodSeconds);
        }
        const std::shared_ptr<icfg::Element> history = monitor->FindChild("history");
        icfg::Attribute attribute;
        unsigned int configured = 0;
        if (history && history->FindAttr("samples", attribute) && attribute.GetValue(configured))
        {
            samples = configured;
        }
        // A default is at most c_defaultSeconds, well below the limit, so only the samples
        // attribute can lead here; that is why HISTORY is not null in the warning.
        if (samples > c_maxSamples)
        {
            istd::LogWarning(history->Where() + ": history samples " + std::to_string(samples) +
                             " is above " + std::to_string(c_maxSamples) + "; using " +
                             std::to_string(c_maxSamples));
            samples = c_maxSamples;
        }
        break; // the monitor reads only one element too
    }
    return samples;
}

void ReadingHistory::SetCapacity(std::size_t samples)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_capacity = std::min(samples, c_maxSamples);
    // Rings are dropped rather than resized, because a ring's wrap point and the length of its
    // last block depend on the capacity it was filled under. The generation moves under the same
    // lock, so no BoardSeries uses its old pointers afterwards.
    m_series.clear();
    ++m_generation;
}

// The match is on plain text, so the closing slash in the prefix matters: "boards/proc1/" leaves
// "boards/proc10/" alone. A removal makes every BoardSeries find its rings again, also those of
// other boards, but their samples stay.
void ReadingHistory::ForgetBelow(std::string_view prefix)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::size_t before = m_series.size();
    std::erase_if(m_series, [prefix](const auto& series)
                  { return std::string_view(series.first).starts_with(prefix); });
    if (m_series.size() != before)
    {
        ++m_generation;
    }
}

std::size_t ReadingHistory::Capacity() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_capacity;
}

void ReadingHistory::RecordBoard(BoardSeries& series, std::string_view board,
                                 std::span<const PassReading> readings,
                                 std::chrono::system_clock::time_point time)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_capacity == 0)
    {
        return;
    }
    // A new BoardSeries has generation 0 while the history starts at 1, so its first call comes
    // through here too. Only the pointers are cleared; rings still in the map keep their samples
    // and are found again by path. The check and the use of the pointers must share one lock.
    if (series.m_generation != m_generation || series.m_board != board)
    {
        series.m_rings.clear();
        series.m_generation = m_generation;
        series.m_board = board;
    }
    for (const PassReading& reading : readings)
    {
        if (reading.slot >= series.m_rings.size())
        {
            series.m_rings.resize(reading.slot + 1, nullptr);
        }
        // A reference to the slot's pointer, so that the ring found below is remembered for the
        // next pass.
        Ring*& ring = series.m_rings[reading.slot];
        if (ring == nullptr)
        {
            tree_paths::AssignSensorPath(m_pathBuffer, board, reading.sensorId);
            ring = &FindLocked(m_pathBuffer);
        }
        AppendLocked(*ring, reading.value, time);
    }
}

void ReadingHistory::Record(std::string_view path, double value,
                            std::chrono::system_clock::time_point time)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Append relies on this check: it needs a capacity of at least 1, since it computes capacity -
    // 1 and wraps when m_next reaches the capacity.
    if (m_capacity == 0)
    {
        return;
    }
    AppendLocked(FindLocked(path), value, time);
}

// The caller must hold m_mutex. The lookup works on the view itself, so a string is built only
// when the series is new.
ReadingHistory::Ring& ReadingHistory::FindLocked(std::string_view path)
{
    auto found = m_series.find(path);
    if (found == m_series.end())
    {
        found = m_series.try_emplace(std::string(path)).first;
    }
    return found->second;
}

void ReadingHistory::AppendLocked(Ring& ring, double value,
                                  std::chrono::system_clock::time_point time)
{
    // Times before the epoch are stored as 0, since the unsigned field would turn them into far
    // future ones.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch());
    ring.Append({static_cast<std::uint32_t>(std::max<std::int64_t>(0, seconds.count())),
                 static_cast<float>(value)},
                m_capacity);
}

// Positions 0 to 7 divide to 0, whose bit width is 0; 8 to 15 give 1, 16 to 31 give 2 or 3 with
// width 2, and 32 to 63 give width 3.
std::size_t ReadingHistory::Ring::BlockOf(std::size_t position)
{
    return static_cast<std::size_t>(std::bit_width(position / c_firstBlockSamples));
}

std::size_t ReadingHistory::Ring::BlockStart(std::size_t block)
{
    return block == 0 ? 0 : c_firstBlockSamples << (block - 1);
}

const ReadingHistory::Sample* ReadingHistory::Ring::Block(std::size_t block) const
{
    // m_more starts with block 1, hence the shift by one. The block must already have been
    // allocated.
    return block == 0 ? m_first : m_more[block - 1].get();
}

ReadingHistory::Sample* ReadingHistory::Ring::Block(std::size_t block)
{
    return block == 0 ? m_first : m_more[block - 1].get();
}

void ReadingHistory::Ring::Append(const Sample& sample, std::size_t capacity)
{
    // Capacities stay below c_maxSamples, so the positions fit the ring's 32-bit counts.
    std::size_t position = m_next;
    // While the ring fills, m_next stays 0 and samples go to the end. Once full, the sample
    // replaces the one at the old m_next, which then moves on and wraps: with capacity 3, the
    // fourth sample goes to position 0 and the sixth to position 2, after which m_next is 0 again.
    if (m_size < capacity)
    {
        position = m_size++;
    }
    else if (++m_next == capacity)
    {
        m_next = 0;
    }
    const std::size_t block = BlockOf(position);
    // Positions grow by one while the ring fills, so at most one block is ever missing. With
    // capacity 20, position 16 opens block 2, which starts at 16 and is cut to min(32, 20) - 16 =
    // 4 samples.
    if (block > m_more.size())
    {
        // The list of blocks is made once to its whole length, as the capacity fixes it.
        m_more.reserve(BlockOf(capacity - 1));
        const std::size_t start = BlockStart(block);
        const std::size_t length = std::min(BlockStart(block + 1), capacity) - start;
        m_more.push_back(std::make_unique_for_overwrite<Sample[]>(length));
    }
    Block(block)[position - BlockStart(block)] = sample;
}

void ReadingHistory::Ring::CopyRange(std::size_t from, std::size_t to,
                                     std::vector<Sample>& out) const
{
    // A block at a time: the positions of one block lie together.
    while (from < to)
    {
        // For positions 5 up to 20 the copies are 5 to 7 from block 0, 8 to 15 from block 1 and 16
        // to 19 from block 2. An empty range copies nothing.
        const std::size_t block = BlockOf(from);
        const std::size_t end = std::min(to, BlockStart(block + 1));
        const Sample* first = Block(block) + (from - BlockStart(block));
        out.insert(out.end(), first, first + (end - from));
        from = end;
    }
}

void ReadingHistory::Ring::CopyOldestFirst(std::vector<Sample>& out) const
{
    // In a full ring of 5 with m_next at 2, this gives positions 2, 3, 4 and then 0, 1. In a ring
    // still filling, m_next is 0, so the first call copies everything and the second nothing.
    CopyRange(m_next, m_size, out);
    CopyRange(0, m_next, out);
}

std::vector<ReadingHistory::Sample> ReadingHistory::Samples(std::string_view path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_series.find(path);
    if (found == m_series.end())
    {
        return {};
    }
    const Ring& ring = found->second;
    std::vector<Sample> ordered;
    ordered.reserve(ring.Size());
    ring.CopyOldestFirst(ordered);
    return ordered;
}

std::string ReadingHistory::SamplesJson(std::string_view path) const
{
    // Samples returns a copy, so the text is formatted without holding the mutex and recording is
    // not held up by it.
    const std::vector<Sample> samples = Samples(path);
    std::string out;
    out.reserve(2 + samples.size() * 20);
    out += '[';
    // The longest item, with comma, brackets, ten digits of seconds and a value such as
    // -1.234567e-38, takes under 30 characters, so snprintf never cuts it and its result is the
    // length to append.
    char number[48];
    for (std::size_t i = 0; i < samples.size(); ++i)
    {
        // JSON has no NaN or infinity, so both are written as null: readings of 21.5 at 100 and
        // NaN at 160 give [[100,21.5],[160,null]]. A series without samples gives [].
        const Sample& sample = samples[i];
        // Seven significant digits: all a float holds, without the binary noise of more.
        const int length =
            std::isfinite(sample.value)
                ? std::snprintf(number, sizeof number, "%s[%u,%.7g]", i == 0 ? "" : ",",
                                sample.seconds, static_cast<double>(sample.value))
                : std::snprintf(number, sizeof number, "%s[%u,null]", i == 0 ? "" : ",",
                                sample.seconds);
        out.append(number, static_cast<std::size_t>(length));
    }
    out += "]\n";
    return out;
}
