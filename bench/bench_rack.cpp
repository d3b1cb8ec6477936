// Cost of the simulated rack: loading 100 boards x 100 sensors, and reading every sensor with
// its six thresholds, frozen and with the thermal model running, from one and several threads.
#include <sstream>

#include <benchmark/benchmark.h>

#include "platform/bmc/sim/sim_pool.hpp"

namespace
{

// One generated XML text feeds both benchmarks: the load benchmark parses it anew in each
// iteration, while the read benchmark shares a single pool parsed from it. That pool lives until
// the process exits and is used by the runs with one thread and with four. Because its thermal
// mode carries over from run to run, every run sets the mode again before its loop.
constexpr int c_boards = 100;
constexpr int c_sensors = 100;

const std::string& RackText()
{
    static const std::string c_text = []
    {
        std::ostringstream xml;
        xml << "<rack thermal=\"0\">\n<board address=\"icb:0\" type=\"ICB\" name=\"icb\">";
        for (int fan = 0; fan < 6; ++fan)
        {
            // The references are written in decimal: 64, 72 and so on up to 104 for the sixth fan.
            xml << "<fan reference=\"" << 0x40 + 8 * fan << "\" count=\"297\"/>";
        }
        xml << "</board>\n";
        for (int b = 0; b < c_boards; ++b)
        {
            xml << "<board address=\"proc:" << b << "\" type=\"PROC\" name=\"proc" << b << "\">\n";
            for (int s = 0; s < c_sensors; ++s)
            {
                // Every fourth sensor is a temperature, so a board has 25 temperatures and 75
                // voltages. The voltage limits below lie 5, 8 and 10 percent either side of 3.3.
                if (s % 4 == 0)
                {
                    xml << "<sensor id=\"" << s << "\" name=\"T" << s
                        << "\" type=\"TEMPERATURE\" units=\"degrees C\" nominal=\"40\""
                           " lnr=\"-5\" lc=\"0\" lnc=\"5\" hnc=\"70\" hc=\"80\" hnr=\"90\""
                           " value=\"40\"/>\n";
                }
                else
                {
                    xml << "<sensor id=\"" << s << "\" name=\"V" << s
                        << "\" type=\"VOLTAGE\" units=\"V\" nominal=\"3.3\" lnr=\"2.97\""
                           " lc=\"3.036\" lnc=\"3.135\" hnc=\"3.465\" hc=\"3.564\" "
                           "hnr=\"3.63\"/>\n";
                }
            }
            xml << "</board>\n";
        }
        xml << "</rack>\n";
        return xml.str();
    }();
    return c_text;
}

// The pool is a local of the loop body, so the time covers destroying it as well as loading it.
void BM_LoadRack(benchmark::State& state)
{
    const std::string& text = RackText();
    for (auto _ : state)
    {
        auto pool = bmc::sim::SimPool::LoadText(text, "bench-rack");
        benchmark::DoNotOptimize(pool);
    }
    // The extra board is the icb one that carries the fans.
    state.counters["boards"] = c_boards + 1;
    state.counters["sensors"] = c_boards * c_sensors;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LoadRack)->Unit(benchmark::kMillisecond);

bmc::sim::SimPool& SharedPool()
{
    // Initialization of a function-local static is thread-safe, so threads arriving together get
    // the same pool.
    static auto pool = bmc::sim::SimPool::LoadText(RackText(), "bench-rack");
    return *pool;
}

// One pass over every sensor: Read plus the six thresholds, as a monitor pass does.
void BM_ReadAllSensors(benchmark::State& state)
{
    bmc::sim::SimPool& pool = SharedPool();
    // One thread sets the mode for the shared pool. The library holds the threads at the start of
    // the loop until they have all arrived, so no timed read runs before the mode is set.
    if (state.thread_index() == 0)
    {
        pool.SetThermal(state.range(0) != 0);
    }
    const auto uris = pool.GetAllLocalBoardUris();
    std::int64_t sensors = 0;
    for (auto _ : state)
    {
        double sum = 0.0;
        for (const bmc::Uri& uri : uris)
        {
            const bmc::Board* board = pool.GetBoard(uri);
            for (bmc::SensorId id : board->GetSensorsIds())
            {
                const bmc::Sensor& sensor = *board->GetSensor(id);
                sum +=
                    sensor.Read().Converted() + sensor.GetLowNonRecoverable().Converted() +
                    sensor.GetLowCritical().Converted() + sensor.GetLowNonCritical().Converted() +
                    sensor.GetHighNonCritical().Converted() + sensor.GetHighCritical().Converted() +
                    sensor.GetHighNonRecoverable().Converted();
                // Counted per thread; the library sums the counts. With four threads every thread
                // walks the whole rack, which makes 40,000 sensors per round.
                ++sensors;
            }
        }
        // Keeps the compiler from dropping the reads, whose sum is otherwise unused.
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(sensors);
    // Inverted rate: elapsed time divided by the sensors read by the threads together.
    state.counters["ns_per_sensor"] = benchmark::Counter(
        static_cast<double>(sensors), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ReadAllSensors)
    ->ArgName("thermal")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Real time matters here: CPU time added over four threads would hide whether they hold each other
// up.
BENCHMARK(BM_ReadAllSensors)
    ->ArgName("thermal")
    ->Arg(1)
    ->Threads(4)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace

BENCHMARK_MAIN();
