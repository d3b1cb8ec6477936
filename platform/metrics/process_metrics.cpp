// process_* from /proc/self, as every exporter names them.
#include "platform/metrics/process_metrics.hpp"

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

namespace metrics
{
namespace
{

// The fields of /proc/self/stat after the command name (which may hold blanks), from the
// state on: field 3 of proc(5) is element 0.
std::vector<std::string> StatFields()
{
    std::ifstream file("/proc/self/stat");
    std::string line;
    std::getline(file, line);
    const std::size_t end = line.rfind(')');
    std::vector<std::string> fields;
    if (end == std::string::npos)
    {
        return fields;
    }
    std::istringstream rest(line.substr(end + 1));
    for (std::string field; rest >> field;)
    {
        fields.push_back(field);
    }
    return fields;
}

// The wall-clock time of the boot, which /proc's start times count from; without /proc/stat,
// which a unit's ProcSubset=pid hides.
double BootTimeSeconds()
{
    timespec now{};
    timespec sinceBoot{};
    clock_gettime(CLOCK_REALTIME, &now);
    clock_gettime(CLOCK_BOOTTIME, &sinceBoot);
    return static_cast<double>(now.tv_sec - sinceBoot.tv_sec) +
           static_cast<double>(now.tv_nsec - sinceBoot.tv_nsec) / 1e9;
}

double OpenFileCount()
{
    std::error_code error;
    double count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/fd", error), end; !error && it != end;
         it.increment(error))
    {
        ++count;
    }
    return count;
}

} // namespace

void CollectProcess(Exposition& out)
{
    const std::vector<std::string> fields = StatFields();
    // proc(5): utime 14, stime 15, starttime 22, vsize 23, rss 24; element = field - 3.
    constexpr std::size_t c_utime = 11, c_stime = 12, c_start = 19, c_vsize = 20, c_rss = 21;
    const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
    const double pageBytes = static_cast<double>(sysconf(_SC_PAGESIZE));
    try
    {
        if (fields.size() > c_rss && ticks > 0)
        {
            out.Family("process_cpu_seconds_total", "User and system CPU time spent in seconds.",
                       MetricType_e::eCounter)
                .Sample({}, (std::stod(fields[c_utime]) + std::stod(fields[c_stime])) / ticks);
            out.Family("process_resident_memory_bytes", "Resident memory size in bytes.",
                       MetricType_e::eGauge)
                .Sample({}, std::stod(fields[c_rss]) * pageBytes);
            out.Family("process_virtual_memory_bytes", "Virtual memory size in bytes.",
                       MetricType_e::eGauge)
                .Sample({}, std::stod(fields[c_vsize]));
            out.Family("process_start_time_seconds",
                       "Start time of the process since unix epoch in seconds.",
                       MetricType_e::eGauge)
                .Sample({}, BootTimeSeconds() + std::stod(fields[c_start]) / ticks);
        }
    }
    catch (const std::exception&)
    {
        // A field that does not convert: the rest of the scrape goes on without it.
    }
    out.Family("process_open_fds", "Number of open file descriptors.", MetricType_e::eGauge)
        .Sample({}, OpenFileCount());
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    {
        out.Family("process_max_fds", "Maximum number of open file descriptors.",
                   MetricType_e::eGauge)
            .Sample({}, static_cast<double>(limit.rlim_cur));
    }
}

} // namespace metrics
