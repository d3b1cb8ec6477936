// One monitor-like pass (read every sensor of every board, boards in parallel) over the IPMI
// backend, repeated; optionally a command (freezing one BMC) between the healthy passes and
// the ones after. Prints one "pass" line per phase with the median, min and max in ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "platform/bmc/ipmi/ipmi_pool.hpp"
#include "platform/icfg/configuration.hpp"
#include "platform/istd/util.hpp"

namespace
{

using Clock = std::chrono::steady_clock;

// Each pass starts one task per board, reads that board's sensors one after another inside the
// task, and adds up the tasks' counts once they have ended. The time therefore follows the slowest
// board rather than the sum of the boards. The main function runs one discarded pass first, then
// the healthy passes, then runs the optional command and three more passes on the same pool. A
// failed read is counted and does not end the run, while an exception elsewhere ends it with exit
// code 1.
struct PassResult
{
    double ms = 0.0;
    int readings = 0;
    int errors = 0;
};

PassResult Pass(bmc::BoardPool& pool)
{
    // The pair is the successful and failed reads of one board. If one get() below throws,
    // destroying the remaining futures still waits for their tasks, because they come from
    // std::async.
    std::vector<std::future<std::pair<int, int>>> boards;
    const auto start = Clock::now();
    for (const bmc::Uri& uri : pool.GetAllLocalBoardUris())
    {
        bmc::Board* board = pool.GetBoard(uri);
        if (board == nullptr)
        {
            continue;
        }
        // The async policy forces a thread per board; the default policy could defer the tasks and
        // run them one by one inside get(). The pointer is captured by value because the loop's
        // variable is gone before the task ends.
        boards.push_back(std::async(std::launch::async,
                                    [board]
                                    {
                                        int ok = 0, failed = 0;
                                        for (bmc::SensorId id : board->GetSensorsIds())
                                        {
                                            try
                                            {
                                                board->GetSensor(id)->Read();
                                                ++ok;
                                            }
                                            catch (const std::exception&)
                                            {
                                                // Failures are counted per sensor, so one that
                                                // throws does not hide the rest of its board.
                                                ++failed;
                                            }
                                        }
                                        return std::make_pair(ok, failed);
                                    }));
    }
    PassResult result;
    for (auto& f : boards)
    {
        const auto [ok, failed] = f.get();
        result.readings += ok;
        result.errors += failed;
    }
    // The clock is read after the last get(), so starting the threads and waiting for the slowest
    // board are both included.
    result.ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return result;
}

// Takes a copy to sort, and needs at least one pass. For an even number the median is the upper
// middle one: with 4 passes it is index 2, the third fastest. The readings and errors printed are
// those of that median pass, not totals.
void Report(const char* phase, std::vector<PassResult> passes)
{
    std::sort(passes.begin(), passes.end(),
              [](const PassResult& a, const PassResult& b) { return a.ms < b.ms; });
    const PassResult& median = passes[passes.size() / 2];
    std::printf("pass %s passes=%zu median_ms=%.2f min_ms=%.2f max_ms=%.2f readings=%d "
                "errors=%d\n",
                phase, passes.size(), median.ms, passes.front().ms, passes.back().ms,
                median.readings, median.errors);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::cerr << "usage: bench_ipmi CONFIG PASSES [COMMAND-BEFORE-LAST-PASSES]\n";
        return 2;
    }
    try
    {
        const unsigned passes = istd::FromString<unsigned int>(argv[2]);
        const auto config = icfg::Configuration::Load(argv[1]);
        auto pool =
            bmc::ipmi::IpmiPool::Create(*config.FindElements("bmc").front(), config.Directory());
        Pass(*pool); // thresholds and sessions warm
        std::vector<PassResult> healthy;
        // A request for 0 passes still runs one, which keeps Report's list from being empty.
        for (unsigned i = 0; i < std::max(passes, 1u); ++i)
        {
            healthy.push_back(Pass(*pool));
        }
        Report("healthy", healthy);
        if (argc > 3)
        {
            // This blocks until the command has ended, so the next pass starts with its effect in
            // place.
            if (std::system(argv[3]) != 0)
            {
                std::cerr << "bench_ipmi: the command failed\n";
                return 1;
            }
            std::vector<PassResult> after;
            for (int i = 0; i < 3; ++i)
            {
                after.push_back(Pass(*pool));
                // These passes are printed one by one, so a slow first pass after the command is
                // not hidden by a median.
                std::printf("pass after-command-%d ms=%.2f readings=%d errors=%d\n", i + 1,
                            after.back().ms, after.back().readings, after.back().errors);
            }
        }
        return 0;
    }
    catch (const std::exception& e)
    {
        std::cerr << "bench_ipmi: " << e.what() << "\n";
        return 1;
    }
}
