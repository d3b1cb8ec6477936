// Counters, gauges, histograms and the registry that exposes them.
#include "platform/metrics/metrics.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <utility>

namespace metrics
{

// Keeps metric values in atomics and writes them out as text on request. Threads that count update
// a metric without a lock, while a scrape enters at Registry::Expose, visits the families through
// Registry::Collect and then runs the collector callbacks. Families, collectors and the children
// of one family each have their own mutex, so adding a collector does not hold up the lookup of a
// metric. Values are read one by one while counting goes on, so a scrape is not a picture of a
// single instant. Names and labels are checked when a family is registered, ahead of its first
// sample.
Counter::~Counter()
{
    for (Share* share = m_shares.load(std::memory_order_acquire); share != nullptr;)
    {
        // The exchange moves on to m_next before the old share is deleted, so no freed share is
        // read.
        delete std::exchange(share, share->m_next);
    }
}

void Counter::Increment(double by)
{
    // The test is also false for NaN, which would otherwise make the total NaN for good.
    if (by > 0)
    {
        m_value.fetch_add(by, std::memory_order_relaxed);
    }
}

double Counter::Value() const
{
    double value = m_value.load(std::memory_order_relaxed);
    // The acquire pairs with the release in NewShare: a share found here has its m_next and zero
    // count in place.
    for (const Share* share = m_shares.load(std::memory_order_acquire); share != nullptr;
         share = share->m_next)
    {
        value += static_cast<double>(share->m_count.load(std::memory_order_relaxed));
    }
    return value;
}

Counter::Share& Counter::NewShare()
{
    auto* share = new Share();
    share->m_next = m_shares.load(std::memory_order_relaxed);
    // A failed exchange stores the current head in share->m_next, so the empty body retries with
    // the right link. If the head was A and another thread put B first, the list becomes share, B,
    // A.
    while (!m_shares.compare_exchange_weak(share->m_next, share, std::memory_order_release,
                                           std::memory_order_relaxed))
    {
    }
    return *share;
}

// There is one count more than bounds, the last for values above them all. m_bounds must stay
// declared before m_counts, whose size is read from it.
Histogram::Histogram(std::vector<double> bounds)
    : m_bounds(std::move(bounds)),
      m_counts(std::make_unique<std::atomic<std::uint64_t>[]>(m_bounds.size() + 1))
{
    for (std::size_t i = 0; i < m_bounds.size(); ++i)
    {
        // Equal neighbours are refused too: {1, 1} would give a bucket that nothing can reach.
        if (!std::isfinite(m_bounds[i]) || (i > 0 && !(m_bounds[i - 1] < m_bounds[i])))
        {
            throw std::invalid_argument("histogram bounds must be finite and strictly ascending");
        }
    }
}

void Histogram::Observe(double value)
{
    // NaN compares false with each bound, so it would land in the first bucket and turn the sum
    // into NaN.
    if (std::isnan(value))
    {
        return;
    }
    // A bucket counts the observations up to and including its bound.
    const std::size_t bucket = static_cast<std::size_t>(
        std::lower_bound(m_bounds.begin(), m_bounds.end(), value) - m_bounds.begin());
    // With bounds {0.1, 0.5}, 0.1 goes to index 0, 0.3 to 1 and 0.7 to 2, the extra bucket. Count
    // and sum are separate atomics, so a reader may see one updated before the other.
    m_counts[bucket].fetch_add(1, std::memory_order_relaxed);
    m_sum.fetch_add(value, std::memory_order_relaxed);
}

std::vector<std::uint64_t> Histogram::Counts() const
{
    std::vector<std::uint64_t> counts(m_bounds.size() + 1);
    for (std::size_t i = 0; i < counts.size(); ++i)
    {
        counts[i] = m_counts[i].load(std::memory_order_relaxed);
    }
    return counts;
}

std::vector<double> DurationBounds()
{
    return {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30, 60};
}

FamilyBase::FamilyBase(std::string name, std::string help, MetricType_e type,
                       std::vector<std::string> labelNames)
    : m_name(std::move(name)), m_help(std::move(help)), m_type(type),
      m_labelNames(std::move(labelNames))
{
    if (!IsValidMetricName(m_name))
    {
        throw std::invalid_argument("invalid metric name: " + m_name);
    }
    for (const std::string& label : m_labelNames)
    {
        // A histogram's "le" is taken: FamilyText::Histogram writes that label itself on each
        // bucket line.
        if (!IsValidLabelName(label) || (type == MetricType_e::eHistogram && label == "le"))
        {
            throw std::invalid_argument("invalid label name for " + m_name + ": " + label);
        }
        if (std::count(m_labelNames.begin(), m_labelNames.end(), label) > 1)
        {
            throw std::invalid_argument("label " + label + " given twice for " + m_name);
        }
    }
}

// WithLabels calls this before it inserts a child, so the keys in m_children have one value per
// label name. MakeLabels relies on that when it indexes m_labelNames.
void FamilyBase::CheckLabelCount(const LabelValues& values) const
{
    if (values.size() != m_labelNames.size())
    {
        throw std::invalid_argument(m_name + " takes " + std::to_string(m_labelNames.size()) +
                                    " label values, not " + std::to_string(values.size()));
    }
}

LabelSet FamilyBase::MakeLabels(const LabelValues& values) const
{
    LabelSet labels;
    for (std::size_t i = 0; i < values.size(); ++i)
    {
        labels.Add(m_labelNames[i], values[i]);
    }
    return labels;
}

template <> void Family<Counter>::Collect(Exposition& out) const
{
    // Asking for the family writes its HELP and TYPE lines even when it has no children yet.
    FamilyText& family = out.Family(m_name, m_help, m_type);
    // Shared, so lookups of known label sets go on during a scrape; a new label set waits.
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    for (const auto& [values, counter] : m_children)
    {
        family.Sample(MakeLabels(values), counter->Value());
    }
}

template <> void Family<Gauge>::Collect(Exposition& out) const
{
    FamilyText& family = out.Family(m_name, m_help, m_type);
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    for (const auto& [values, gauge] : m_children)
    {
        family.Sample(MakeLabels(values), gauge->Value());
    }
}

template <> void Family<Histogram>::Collect(Exposition& out) const
{
    FamilyText& family = out.Family(m_name, m_help, m_type);
    std::shared_lock<std::shared_mutex> lock(m_mutex);
    for (const auto& [values, histogram] : m_children)
    {
        // The bucket counts are a copy, and _count is worked out from that same copy, so the two
        // agree even while observations arrive.
        family.Histogram(MakeLabels(values), histogram->Bounds(), histogram->Counts(),
                         histogram->Sum());
    }
}

// Clearing the source's registry makes its destructor do nothing; otherwise it would remove the
// collector that this handle now keeps.
CollectorHandle::CollectorHandle(CollectorHandle&& other) noexcept
    : m_registry(other.m_registry), m_id(other.m_id)
{
    other.m_registry = nullptr;
}

CollectorHandle& CollectorHandle::operator=(CollectorHandle&& other) noexcept
{
    if (this != &other)
    {
        // Drops the collector held so far before taking over the other. Without the self-check
        // above, a self-move would unregister its own collector.
        Reset();
        m_registry = other.m_registry;
        m_id = other.m_id;
        other.m_registry = nullptr;
    }
    return *this;
}

// A second call does nothing, as the pointer is null by then. The registry must outlive the
// handle, which holds a plain pointer to it.
void CollectorHandle::Reset() noexcept
{
    if (m_registry != nullptr)
    {
        m_registry->RemoveCollector(m_id);
        m_registry = nullptr;
    }
}

Registry& Registry::Default()
{
    static Registry registry;
    return registry;
}

Registry::Registry() = default;
Registry::~Registry() = default;

// The caller holds m_familyMutex. The type check is what makes the static_cast in the Add methods
// valid. Label order counts, so {"a", "b"} and {"b", "a"} differ; the help text is not compared
// and the first one stays.
FamilyBase* Registry::Find(const std::string& name, MetricType_e type,
                           const std::vector<std::string>& labelNames)
{
    for (const auto& family : m_families)
    {
        if (family->Name() == name)
        {
            if (family->Type() != type || family->LabelNames() != labelNames)
            {
                throw std::invalid_argument("metric " + name +
                                            " is registered twice with different shapes");
            }
            return family.get();
        }
    }
    return nullptr;
}

CounterFamily& Registry::AddCounter(const std::string& name, const std::string& help,
                                    std::vector<std::string> labelNames)
{
    std::lock_guard<std::mutex> lock(m_familyMutex);
    if (FamilyBase* found = Find(name, MetricType_e::eCounter, labelNames))
    {
        return static_cast<CounterFamily&>(*found);
    }
    // The constructor throws on a bad name or label before anything is stored, so the registry is
    // left unchanged.
    auto family =
        std::make_unique<CounterFamily>(name, help, MetricType_e::eCounter, std::move(labelNames),
                                        [] { return std::make_unique<Counter>(); });
    // The vector holds pointers, so references handed out earlier stay valid when it grows.
    return static_cast<CounterFamily&>(*m_families.emplace_back(std::move(family)));
}

GaugeFamily& Registry::AddGauge(const std::string& name, const std::string& help,
                                std::vector<std::string> labelNames)
{
    std::lock_guard<std::mutex> lock(m_familyMutex);
    if (FamilyBase* found = Find(name, MetricType_e::eGauge, labelNames))
    {
        return static_cast<GaugeFamily&>(*found);
    }
    auto family =
        std::make_unique<GaugeFamily>(name, help, MetricType_e::eGauge, std::move(labelNames),
                                      [] { return std::make_unique<Gauge>(); });
    return static_cast<GaugeFamily&>(*m_families.emplace_back(std::move(family)));
}

HistogramFamily& Registry::AddHistogram(const std::string& name, const std::string& help,
                                        std::vector<std::string> labelNames,
                                        std::vector<double> bounds)
{
    std::lock_guard<std::mutex> lock(m_familyMutex);
    // The bounds are not compared: a family already there keeps those it was first given.
    if (FamilyBase* found = Find(name, MetricType_e::eHistogram, labelNames))
    {
        return static_cast<HistogramFamily&>(*found);
    }
    Histogram check(bounds); // refuses bad bounds now rather than at the first observation
    // The factory owns the bounds and copies them into each child it makes. They are moved only
    // after the check above has used them.
    auto family = std::make_unique<HistogramFamily>(
        name, help, MetricType_e::eHistogram, std::move(labelNames),
        [bounds = std::move(bounds)] { return std::make_unique<Histogram>(bounds); });
    return static_cast<HistogramFamily&>(*m_families.emplace_back(std::move(family)));
}

CollectorHandle Registry::AddCollector(std::function<void(Exposition&)> collect)
{
    std::lock_guard<std::mutex> lock(m_collectorMutex);
    // Ids rise and the map is sorted by id, which is what makes collectors run in the order of
    // registration.
    const std::uint64_t id = m_nextCollector++;
    m_collectors.emplace(id, std::move(collect));
    return CollectorHandle(this, id);
}

void Registry::RemoveCollector(std::uint64_t id) noexcept
{
    // Collect holds this mutex while callbacks run, so removal waits for a running scrape.
    std::lock_guard<std::mutex> lock(m_collectorMutex);
    m_collectors.erase(id);
}

void Registry::Collect(Exposition& out) const
{
    {
        // Released before the collectors run, so a callback may add a family without deadlock;
        // that family first shows in the next scrape.
        std::lock_guard<std::mutex> lock(m_familyMutex);
        for (const auto& family : m_families)
        {
            family->Collect(out);
        }
    }
    std::lock_guard<std::mutex> lock(m_collectorMutex);
    for (const auto& [id, collect] : m_collectors)
    {
        collect(out);
    }
}

std::string Registry::Expose() const
{
    Exposition out;
    Collect(out);
    return out.Text();
}

} // namespace metrics
