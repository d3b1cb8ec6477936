// Counters, gauges and histograms with labels, and the registry that exposes them together with
// collectors (callbacks that write samples from other state at scrape time).
//
// Threads: every operation is thread-safe. Increments, Set and Observe are lock-free atomics;
// WithLabels takes a shared lock (an exclusive one the first time a label set is seen), so a hot
// path looks its child up once and keeps the reference, which lives as long as the registry.
// Misuse (an invalid name, a name registered twice with another shape, a wrong number of label
// values) throws std::invalid_argument.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/metrics/text_format.hpp"

namespace metrics
{

using LabelValues = std::vector<std::string>;

class Counter
{
public:
    // A part of the counter that one thread alone counts in, on a cache line of its own: a hot
    // path counting on several threads moves no line between their cores, as a shared increment
    // does on every step. Value() sums the parts.
    class Share
    {
    public:
        void Increment()
        {
            m_count.store(m_count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
        }

    private:
        friend class Counter;
        alignas(64) std::atomic<std::uint64_t> m_count{0};
        Share* m_next = nullptr;
    };

    Counter() = default;
    ~Counter();
    Counter(const Counter&) = delete;
    Counter& operator=(const Counter&) = delete;

    void Increment(double by = 1); // BY >= 0; a negative step is ignored (counters only rise)
    double Value() const;
    // A new share for the calling thread to keep and count in; it lives as long as the counter.
    Share& NewShare();

private:
    std::atomic<double> m_value{0};
    std::atomic<Share*> m_shares{nullptr};
};

class Gauge
{
public:
    void Set(double value) { m_value.store(value, std::memory_order_relaxed); }
    void Add(double by) { m_value.fetch_add(by, std::memory_order_relaxed); }
    double Value() const { return m_value.load(std::memory_order_relaxed); }

private:
    std::atomic<double> m_value{0};
};

class Histogram
{
public:
    // BOUNDS: the finite upper bounds, strictly ascending (+Inf is implied).
    explicit Histogram(std::vector<double> bounds);

    void Observe(double value); // NaN is not counted
    const std::vector<double>& Bounds() const { return m_bounds; }
    // Per bucket, not cumulative, the last for +Inf.
    std::vector<std::uint64_t> Counts() const;
    double Sum() const { return m_sum.load(std::memory_order_relaxed); }

private:
    std::vector<double> m_bounds;
    std::unique_ptr<std::atomic<std::uint64_t>[]> m_counts;
    std::atomic<double> m_sum{0};
};

// Bounds for durations in seconds, 1 ms to 60 s.
std::vector<double> DurationBounds();

class FamilyBase
{
public:
    FamilyBase(std::string name, std::string help, MetricType_e type,
               std::vector<std::string> labelNames);
    virtual ~FamilyBase() = default;

    const std::string& Name() const { return m_name; }
    MetricType_e Type() const { return m_type; }
    const std::vector<std::string>& LabelNames() const { return m_labelNames; }
    virtual void Collect(Exposition& out) const = 0;

protected:
    void CheckLabelCount(const LabelValues& values) const;
    LabelSet MakeLabels(const LabelValues& values) const;

    std::string m_name;
    std::string m_help;
    MetricType_e m_type;
    std::vector<std::string> m_labelNames;
};

template <typename Metric> class Family : public FamilyBase
{
public:
    using Factory = std::function<std::unique_ptr<Metric>()>;

    Family(std::string name, std::string help, MetricType_e type,
           std::vector<std::string> labelNames, Factory factory)
        : FamilyBase(std::move(name), std::move(help), type, std::move(labelNames)),
          m_factory(std::move(factory))
    {
    }

    // The child for VALUES (one per label name), made on first use.
    Metric& WithLabels(const LabelValues& values)
    {
        {
            std::shared_lock<std::shared_mutex> lock(m_mutex);
            const auto found = m_children.find(values);
            if (found != m_children.end())
            {
                return *found->second;
            }
        }
        CheckLabelCount(values);
        std::unique_lock<std::shared_mutex> lock(m_mutex);
        auto& child = m_children[values];
        if (!child)
        {
            child = m_factory();
        }
        return *child;
    }
    Metric& Get() { return WithLabels({}); } // a family without labels

    void Collect(Exposition& out) const override;

private:
    Factory m_factory;
    mutable std::shared_mutex m_mutex;
    std::map<LabelValues, std::unique_ptr<Metric>> m_children;
};

template <> void Family<Counter>::Collect(Exposition& out) const;
template <> void Family<Gauge>::Collect(Exposition& out) const;
template <> void Family<Histogram>::Collect(Exposition& out) const;

using CounterFamily = Family<Counter>;
using GaugeFamily = Family<Gauge>;
using HistogramFamily = Family<Histogram>;

class Registry;

// Keeps a collector registered; once the handle is gone (or Reset) the callback never runs
// again, and destruction waits for a scrape that is running it.
class CollectorHandle
{
public:
    CollectorHandle() = default;
    CollectorHandle(Registry* registry, std::uint64_t id) : m_registry(registry), m_id(id) {}
    CollectorHandle(CollectorHandle&& other) noexcept;
    CollectorHandle& operator=(CollectorHandle&& other) noexcept;
    ~CollectorHandle() { Reset(); }
    void Reset() noexcept;

private:
    Registry* m_registry = nullptr;
    std::uint64_t m_id = 0;
};

class Registry
{
public:
    // The process's registry: every layer counts in it, GET /metrics exposes it.
    static Registry& Default();

    Registry();
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // The family NAME; registering the same name again with the same type and label names gives
    // the same family.
    CounterFamily& AddCounter(const std::string& name, const std::string& help,
                              std::vector<std::string> labelNames = {});
    GaugeFamily& AddGauge(const std::string& name, const std::string& help,
                          std::vector<std::string> labelNames = {});
    HistogramFamily& AddHistogram(const std::string& name, const std::string& help,
                                  std::vector<std::string> labelNames,
                                  std::vector<double> bounds = DurationBounds());

    // COLLECT runs on the scraping thread, under the registry's collector lock: it must not add
    // or remove collectors, and must not block on a board.
    [[nodiscard]] CollectorHandle AddCollector(std::function<void(Exposition&)> collect);

    // Families in registration order, then the collectors in theirs.
    void Collect(Exposition& out) const;
    std::string Expose() const; // the text of Collect

private:
    friend class CollectorHandle;
    void RemoveCollector(std::uint64_t id) noexcept;
    FamilyBase* Find(const std::string& name, MetricType_e type,
                     const std::vector<std::string>& labelNames);

    mutable std::mutex m_familyMutex;
    std::vector<std::unique_ptr<FamilyBase>> m_families;
    mutable std::mutex m_collectorMutex;
    std::uint64_t m_nextCollector = 1;
    std::map<std::uint64_t, std::function<void(Exposition&)>> m_collectors;
};

} // namespace metrics
