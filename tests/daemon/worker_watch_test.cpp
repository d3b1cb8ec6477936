// The watchdog's rule: which safety worker has stopped ending its passes.
#include "daemon/worker_watch.hpp"

#include <gtest/gtest.h>

namespace
{

using std::chrono::milliseconds;
using std::chrono::seconds;

// Checks FindStuckWorkers from a table of worker states, a session timeout and a watchdog
// interval. The function returns one text, so the test looks for worker names in it: those listed
// as stuck must appear and the row's other workers must not. The rows pin the time limit from both
// sides and then the workers that are exempt from it.
WorkerStatus Worker(const char* name, const char* state, double period, double since)
{
    WorkerStatus status;
    status.name = name;
    status.state = state;
    status.periodSeconds = period;
    status.secondsSinceLastPass = since;
    return status;
}

struct WatchRow
{
    const char* name;
    std::vector<WorkerStatus> workers;
    milliseconds sessionTimeout;
    seconds interval;
    std::vector<const char*> stuck; // the workers the text must name; none: ""
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of WatchRow; a
// failing row is then shown by its name.
void PrintTo(const WatchRow& row, std::ostream* os)
{
    *os << row.name;
}

class WorkerWatchTest : public testing::TestWithParam<WatchRow>
{
};

TEST_P(WorkerWatchTest, NamesExactlyTheStuckWorkers)
{
    const WatchRow& row = GetParam();
    const std::string text = FindStuckWorkers(row.workers, row.sessionTimeout, row.interval);
    // With nobody stuck the text must be entirely empty, which the name searches below would not
    // prove.
    if (row.stuck.empty())
    {
        EXPECT_EQ(text, "");
    }
    for (const char* name : row.stuck)
    {
        EXPECT_NE(text.find(name), std::string::npos) << text;
    }
    for (const WorkerStatus& worker : row.workers)
    {
        // This is a substring search, so a row's worker names must not be contained in one another
        // or in the fixed wording of the text.
        const bool named = text.find(worker.name) != std::string::npos;
        const bool expected = std::find_if(row.stuck.begin(), row.stuck.end(),
                                           [&](const char* stuck)
                                           { return worker.name == stuck; }) != row.stuck.end();
        EXPECT_EQ(named, expected) << worker.name << ": " << text;
    }
}

// The first six rows are pairs around a limit. A period of 10 s gives 20 s (19.9 and 20.1), a
// session timeout of 3000 ms raises it to 23 s (22.9 and 23.1), and an interval of 30 s replaces
// the smaller 20 s (29 and 31). The next rows show that starting, stopped and created workers are
// not reported, nor are monitor and time_sync even after 500 s. The last row mixes watched and
// unwatched workers.
const WatchRow c_rows[] = {
    {"within twice the period",
     {Worker("temperature_control", "running", 10, 19.9)},
     milliseconds(0),
     seconds(0),
     {}},
    {"past twice the period",
     {Worker("temperature_control", "running", 10, 20.1)},
     milliseconds(0),
     seconds(0),
     {"temperature_control"}},
    {"the session timeout is added",
     {Worker("damage_protection", "running", 10, 22.9)},
     milliseconds(3000),
     seconds(0),
     {}},
    {"past period and session timeout",
     {Worker("damage_protection", "running", 10, 23.1)},
     milliseconds(3000),
     seconds(0),
     {"damage_protection"}},
    {"a longer watchdog interval wins",
     {Worker("temperature_control", "running", 10, 29)},
     milliseconds(0),
     seconds(30),
     {}},
    {"past the longer interval",
     {Worker("temperature_control", "running", 10, 31)},
     milliseconds(0),
     seconds(30),
     {"temperature_control"}},
    {"a loop that has not begun",
     {Worker("temperature_control", "starting", 0, -1)},
     milliseconds(0),
     seconds(30),
     {}},
    {"a worker that ended by itself",
     {Worker("temperature_control", "stopped", 10, 500),
      Worker("damage_protection", "created", 0, 500)},
     milliseconds(0),
     seconds(30),
     {}},
    {"unwatched workers",
     {Worker("monitor", "running", 10, 500), Worker("time_sync", "running", 60, 500)},
     milliseconds(0),
     seconds(30),
     {}},
    {"both stuck",
     {Worker("monitor", "running", 10, 500), Worker("damage_protection", "running", 10, 90),
      Worker("temperature_control", "running", 10, 90)},
     milliseconds(0),
     seconds(30),
     {"damage_protection", "temperature_control"}},
};

// Without a name generator the tests are numbered by position, so a row inserted in the middle
// renumbers those after it.
INSTANTIATE_TEST_SUITE_P(Rows, WorkerWatchTest, testing::ValuesIn(c_rows));

} // namespace
