// Counters, gauges, histograms, families and collectors, exposed through a registry.
#include "platform/metrics/metrics.hpp"

#include <cmath>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace
{

// Checks metrics through the text a registry writes for a scrape and through the values they hold.
// A registry hands out families by reference, a family hands out one child for each set of label
// values, and updates go to that child. Collectors work the other way round: they hold no values
// but run during Expose and write their samples then.
TEST(Registry, ExposesFamiliesInRegistrationOrderWithTheirChildrenSorted)
{
    metrics::Registry registry;
    auto& requests = registry.AddCounter("t_requests_total", "Requests.", {"route", "status"});
    auto& up = registry.AddGauge("t_up", "Up.");
    // The first use of a label set creates its child, and later uses find it again. The "/healthz"
    // child is made second but written first, because children are sorted by label values.
    requests.WithLabels({"/metrics", "200"}).Increment();
    requests.WithLabels({"/healthz", "503"}).Increment(2);
    requests.WithLabels({"/metrics", "200"}).Increment(-5); // counters never fall
    up.Get().Set(1);
    up.Get().Add(-0.5);
    EXPECT_EQ(registry.Expose(), "# HELP t_requests_total Requests.\n"
                                 "# TYPE t_requests_total counter\n"
                                 "t_requests_total{route=\"/healthz\",status=\"503\"} 2\n"
                                 "t_requests_total{route=\"/metrics\",status=\"200\"} 1\n"
                                 "# HELP t_up Up.\n"
                                 "# TYPE t_up gauge\n"
                                 "t_up 0.5\n");
}

TEST(Registry, SameNameAndShapeIsTheSameFamilyAnotherShapeIsRefused)
{
    metrics::Registry registry;
    auto& first = registry.AddCounter("t_total", "", {"a"});
    // Addresses are compared, since an equal but separate family would split the counts.
    EXPECT_EQ(&registry.AddCounter("t_total", "", {"a"}), &first);
    EXPECT_THROW(registry.AddGauge("t_total", "", {"a"}), std::invalid_argument);
    EXPECT_THROW(registry.AddCounter("t_total", "", {"b"}), std::invalid_argument);
    EXPECT_THROW(first.WithLabels({"x", "y"}), std::invalid_argument);
    EXPECT_THROW(registry.AddGauge("t_g", "", {"a", "a"}), std::invalid_argument);
    // A histogram writes its bucket bounds under the label "le", so a label of the caller's with
    // that name would clash.
    EXPECT_THROW(registry.AddHistogram("t_h", "", {"le"}), std::invalid_argument);
    // Bounds must rise strictly; two equal ones would leave a bucket that can never be filled.
    EXPECT_THROW(registry.AddHistogram("t_h", "", {}, {1, 1}), std::invalid_argument);
    EXPECT_THROW(registry.AddGauge("1bad", ""), std::invalid_argument);
}

TEST(Histogram, BoundIsInclusiveAndNaNIsNotCounted)
{
    // Two bounds make three buckets: 0.05 and 0.1 fall in the first, 0.5 and 1.0 in the second,
    // 7.0 above both. Counts gives them singly, not added up. A NaN that got through would turn
    // the sum into NaN as well.
    metrics::Histogram histogram({0.1, 1});
    for (double value : {0.05, 0.1, 0.5, 1.0, 7.0, std::nan("")})
    {
        histogram.Observe(value);
    }
    EXPECT_EQ(histogram.Counts(), (std::vector<std::uint64_t>{2, 2, 1}));
    EXPECT_DOUBLE_EQ(histogram.Sum(), 8.65);
}

TEST(Metrics, ConcurrentUpdatesAreNotLost)
{
    metrics::Registry registry;
    auto& counter = registry.AddCounter("t_total", "", {"thread"});
    auto& histogram = registry.AddHistogram("t_seconds", "", {});
    constexpr int c_threads = 8;
    constexpr int c_steps = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < c_threads; ++t)
    {
        // The odd threads count in shares of their own, taken while the others count and
        // scrape.
        threads.emplace_back(
            [&, t]
            {
                const std::string label = std::to_string(t % 2);
                // The thread keeps only a pointer and never hands the share back; what it counted
                // must still be in the counter's value after the thread has ended.
                metrics::Counter::Share* share =
                    t % 2 == 1 ? &counter.WithLabels({label}).NewShare() : nullptr;
                for (int i = 0; i < c_steps; ++i)
                {
                    if (share != nullptr)
                    {
                        share->Increment();
                    }
                    else
                    {
                        // The child is looked up at every step on purpose, so that lookups also
                        // run against each other and against scrapes.
                        counter.WithLabels({label}).Increment();
                    }
                    histogram.Get().Observe(0.5);
                    if (i % 1000 == 0)
                    {
                        (void)registry.Expose();
                    }
                }
            });
    }
    for (auto& thread : threads)
    {
        thread.join();
    }
    // Four of the eight threads use each label: 4 * 20000 = 80000.
    EXPECT_EQ(counter.WithLabels({"0"}).Value(), c_threads / 2 * c_steps);
    EXPECT_EQ(counter.WithLabels({"1"}).Value(), c_threads / 2 * c_steps);
    EXPECT_NE(registry.Expose().find("t_total{thread=\"1\"} " +
                                     std::to_string(c_threads / 2 * c_steps) + "\n"),
              std::string::npos);
    std::uint64_t observed = 0;
    for (std::uint64_t count : histogram.Get().Counts())
    {
        observed += count;
    }
    EXPECT_EQ(observed, std::uint64_t{c_threads * c_steps});
    // 0.5 is exact in binary, so the sum has no rounding error whatever order the threads add in.
    EXPECT_DOUBLE_EQ(histogram.Get().Sum(), 0.5 * c_threads * c_steps);
}

TEST(Registry, CollectorWritesAtScrapeTimeUntilItsHandleGoes)
{
    metrics::Registry registry;
    double fanSpeed = 3000;
    int runs = 0;
    // The collector captures fanSpeed and runs by reference; they are declared before the handle
    // and so outlive it.
    metrics::CollectorHandle handle = registry.AddCollector(
        [&](metrics::Exposition& out)
        {
            ++runs;
            out.Family("t_fan_rpm", "Fan.", metrics::MetricType_e::eGauge)
                .Sample({{"fan", "1"}}, fanSpeed);
        });
    // Changed after registration: the scrape must show 4200, not the 3000 that held when the
    // collector was added.
    fanSpeed = 4200;
    EXPECT_NE(registry.Expose().find("t_fan_rpm{fan=\"1\"} 4200\n"), std::string::npos);
    metrics::CollectorHandle moved = std::move(handle);
    handle.Reset(); // NOLINT(bugprone-use-after-move): a moved-from handle removes nothing
    EXPECT_NE(registry.Expose().find("t_fan_rpm"), std::string::npos);
    moved.Reset();
    EXPECT_EQ(registry.Expose(), "");
    // Two scrapes ran the collector; the third, after the reset, did not.
    EXPECT_EQ(runs, 2);
}

} // namespace
