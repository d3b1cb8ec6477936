// One monitor pass over a simulated rack of 100 boards x 100 sensors, every board's line written
// and every reading notified to one subscriber; reported per sensor, for log files on a tmpfs
// and on the disk.
//
// Directories: TALVOR_BENCH_TMPFS (default /dev/shm) and TALVOR_BENCH_DISK (default /var/tmp);
// a fresh directory is made in each and removed afterwards.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <unistd.h>

#include "modules/monitor.hpp"
#include "platform/bmc/sim/sim_pool.hpp"
#include "platform/iapp/talvor_application.hpp"
#include "platform/mci/notification.hpp"
#include "registry/board_tree.hpp"

namespace
{

// The rack is built once per process and shared by the three registered variants, which differ in
// log directory and in whether a subscriber is attached. Each run creates its own monitor and
// directory, primes them with one untimed pass, then times LogSensors alone while the sensor
// values are changed with the clock paused. The sensor counts here size the XML, the value updates
// and the per-sensor figures, so these must stay in step.
constexpr int c_boards = 100;
constexpr int c_sensors = 100;

// Boards and sensors are numbered from 1, giving proc1 to proc100 with ids 1 to 100; SetAll
// addresses them by the same names and ids.
std::string RackXml()
{
    std::string xml = "<rack thermal=\"0\">\n";
    for (int b = 1; b <= c_boards; ++b)
    {
        xml += "<board address=\"proc:" + std::to_string(b) + "\" type=\"16\" name=\"proc" +
               std::to_string(b) + "\">\n";
        for (int s = 1; s <= c_sensors; ++s)
        {
            xml += "<sensor id=\"" + std::to_string(s) + "\" name=\"Sensor " + std::to_string(s) +
                   "\" type=\"2\" units=\"C\" nominal=\"40\" lnr=\"-20\" lc=\"-10\" lnc=\"0\" "
                   "hnc=\"70\" hc=\"80\" hnr=\"90\" value=\"40\"/>\n";
        }
        xml += "</board>\n";
    }
    return xml + "</rack>\n";
}

class CountingSubscriber : public mci::NotificationSubscriber
{
public:
    void OnNotification(const mci::Notification& /*notification*/) override
    {
        // Relaxed order is enough, since the counter guards no other data.
        m_count.fetch_add(1, std::memory_order_relaxed);
    }
    std::atomic<long> m_count{0};
};

// The parsed configuration is a temporary that lives until the end of the full expression, so it
// still exists while Deserialize works on the elements found in it.
bool Configure(Monitor& monitor, const std::string& xml)
{
    return monitor.Deserialize(
        icfg::Configuration::FromText(xml, "bench.xml").FindElements("monitor"));
}

struct Rack
{
    std::shared_ptr<iapp::TalvorApplication> app;
    // Not owned: the pool itself is handed to BoardPool::Install.
    bmc::sim::SimPool* pool = nullptr;
};

// Built on the first call and kept until the process exits, so loading the rack falls outside the
// timed loop.
Rack& TheRack()
{
    static Rack rack = []
    {
        Rack r;
        r.app = std::make_shared<iapp::TalvorApplication>("talvor-platformd", false, false);
        auto pool = bmc::sim::SimPool::LoadText(RackXml(), "bench-rack");
        pool->SetThermal(false);
        // The raw pointer must be taken before the move below, which leaves the local pointer
        // empty.
        r.pool = pool.get();
        bmc::BoardPool::Install(std::move(pool));
        // BuildBoardsNode is given no pool, so the simulated one has to be installed before this
        // call.
        r.app->AddRegNode(BuildBoardsNode());
        return r;
    }();
    return rack;
}

// Gives the sensors of a board distinct values: with 40.0, sensor 1 gets 40.01 and sensor 100 gets
// 41.00. Both values used by the benchmark stay well below the first high threshold of 70.
void SetAll(bmc::sim::SimPool& pool, double value)
{
    for (int b = 1; b <= c_boards; ++b)
    {
        const std::string board = "proc" + std::to_string(b);
        for (int s = 1; s <= c_sensors; ++s)
        {
            pool.SetSensorValue(board, s, value + s * 0.01);
        }
    }
}

void MonitorPass(benchmark::State& state, const std::string& baseDir, bool subscribed)
{
    Rack& rack = TheRack();
    // The process id keeps two benchmark processes running at once out of each other's directory.
    const std::string dir = baseDir + "/talvor-bench-monitor-" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    rack.app->SetLogFileDirForTest(dir);
    auto subscriber = std::make_shared<CountingSubscriber>();
    if (subscribed)
    {
        mci::NotificationHub::Instance().Subscribe("boards", subscriber);
    }
    {
        // The inner scope destroys the monitor before the subscriber is removed and the log
        // directory deleted.
        const auto monitor = Monitor::CreateUnstarted();
        Configure(*monitor, "<config><monitor><filter><absolute enabled=\"false\"/>"
                            "<relative enabled=\"false\"/></filter></monitor></config>");
        SetAll(*rack.pool, 40.0);
        monitor->LogSensors(); // creates the log objects and writes the header blocks
        // Drops what the priming pass notified, so the counter covers the timed iterations alone.
        subscriber->m_count = 0;
        long iteration = 0;
        for (auto _ : state)
        {
            state.PauseTiming();
            // The priming pass used 40, so the first iteration sets 41, the second 40, and so on:
            // every value differs from the one the previous pass saw.
            SetAll(*rack.pool, 40.0 + static_cast<double>(++iteration % 2)); // every reading moves
            state.ResumeTiming();
            monitor->LogSensors();
        }
    }
    mci::NotificationHub::Instance().Unsubscribe(subscriber);
    const double sensors = static_cast<double>(state.iterations()) * c_boards * c_sensors;
    // An inverted rate is time divided by count. At 10,000 sensors per iteration, a pass of 20 ms
    // gives 2 microseconds per sensor.
    state.counters["per_sensor"] =
        benchmark::Counter(sensors, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    // Notifications per sensor read; 0 in the variant without a subscriber.
    state.counters["notified"] =
        benchmark::Counter(static_cast<double>(subscriber->m_count.load()) / sensors);
    state.SetItemsProcessed(static_cast<std::int64_t>(sensors));
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, so cleanup cannot end the
    // run.
    std::filesystem::remove_all(dir, ignored);
}

// The shared machine adds noise, never removes it: the fastest repetition is the cost.
double MinOf(const std::vector<double>& values)
{
    // The guard is needed because min_element returns end() for an empty range, which must not be
    // dereferenced.
    return values.empty() ? 0.0 : *std::min_element(values.begin(), values.end());
}

std::string EnvOr(const char* name, const char* fallback)
{
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset.
    return value != nullptr && *value != '\0' ? value : fallback;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string tmpfs = EnvOr("TALVOR_BENCH_TMPFS", "/dev/shm");
    const std::string disk = EnvOr("TALVOR_BENCH_DISK", "/var/tmp");
    // The two arguments after the function are passed on to MonitorPass behind the state. The min
    // statistic appears when the benchmark is run with repetitions.
    benchmark::RegisterBenchmark("MonitorPass/tmpfs", MonitorPass, tmpfs, true)
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", MinOf);
    benchmark::RegisterBenchmark("MonitorPass/disk", MonitorPass, disk, true)
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", MinOf);
    benchmark::RegisterBenchmark("MonitorPass/tmpfs_no_subscriber", MonitorPass, tmpfs, false)
        ->Unit(benchmark::kMillisecond)
        ->ComputeStatistics("min", MinOf);
    // Initialize removes the flags it knows from argv, so whatever is left over is reported as
    // unrecognized.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
    {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
