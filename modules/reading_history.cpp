// Recent readings per series, in bounded rings.
#include "modules/reading_history.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "platform/icfg/configuration.hpp"
#include "platform/istd/log.hpp"

ReadingHistory& ReadingHistory::Instance()
{
    static ReadingHistory history;
    return history;
}

std::size_t ReadingHistory::DefaultSamples(int periodSeconds)
{
    const int period = std::max(periodSeconds, 1);
    return static_cast<std::size_t>((c_defaultSeconds + period - 1) / period);
}

void ReadingHistory::Configure(const icfg::Configuration& configuration, int monitorPeriodSeconds)
{
    std::size_t samples = DefaultSamples(monitorPeriodSeconds);
    for (const auto& monitor : configuration.FindElements("monitor"))
    {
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
        if (samples > c_maxSamples)
        {
            istd::LogWarning(history->Where() + ": history samples " + std::to_string(samples) +
                             " is above " + std::to_string(c_maxSamples) + "; using " +
                             std::to_string(c_maxSamples));
            samples = c_maxSamples;
        }
        break; // the monitor reads only one element too
    }
    SetCapacity(samples);
}

void ReadingHistory::SetCapacity(std::size_t samples)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_capacity = std::min(samples, c_maxSamples);
    m_series.clear();
    m_rings.clear();
    ++m_generation;
}

std::size_t ReadingHistory::Capacity() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_capacity;
}

void ReadingHistory::RecordBoard(BoardSeries& series, std::string_view board,
                                 std::span<const SensorSample> samples,
                                 std::chrono::system_clock::time_point time)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_capacity == 0)
    {
        return;
    }
    if (series.m_generation != m_generation || series.m_board != board)
    {
        series.m_rings.clear();
        series.m_generation = m_generation;
        series.m_board = board;
    }
    for (const SensorSample& sample : samples)
    {
        if (sample.slot >= series.m_rings.size())
        {
            series.m_rings.resize(sample.slot + 1, nullptr);
        }
        Ring*& ring = series.m_rings[sample.slot];
        if (ring == nullptr)
        {
            char id[16];
            const auto written = std::to_chars(id, id + sizeof id, sample.sensorId);
            m_pathBuffer.assign("boards/")
                .append(board)
                .append("/sensors/ID_")
                .append(id, written.ptr);
            ring = &FindLocked(m_pathBuffer);
        }
        AppendLocked(*ring, sample.value, time);
    }
}

void ReadingHistory::Record(std::string_view path, double value,
                            std::chrono::system_clock::time_point time)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_capacity == 0)
    {
        return;
    }
    AppendLocked(FindLocked(path), value, time);
}

ReadingHistory::Ring& ReadingHistory::FindLocked(std::string_view path)
{
    auto found = m_series.find(path);
    if (found == m_series.end())
    {
        found = m_series.emplace(std::string(path), &m_rings.emplace_back()).first;
    }
    return *found->second;
}

void ReadingHistory::AppendLocked(Ring& ring, double value,
                                  std::chrono::system_clock::time_point time)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(time.time_since_epoch());
    const Sample sample{static_cast<std::uint32_t>(std::max<std::int64_t>(0, seconds.count())),
                        static_cast<float>(value)};
    if (ring.samples.size() < m_capacity)
    {
        // The whole ring at once: growing it step by step would leave each smaller buffer behind
        // in the heap. Its pages become resident only as samples are written into them.
        ring.samples.reserve(m_capacity);
        ring.samples.push_back(sample);
        return;
    }
    ring.samples[ring.next] = sample;
    if (++ring.next == m_capacity)
    {
        ring.next = 0;
    }
}

std::vector<ReadingHistory::Sample> ReadingHistory::Samples(std::string_view path) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = m_series.find(path);
    if (found == m_series.end())
    {
        return {};
    }
    const Ring& ring = *found->second;
    std::vector<Sample> ordered;
    ordered.reserve(ring.samples.size());
    ordered.insert(ordered.end(), ring.samples.begin() + static_cast<std::ptrdiff_t>(ring.next),
                   ring.samples.end());
    ordered.insert(ordered.end(), ring.samples.begin(),
                   ring.samples.begin() + static_cast<std::ptrdiff_t>(ring.next));
    return ordered;
}

std::string ReadingHistory::SamplesJson(std::string_view path) const
{
    const std::vector<Sample> samples = Samples(path);
    std::string out;
    out.reserve(2 + samples.size() * 20);
    out += '[';
    char number[48];
    for (std::size_t i = 0; i < samples.size(); ++i)
    {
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
